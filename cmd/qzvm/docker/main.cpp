// tarnwel: the Korvalent volume plugin service for Docker Engine. Serves the
// volume plugin protocol on /run/docker/plugins/tarnwel.sock until accepting
// connections fails for good.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cmd/qzvm/docker/korvalent_api.h"
#include "cmd/qzvm/docker/korvalent_driver.h"
#include "log/log.h"
#include "plugin_protocol/routes.h"
#include "plugin_protocol/server.h"
#include "plugin_protocol/signals.h"

int main() {
  // First, while this is the only thread: every thread started later
  // inherits the blocked signals.
  plugin_protocol::installSignalHandling();

  tlog::prepare();
  korvalent::setupLog();
  korvalent::KorvalentDriver driver("tarnwel");
  plugin_protocol::Routes routes(driver);
  base::Error err = plugin_protocol::serve(routes, "root", driver.name);

  int status = 0;
  if (err) {
    // Serving ended or never started: say why, where an operator looks.
    std::string line = err.text() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    tlog::errorf("%+v", err);
    status = 1;
  }
  // Connection threads may still be in the middle of requests; end without
  // running static destructors under them.
  std::fflush(nullptr);
  ::_exit(status);
}
