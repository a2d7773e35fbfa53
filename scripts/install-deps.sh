#!/bin/sh
# Installs, from Debian's packages, everything that building, running and testing
# tarnwel needs. Run as root on Debian 12; safe to run again.
set -eu

export DEBIAN_FRONTEND=noninteractive

packages="
  build-essential
  cmake
  pkg-config
  libboost-dev
  nlohmann-json3-dev
  libicu-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  clang
  libclang-rt-14-dev
  util-linux
  mount
  e2fsprogs
  systemd
  procps
  docker.io
  busybox-static
"

apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $packages
