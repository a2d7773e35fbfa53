// HTTP/1.1 on one accepted connection: requests are read one after another
// with Boost.Beast, each handed to the handler, and its answer written before
// the next request is read. Each connection runs on its own thread.
#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "plugin_protocol/server_internal.h"

namespace plugin_protocol::internal {

namespace {

namespace http = boost::beast::http;
using Socket = boost::asio::generic::stream_protocol::socket;
using boost::system::error_code;

// Enough for a request's handling and the commands it runs, and small enough
// that thousands of idle connections cost little address space.
constexpr size_t kConnectionStack = 512 * 1024;

// The context that every connection's socket belongs to. Only synchronous
// calls are made on the sockets, so it is never run. Never destroyed, since
// detached connection threads may use it until the process ends.
boost::asio::io_context& connectionContext() {
  static auto* context = new boost::asio::io_context(1);
  return *context;
}

const boost::system::error_category& httpCategory() {
  return http::make_error_code(http::error::end_of_stream).category();
}

void writeRaw(Socket& socket, std::string_view bytes) {
  error_code ec;
  boost::asio::write(socket, boost::asio::buffer(bytes.data(), bytes.size()), ec);
}

// Reading a request failed: a head over the limit or a request that isn't
// HTTP/1.x gets its fixed answer; a client that left gets nothing.
void answerReadFailure(Socket& socket, const error_code& ec) {
  if (ec.category() != httpCategory()) return;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return;
  writeRaw(socket, ec == http::error::header_limit ? kTooLargeAnswer : kBadRequestAnswer);
}

// Writes `answer`; false when the connection is gone.
bool writeAnswer(Socket& socket, HttpAnswer answer, bool headOnly, bool keepAlive, unsigned requestVersion) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(answer.status));
  if (!answer.contentType.empty()) res.set(http::field::content_type, answer.contentType);
  if (!answer.location.empty()) res.set(http::field::location, answer.location);
  res.body() = std::move(answer.body);
  res.prepare_payload();
  if (!keepAlive) {
    res.set(http::field::connection, "close");
  } else if (requestVersion == 10) {
    res.set(http::field::connection, "keep-alive");
  }
  http::response_serializer<http::string_body> serializer(res);
  error_code ec;
  if (headOnly) {
    http::write_header(socket, serializer, ec);
  } else {
    http::write(socket, serializer, ec);
  }
  return !ec;
}

// Reads one request, keeping of the head only what the server needs. Beast's
// own message parser would refuse header values over 64 KiB, which are well
// within the head limit.
class RequestReader : public http::basic_parser<true> {
 public:
  RequestReader() {
    // No body limit. Not boost::none: Beast 1.74 then refuses every body
    // that has a Content-Length.
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Beast applies its head limit only to the bytes that one call to put()
  // looks at, so the reader sets it afresh before each call to what is left
  // of the limit for the whole head.
  void setHeadBudget(size_t bytes) {
    budget_ = bytes;
    header_limit(static_cast<std::uint32_t>(bytes));
  }

  HttpRequest request;
  unsigned version = 11;
  bool headOnly = false;
  bool expectsContinue = false;

 private:
  void on_request_impl(http::verb method, boost::beast::string_view methodText, boost::beast::string_view target,
                       int httpVersion, error_code& ec) override {
    if (httpVersion != 10 && httpVersion != 11) {
      ec = http::error::bad_version;
      return;
    }
    request.method.assign(methodText.data(), methodText.size());
    request.target.assign(target.data(), target.size());
    version = static_cast<unsigned>(httpVersion);
    headOnly = method == http::verb::head;
    // The header lines may follow in the same call: leave them what the
    // request line didn't take ("METHOD SP target SP HTTP/1.x CRLF").
    const size_t requestLine = methodText.size() + 1 + target.size() + 1 + 8 + 2;
    header_limit(static_cast<std::uint32_t>(budget_ - std::min(requestLine, budget_)));
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

  void on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                     error_code&) override {
    if (name == http::field::expect && boost::beast::iequals(value, "100-continue")) expectsContinue = true;
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) request.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
  }

  size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  size_t budget_ = kHeadLimit;
};

// Reads up to the end of the request head, counting every byte of it
// against the head limit.
error_code readHead(Socket& socket, boost::beast::flat_buffer& buffer, RequestReader& reader) {
  size_t used = 0;
  for (;;) {
    error_code ec;
    if (buffer.size() > 0) {
      reader.setHeadBudget(kHeadLimit - used);
      size_t n = reader.put(buffer.data(), ec);
      buffer.consume(n);
      used += n;
      if (ec && ec != http::error::need_more) return ec;
      if (reader.is_header_done()) return error_code();
    }
    size_t got = socket.read_some(buffer.prepare(boost::beast::read_size(buffer, 65536)), ec);
    if (ec) return ec;
    buffer.commit(got);
  }
}

void serveRequests(Socket& socket, const Handler& handler) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    RequestReader reader;
    error_code ec = readHead(socket, buffer, reader);
    if (ec) return answerReadFailure(socket, ec);
    if (!reader.is_done()) {
      // curl waits for this before it sends a large body.
      if (reader.version == 11 && reader.expectsContinue) writeRaw(socket, "HTTP/1.1 100 Continue\r\n\r\n");
      http::read(socket, buffer, reader, ec);
      if (ec) return answerReadFailure(socket, ec);
    }

    const bool keepAlive = reader.keep_alive();
    if (!writeAnswer(socket, handler(reader.request), reader.headOnly, keepAlive, reader.version)) return;
    if (!keepAlive) return;
    // An idle connection keeps no read buffer.
    if (buffer.size() == 0) buffer.shrink_to_fit();
  }
}

struct ConnectionJob {
  int fd;
  std::shared_ptr<const Handler> handler;
};

void* runConnection(void* arg) {
  std::unique_ptr<ConnectionJob> job(static_cast<ConnectionJob*>(arg));
  ::pthread_setname_np(::pthread_self(), "http-conn");
  serveConnection(job->fd, *job->handler);
  return nullptr;
}

}  // namespace

void serveConnection(int fd, const Handler& handler) {
  int domain = AF_UNIX, protocol = 0;
  socklen_t len = sizeof domain;
  ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
  len = sizeof protocol;
  ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len);
  // Once assigned, the socket closes the descriptor when it goes, on every path.
  bool assigned = false;
  try {
    Socket socket(connectionContext());
    error_code ec;
    socket.assign(boost::asio::generic::stream_protocol(domain, protocol), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    assigned = true;
    serveRequests(socket, handler);
  } catch (const std::exception& e) {
    if (!assigned) ::close(fd);
    writeStderrLine(std::string("http: request handling failed, connection closed: ") + e.what());
  } catch (...) {
    if (!assigned) ::close(fd);
    writeStderrLine("http: request handling failed, connection closed: unknown exception");
  }
}

void startConnectionThread(int fd, std::shared_ptr<const Handler> handler) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, kConnectionStack);
  auto* job = new ConnectionJob{fd, std::move(handler)};
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, runConnection, job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete job;
    ::close(fd);
    writeStderrLine("http: cannot start a thread for a connection: " + errnoText(rc));
  }
}

}  // namespace plugin_protocol::internal
