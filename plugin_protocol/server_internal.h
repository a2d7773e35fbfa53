// The pieces of the serving part of the protocol server, one file each, kept
// apart so that tests can reach them: system error texts, group lookup,
// socket preparation, socket activation, the accept loop and HTTP/1.1 on one
// connection. Only plugin_protocol/, its tests and the server's benchmark
// include this header.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errno_text.h"
#include "base/error.h"
#include "plugin_protocol/routes.h"
#include "plugin_protocol/server.h"

namespace plugin_protocol::internal {

// What answers one request: the route table in the service, a fake in tests.
using Handler = std::function<HttpAnswer(const HttpRequest&)>;

// --- System error texts (sys_error.cpp) --------------------------------------

using base::errnoText;
// "<op> <path>: <description>", e.g. "remove /x/tarnwel.sock: is a directory".
base::Error pathError(std::string_view op, std::string_view path, int err);

// Writes `line` to standard error with one write, prefixed with the local
// date and time as "YYYY/MM/DD HH:MM:SS ".
void writeStderrLine(const std::string& line);
// "YYYY/MM/DD HH:MM:SS " for `local`.
std::string stderrTimePrefix(const std::tm& local);

// --- Group lookup (group_lookup.cpp) -----------------------------------------

struct GroupLookup {
  int64_t gid = 0;
  base::Error err;
};

// Turns `group` (a name or a decimal id) into a group id by reading the group
// database at `groupFile`. A number that isn't listed is used as it is, with
// a warning record.
GroupLookup lookupGroup(const std::string& groupFile, const std::string& group);

// --- The listening socket (socket_prep.cpp, activation.cpp) -------------------

// A listening descriptor, or a failure. fd < 0 with no failure: none.
struct Listener {
  int fd = -1;
  base::Error err;
};

// Makes `path` and its missing parents, each with `mode` less the file
// creation mask. A directory already there is fine.
base::Error makeDirAll(const std::string& path, mode_t mode);

// Replaces whatever is at `path` (a directory excepted) with a new listening
// Unix socket owned by uid 0 and `group`, mode 0660. The socket is made while
// the file creation mask is 0777; the caller's mask is in force again on
// return, on every path. On failure nothing is left at `path`.
Listener prepareSocket(const std::string& path, const std::string& group, const std::string& groupFile);

// The socket that the service manager passed as descriptor 3, looked for only
// when `systemdDir` is itself a directory. fd < 0 with no failure when nothing
// was passed.
Listener activatedSocket(const std::string& systemdDir);

// The file-system path that a Unix socket is bound to; empty for any other
// socket, an unbound one or an abstract address.
std::string boundUnixPath(int fd);

// --- Accepting (accept_loop.cpp) ----------------------------------------------

// The pause before accepting again after a temporary failure: 5 ms first,
// then each one doubled, at most 1 s. `previous` is zero after a success.
std::chrono::milliseconds nextAcceptPause(std::chrono::milliseconds previous);
// "5ms", "640ms", "1s".
std::string formatPause(std::chrono::milliseconds pause);
// The text before an accept failure's description, naming the listener:
// "accept unix /run/docker/plugins/tarnwel.sock: accept4: ".
std::string acceptErrorPrefix(int listenFd);

// What the accept loop does to the outside; the defaults are the real calls.
struct AcceptHooks {
  // accept4(fd, nullptr, nullptr, SOCK_CLOEXEC): a descriptor, or -1 with errno.
  std::function<int(int listenFd)> accept;
  // Blocks until the listening socket is readable.
  std::function<void(int listenFd)> waitReadable;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Takes one whole line without its date and time.
  std::function<void(const std::string&)> reportLine;
};
AcceptHooks realAcceptHooks();

// Accepts connections on `listenFd` and hands each to `onConnection`, until
// accepting fails for good; returns that failure.
base::Error acceptLoop(int listenFd, const std::function<void(int fd)>& onConnection,
                       const AcceptHooks& hooks = realAcceptHooks());

// --- One connection (http_connection.cpp) ------------------------------------

inline constexpr std::uint32_t kHeadLimit = 1048576 + 4096;
inline constexpr char kTooLargeAnswer[] = "HTTP/1.1 413 Request Entity Too Large\r\n\r\n";
inline constexpr char kBadRequestAnswer[] = "HTTP/1.1 400 Bad Request\r\n\r\n";

// Serves HTTP/1.1 requests on the connected socket `fd` one after another
// until the client closes it or the exchange requires it to close; then
// closes `fd`. Never throws.
void serveConnection(int fd, const Handler& handler);

// Runs serveConnection(fd, *handler) on a new detached thread with a small
// stack. If no thread can be started, the connection is closed.
void startConnectionThread(int fd, std::shared_ptr<const Handler> handler);

// --- Serving (server.cpp) --------------------------------------------------------

// serve() with any handler. `onListening`, when set, is called with the
// listening descriptor just before the first accept.
base::Error serveWith(Handler handler, const std::string& group, const std::string& pluginName,
                      const ServeOptions& options, const std::function<void(int)>& onListening = nullptr);

}  // namespace plugin_protocol::internal
