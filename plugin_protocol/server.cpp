// serve(): the plugin socket's life from preparation to removal, with the
// accept loop in between.
#include <unistd.h>

#include <memory>

#include "plugin_protocol/server.h"
#include "plugin_protocol/server_internal.h"

namespace plugin_protocol {

namespace internal {

base::Error serveWith(Handler handler, const std::string& group, const std::string& pluginName,
                      const ServeOptions& options, const std::function<void(int)>& onListening) {
  // Made in every case, also when the service manager passes the socket.
  if (base::Error err = makeDirAll(options.socketDir, 0755)) return err;
  const std::string socketPath = options.socketDir + "/" + pluginName + ".sock";

  Listener listener = activatedSocket(options.systemdDir);
  if (listener.err) return listener.err;
  std::string passedPath;
  if (listener.fd >= 0) {
    passedPath = boundUnixPath(listener.fd);
  } else {
    listener = prepareSocket(socketPath, group, options.groupFile);
    if (listener.err) return listener.err;
  }

  if (onListening) onListening(listener.fd);
  auto shared = std::make_shared<const Handler>(std::move(handler));
  base::Error err = acceptLoop(listener.fd, [&shared](int fd) { startConnectionThread(fd, shared); });

  ::close(listener.fd);
  ::unlink(socketPath.c_str());
  if (!passedPath.empty() && passedPath != socketPath) ::unlink(passedPath.c_str());
  return err;
}

}  // namespace internal

base::Error serve(const Routes& routes, const std::string& group, const std::string& pluginName,
                  const ServeOptions& options) {
  return internal::serveWith([&routes](const HttpRequest& request) { return routes.answer(request); }, group,
                             pluginName, options);
}

}  // namespace plugin_protocol
