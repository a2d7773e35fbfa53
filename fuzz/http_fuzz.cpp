// Fuzzes whole conversations on one connection: the input bytes are sent to
// the HTTP layer over a socket pair, with the real route table in front of a
// fake driver, and every byte that comes back is checked.
//
// Two kinds of input:
// - raw (any first byte but 0): the bytes themselves, where FF FE and a
//   three-byte count stand for a long run of the byte before them, so that
//   the head limit is in reach;
// - built (first byte 0): the rest picks a valid request (method, target,
//   body, framing, version, maybe a header that brings the head to within a
//   few bytes of its limit), sent once or twice in a row. The route table
//   must then see exactly that method, target and body each time, or, for a
//   head over the limit, the only answer is the fixed 413.
//
// For every conversation: the connection ends once the client has sent all;
// what comes back is a sequence of well-formed HTTP/1.1 answers, each the one
// the route table gave for a request, in order, with a status from the
// protocol's set, its content type, its Location and its body, or the fixed
// 400 or 413 answer as the very last bytes. Each route answer must match its
// path: the activation body, a driver answer (500 exactly when the driver
// failed), the decode failure, "404 page not found", or a redirect to a clean
// path that doesn't redirect again.
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "plugin_protocol/driver.h"
#include "plugin_protocol/routes.h"
#include "plugin_protocol/server_internal.h"

namespace {

using fuzz::check;
using plugin_protocol::HttpAnswer;
using plugin_protocol::HttpRequest;
using plugin_protocol::Request;
using plugin_protocol::Response;
using plugin_protocol::internal::kHeadLimit;

constexpr char kActivationBody[] = "{\"Implements\": [\"VolumeDriver\"]}\n";
constexpr std::string_view kVolumePaths[] = {
    "/VolumeDriver.Create", "/VolumeDriver.Get",   "/VolumeDriver.List",    "/VolumeDriver.Remove",
    "/VolumeDriver.Path",   "/VolumeDriver.Mount", "/VolumeDriver.Unmount", "/VolumeDriver.Capabilities",
};

// Answers fixed values; a name of odd length fails, so that both statuses
// and arbitrary error texts reach the writer.
class FakeDriver : public plugin_protocol::Driver {
 public:
  int calls = 0;
  bool lastFailed = false;

  Response Create(Request req) override { return answer(req, [](Response&, const Request&) {}); }
  Response Remove(Request req) override { return answer(req, [](Response&, const Request&) {}); }
  Response Unmount(Request req) override { return answer(req, [](Response&, const Request&) {}); }
  Response Path(Request req) override { return answer(req, setMountpoint); }
  Response Mount(Request req) override { return answer(req, setMountpoint); }
  Response Get(Request req) override {
    return answer(req, [](Response& r, const Request& q) {
      r.Volume = plugin_protocol::Volume{q.Name, dir(q.Name)};
    });
  }
  Response List(Request req) override {
    return answer(req, [](Response& r, const Request& q) {
      r.Volumes.emplace();
      if (q.Options) {
        for (const auto& [key, value] : *q.Options) r.Volumes->push_back({key, value});
      }
    });
  }
  Response Capabilities(Request req) override {
    return answer(req, [](Response& r, const Request&) { r.Capabilities.Scope = "global"; });
  }

 private:
  static std::string dir(const std::string& name) { return "/dockerfs/" + name + "_dockerdg"; }
  static void setMountpoint(Response& r, const Request& q) { r.Mountpoint = dir(q.Name); }

  template <typename Fill>
  Response answer(const Request& req, Fill fill) {
    ++calls;
    Response r;
    lastFailed = req.Name.size() % 2 == 1;
    if (lastFailed) {
      r.Err = "failed: " + req.Name;
    } else {
      fill(r, req);
    }
    return r;
  }
};

// One request as the route table saw it, and what it answered.
struct Exchange {
  HttpRequest request;
  HttpAnswer answer;
  int driverCalls;
  bool driverFailed;
};

struct Conversation {
  std::string output;
  std::vector<Exchange> exchanges;
};

// Sends `input` on a fresh connection, closes the sending side, and reads
// until the server has closed the connection.
Conversation converse(const std::string& input) {
  static FakeDriver* driver = new FakeDriver;
  static plugin_protocol::Routes* routes = new plugin_protocol::Routes(*driver);

  Conversation c;
  plugin_protocol::internal::Handler handler = [&c](const HttpRequest& request) {
    const int before = driver->calls;
    HttpAnswer a = routes->answer(request);
    c.exchanges.push_back({request, a, driver->calls - before, driver->lastFailed});
    return a;
  };

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  // A server that stops answering fails the run instead of hanging it.
  timeval limit{20, 0};
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  std::thread server([&] { plugin_protocol::internal::serveConnection(fds[1], handler); });
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::send(fds[0], input.data() + done, input.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      check(!(n < 0 && errno == EAGAIN), "the server stopped reading without closing");
      if (n <= 0) break;  // the server closed the connection early
      done += static_cast<size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
  });
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fds[0], buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    check(!(n < 0 && errno == EAGAIN), "the connection ends once the client has sent all");
    // A server that closes with input unread resets the connection after
    // what it wrote has been read.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
    check(n > 0, "recv");
    c.output.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  server.join();
  ::close(fds[0]);
  return c;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isTargetChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b != 0x7F;
}

// Clean: begins with "/", and has no empty, "." or ".." segment, apart
// from one trailing "/".
bool isClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  size_t start = 1;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment == "." || segment == "..") return false;
    if (segment.empty()) return end == std::string_view::npos;  // only a trailing "/" may be empty
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool isVolumePath(std::string_view path) {
  return std::find(std::begin(kVolumePaths), std::end(kVolumePaths), path) != std::end(kVolumePaths);
}

void checkRouteAnswer(const Exchange& e) {
  static FakeDriver* driver = new FakeDriver;
  static plugin_protocol::Routes* routes = new plugin_protocol::Routes(*driver);
  const HttpAnswer& a = e.answer;
  check(!e.request.method.empty() && std::all_of(e.request.method.begin(), e.request.method.end(), isTokenChar),
        "the route table sees a valid method");
  check(!e.request.target.empty() && std::all_of(e.request.target.begin(), e.request.target.end(), isTargetChar),
        "the route table sees a valid target");
  check(e.driverCalls <= 1, "a request calls the driver at most once");
  switch (a.status) {
    case 200:
    case 500:
      check(a.contentType == plugin_protocol::kProtocolContentType, "200 and 500 carry the protocol type");
      if (e.driverCalls == 0) {
        check(a.status == 200 && a.body == kActivationBody, "without a driver call, only the activation");
      } else {
        check((a.status == 500) == e.driverFailed, "500 exactly when the driver failed");
        // The writer's own target checks the JSON; here only that it is a Response.
        check(a.body.starts_with("{\"Mountpoint\":") && a.body.ends_with("}}\n"), "a written Response");
      }
      break;
    case 301: {
      check(e.driverCalls == 0, "a redirect calls no driver");
      check(!a.location.empty() && a.location[0] == '/', "a redirect goes to a path");
      check(std::all_of(a.location.begin(), a.location.end(), isTargetChar),
            "a Location holds no blank or control byte");
      // The clean form is clean: asking for it doesn't redirect again.
      const HttpAnswer again = routes->answer(HttpRequest{e.request.method, a.location, ""});
      check(again.status != 301, "a redirect's target doesn't redirect");
      check(driver->calls == 0, "an empty body reaches no driver");
      break;
    }
    case 400:
      check(e.driverCalls == 0, "a 400 calls no driver");
      check(a.contentType == plugin_protocol::kPlainContentType, "a 400 is plain text");
      check(!a.body.empty() && a.body.back() == '\n', "a 400 body ends with a line feed");
      break;
    case 404:
      check(e.driverCalls == 0, "a 404 calls no driver");
      check(a.contentType == plugin_protocol::kPlainContentType && a.body == "404 page not found\n",
            "the not-found answer");
      break;
    default:
      check(false, "a route answers 200, 301, 400, 404 or 500");
  }

  // A plain path target (no escapes, no URL) must land where its path says.
  const std::string_view target = e.request.target;
  if (e.request.method == "CONNECT" || target.empty() || target[0] != '/' ||
      target.find('%') != std::string_view::npos) {
    return;
  }
  const std::string_view path = target.substr(0, target.find('?'));
  if (!isClean(path)) {
    check(a.status == 301, "an unclean path is redirected");
  } else if (path == "/Plugin.Activate") {
    check(a.status == 200 && a.body == kActivationBody, "the activation route");
  } else if (isVolumePath(path)) {
    check(a.status == 400 ? e.driverCalls == 0 : e.driverCalls == 1, "a volume route calls its driver");
  } else {
    check(a.status == 404, "any other clean path is not found");
  }
}

struct Head {
  int status;
  std::string_view text;  // the whole head, its blank line included
  std::string contentType, location, contentLength, connection;
  bool hasContentType = false, hasLocation = false, hasContentLength = false;
};

// Reads the answer head at out[*pos] and moves past it.
Head readHead(const std::string& out, size_t* pos) {
  const size_t end = out.find("\r\n\r\n", *pos);
  check(end != std::string::npos, "every answer has a complete head");
  Head h;
  h.text = std::string_view(out).substr(*pos, end + 4 - *pos);
  std::string_view rest = h.text.substr(0, h.text.size() - 2);
  *pos = end + 4;

  const size_t lineEnd = rest.find("\r\n");
  const std::string_view statusLine = rest.substr(0, lineEnd);
  check(statusLine.size() >= 13 && statusLine.substr(0, 9) == "HTTP/1.1 " && statusLine[12] == ' ',
        "a status line is HTTP/1.1 and a three-digit status");
  check(std::none_of(statusLine.begin(), statusLine.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
        "a status line holds no control byte");
  h.status = 0;
  for (size_t i = 9; i < 12; ++i) {
    check(statusLine[i] >= '0' && statusLine[i] <= '9', "a status is three digits");
    h.status = h.status * 10 + (statusLine[i] - '0');
  }
  rest.remove_prefix(lineEnd + 2);
  while (!rest.empty()) {
    const size_t next = rest.find("\r\n");
    const std::string_view line = rest.substr(0, next);
    rest.remove_prefix(next + 2);
    const size_t colon = line.find(": ");
    check(colon != std::string_view::npos && colon > 0, "a header line is name: value");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    check(std::all_of(name.begin(), name.end(), isTokenChar), "a header name is a token");
    check(std::none_of(value.begin(), value.end(),
                       [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; }),
          "a header value holds no control byte");
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c | 0x20; });
    auto take = [&](std::string* field, bool* seen) {
      check(!seen || !*seen, "a header is written once");
      if (seen) *seen = true;
      *field = std::string(value);
    };
    if (lower == "content-type") take(&h.contentType, &h.hasContentType);
    if (lower == "location") take(&h.location, &h.hasLocation);
    if (lower == "content-length") take(&h.contentLength, &h.hasContentLength);
    if (lower == "connection") take(&h.connection, nullptr);
    check(lower != "transfer-encoding", "answers are sent with a length");
  }
  return h;
}

// Walks the answers in `c.output` against the exchanges; `unreadable` is set
// when the conversation ended with the fixed answer to an unreadable request.
void checkWire(const Conversation& c, size_t inputSize, std::string_view* fixedAnswer) {
  const std::string& out = c.output;
  size_t pos = 0, k = 0;
  *fixedAnswer = {};
  while (pos < out.size()) {
    const Head h = readHead(out, &pos);
    if (h.status == 100) {
      check(h.text == "HTTP/1.1 100 Continue\r\n\r\n", "the interim answer is bare");
      continue;
    }
    if (k == c.exchanges.size()) {
      check(h.text == plugin_protocol::internal::kBadRequestAnswer ||
                h.text == plugin_protocol::internal::kTooLargeAnswer,
            "an answer without a route answer is the fixed 400 or 413");
      check(pos == out.size(), "nothing follows the answer to an unreadable request");
      // kHeadLimit bytes without the head's end already make a head too long.
      if (h.status == 413) check(inputSize >= kHeadLimit, "413 only for a head over the limit");
      *fixedAnswer = h.text;
      return;
    }
    const Exchange& e = c.exchanges[k++];
    check(h.status == e.answer.status, "the route's status is sent");
    check(h.hasContentType == !e.answer.contentType.empty() && h.contentType == e.answer.contentType,
          "the route's content type is sent, and only it");
    check(h.hasLocation == !e.answer.location.empty() && h.location == e.answer.location,
          "the route's Location is sent, and only it");
    check(h.hasContentLength && h.contentLength == std::to_string(e.answer.body.size()),
          "the length is the body's");
    if (e.request.method != "HEAD") {
      check(out.compare(pos, e.answer.body.size(), e.answer.body) == 0, "the route's body is sent");
      pos += e.answer.body.size();
    }
    if (h.connection == "close") check(pos == out.size(), "nothing follows an answer that closes");
  }
  check(k == c.exchanges.size(), "every request read gets its answer");
}

void checkConversation(const Conversation& c, size_t inputSize, std::string_view* fixedAnswer) {
  for (const Exchange& e : c.exchanges) checkRouteAnswer(e);
  checkWire(c, inputSize, fixedAnswer);
}

// --- Built requests -----------------------------------------------------------

std::string targetText(FuzzedDataProvider& fdp, size_t maxLength) {
  std::string s = fdp.ConsumeRandomLengthString(maxLength);
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return !isTargetChar(c); }), s.end());
  return s;
}

void runBuilt(FuzzedDataProvider& fdp) {
  static constexpr const char* kMethods[] = {"POST", "GET", "PUT", "HEAD", "DELETE", "OPTIONS", "X-Custom"};
  static constexpr const char* kBodies[] = {"", "{}", "null", "{\"Name\":\"vol1\"}", "{\"Name\":\"v\"}",
                                            "{\"Name\":\"vol1\",\"Opts\":{\"size\":\"1g\"}}"};
  HttpRequest want;
  want.method = fdp.PickValueInArray(kMethods);
  switch (fdp.ConsumeIntegralInRange(0, 2)) {
    case 0: want.target = std::string(fdp.PickValueInArray(kVolumePaths)); break;
    case 1: want.target = "/Plugin.Activate"; break;
    default: want.target = "/" + targetText(fdp, 64);
  }
  if (fdp.ConsumeBool()) want.target += "?" + targetText(fdp, 32);
  want.body = fdp.ConsumeBool() ? std::string(fdp.PickValueInArray(kBodies)) : fdp.ConsumeRandomLengthString(512);
  const bool http10 = fdp.ConsumeBool();
  const bool chunked = !http10 && fdp.ConsumeBool();
  const bool keepAlive = !http10 || fdp.ConsumeBool();
  const bool expectContinue = !http10 && fdp.ConsumeBool();
  // Rare, since a head of 1 MiB costs a hundred small requests; and not
  // what an exhausted input gives (zeros).
  const bool nearLimit = fdp.ConsumeIntegralInRange(0, 31) == 31;
  const int around = fdp.ConsumeIntegralInRange(-3, 3);
  const int times = nearLimit ? 1 : fdp.ConsumeIntegralInRange(1, 2);

  std::string head = want.method + " " + want.target + (http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  head += "Host: tarnwel\r\n";
  if (http10 && keepAlive) head += "Connection: keep-alive\r\n";
  if (expectContinue) head += "Expect: 100-continue\r\n";
  std::string body;
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
    size_t at = 0;
    while (at < want.body.size()) {
      size_t n = std::min(want.body.size() - at, fdp.ConsumeIntegralInRange<size_t>(1, 300));
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      body += size + want.body.substr(at, n) + "\r\n";
      at += n;
    }
    body += "0\r\n\r\n";
  } else {
    head += "Content-Length: " + std::to_string(want.body.size()) + "\r\n";
    body = want.body;
  }
  size_t headSize = head.size() + 2;
  if (nearLimit) {
    // One header line that brings the head to within a few bytes of the limit.
    constexpr size_t kFrame = sizeof("X-Pad: \r\n") - 1;
    const size_t wantSize = static_cast<size_t>(static_cast<long>(kHeadLimit) + around);
    head += "X-Pad: " + std::string(wantSize - headSize - kFrame, 'p') + "\r\n";
    headSize = wantSize;
  }
  head += "\r\n";
  check(head.size() == headSize, "built head size");

  std::string input;
  for (int i = 0; i < times; ++i) input += head + body;
  const Conversation c = converse(input);
  std::string_view fixedAnswer;
  checkConversation(c, input.size(), &fixedAnswer);

  if (headSize > kHeadLimit) {
    check(c.exchanges.empty() && fixedAnswer == plugin_protocol::internal::kTooLargeAnswer,
          "a head over the limit gets only 413");
    return;
  }
  check(fixedAnswer.empty(), "a valid request is never refused");
  check(c.exchanges.size() == static_cast<size_t>(keepAlive ? times : 1), "each request is answered in turn");
  for (const Exchange& e : c.exchanges) {
    check(e.request.method == want.method, "the route table sees the method");
    check(e.request.target == want.target, "the route table sees the target");
    check(e.request.body == want.body, "the route table sees the whole body");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == 0) {
    FuzzedDataProvider fdp(data + 1, size - 1);
    runBuilt(fdp);
    return 0;
  }
  const std::string input =
      fuzz::expandRuns(std::string_view(reinterpret_cast<const char*>(data), size), kHeadLimit + 65536);
  const Conversation c = converse(input);
  std::string_view fixedAnswer;
  checkConversation(c, input.size(), &fixedAnswer);
  return 0;
}
