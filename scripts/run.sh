#!/bin/sh
# Installs what tarnwel needs, builds it, and runs the service in the
# foreground on /run/docker/plugins/tarnwel.sock. Needs root.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build
exec ./build/cmd/qzvm/docker/tarnwel
