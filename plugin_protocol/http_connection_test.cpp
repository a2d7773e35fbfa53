/*
 * Drives serveConnection over a Unix socket pair. The server end runs on an async task with a
 * handler chosen by each test, while the test writes raw request bytes on the client end and
 * compares the raw answer bytes. Tests also check whether serveConnection has returned and what
 * the handler was given.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin_protocol/server_internal.h"
#include "plugin_protocol/server_test_util.h"

namespace plugin_protocol::internal {
namespace {

using namespace plugin_protocol::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One connection over a socket pair: the server end served by
// serveConnection on a thread, the client end held by the test.
class Connection : public ::testing::Test {
 protected:
  // The server end's descriptor goes to serveConnection, which closes it on every path, so the
  // fixture only ever closes client_.
  void serve(Handler handler) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    setClientTimeouts(client_);
    done_ = std::async(std::launch::async, [fd = fds[1], handler = std::move(handler)] {
      serveConnection(fd, handler);
    });
  }

  // Waits up to 10 s for serveConnection to return.
  bool serverEnded() { return done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

  // Shutting down the client first ends any blocking read on the server end, so serveConnection
  // returns and the wait below finishes. The wait is needed because echo's handler refers to this
  // fixture, which must outlive the server's thread.
  void TearDown() override {
    if (client_ >= 0) {
      ::shutdown(client_, SHUT_RDWR);
      ::close(client_);
    }
    if (done_.valid()) done_.wait();
  }

  // Records what it's asked and echoes it.
  Handler echo() {
    // Runs on the server's thread while the test reads seen() from its own, hence the lock. With
    // an empty body the answer ends in a space, as in "GET /VolumeDriver.List ".
    return [this](const HttpRequest& r) {
      std::lock_guard lock(mutex_);
      seen_.push_back(r);
      return HttpAnswer{200, kProtocolContentType, "", r.method + " " + r.target + " " + r.body};
    };
  }

  std::vector<HttpRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  int client_ = -1;
  std::future<void> done_;
  std::mutex mutex_;
  std::vector<HttpRequest> seen_;
};

// The exact bytes writeAnswer produces for a 200 with the protocol content type on a kept-alive
// HTTP/1.1 request. No Connection header is written in that case.
std::string okAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.plugins.v1.1+json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(Connection, KeepAliveServesTwoRequestsOnOneConnection) {
  serve(echo());
  ASSERT_TRUE(sendAll(client_, "POST /VolumeDriver.Mount?x=1 HTTP/1.1\r\nHost: plugin\r\nContent-Length: 12\r\n\r\n"
                               "{\"Name\":\"v\"}"));
  EXPECT_EQ(readAnswer(client_), okAnswer("POST /VolumeDriver.Mount?x=1 {\"Name\":\"v\"}"));
  ASSERT_TRUE(sendAll(client_, "GET /VolumeDriver.List HTTP/1.1\r\nHost: plugin\r\n\r\n"));
  EXPECT_EQ(readAnswer(client_), okAnswer("GET /VolumeDriver.List "));
  EXPECT_EQ(done_.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "closed too early";
  ASSERT_EQ(seen().size(), 2u);
  EXPECT_EQ(seen()[0].method, "POST");
  EXPECT_EQ(seen()[0].target, "/VolumeDriver.Mount?x=1");
  EXPECT_EQ(seen()[0].body, "{\"Name\":\"v\"}");
}

// Both requests arrive in one write. The bytes after the first stay in the read buffer and are
// parsed before serveRequests reads the socket again.
TEST_F(Connection, PipelinedRequestsAreAnsweredInOrder) {
  serve(echo());
  ASSERT_TRUE(sendAll(client_,
                      "POST /a HTTP/1.1\r\nHost: p\r\nContent-Length: 1\r\n\r\n1"
                      "POST /b HTTP/1.1\r\nHost: p\r\nContent-Length: 1\r\n\r\n2"));
  EXPECT_EQ(readAnswer(client_), okAnswer("POST /a 1"));
  EXPECT_EQ(readAnswer(client_), okAnswer("POST /b 2"));
}

TEST_F(Connection, ConnectionCloseIsHonoured) {
  serve(echo());
  ASSERT_TRUE(sendAll(client_, "POST /a HTTP/1.1\r\nHost: p\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(readUntilClose(client_),
            "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.plugins.v1.1+json\r\nContent-Length: 8\r\n"
            "Connection: close\r\n\r\nPOST /a ");
  EXPECT_TRUE(serverEnded());
}

// writeAnswer adds Connection: keep-alive only for an HTTP/1.0 request that is kept open. The
// second request has no Connection header, so under 1.0 it is not kept alive, its answer says
// close, and the server ends.
TEST_F(Connection, Http10ClosesUnlessAskedToKeepAlive) {
  serve(echo());
  ASSERT_TRUE(sendAll(client_, "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(readAnswer(client_),
            "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.plugins.v1.1+json\r\nContent-Length: 7\r\n"
            "Connection: keep-alive\r\n\r\nGET /a ");
  ASSERT_TRUE(sendAll(client_, "GET /b HTTP/1.0\r\n\r\n"));
  EXPECT_THAT(readUntilClose(client_), HasSubstr("Connection: close\r\n\r\nGET /b "));
  EXPECT_TRUE(serverEnded());
}

TEST_F(Connection, HeadTooLargeGets413AndClose) {
  serve(echo());
  // The head holds one header value of 2 MiB, far past kHeadLimit. The 413 is written as soon as
  // the budget runs out, and the handler is never called.
  std::string head = "POST /VolumeDriver.Create HTTP/1.1\r\nHost: p\r\nX-Big: " + std::string(2 << 20, 'a') +
                     "\r\n\r\n";
  sendAll(client_, head);  // the server stops reading part-way
  EXPECT_EQ(readUntilClose(client_), kTooLargeAnswer);
  EXPECT_TRUE(serverEnded());
  EXPECT_TRUE(seen().empty());
}

// A head (request line, header lines and the blank line) of exactly `size`
// bytes, its header lines either one long line or many short ones.
std::string headOfSize(size_t size, bool manyLines) {
  // The request line is 18 bytes and end is 21, and an X-Last line of n letters takes n + 10
  // bytes. For size 100 with one line: 100 - 18 - 21 - 10 = 51 letters, and 18 + 61 + 21 = 100.
  // Each X-Line adds 110 bytes, and the loop stops once at most 200 bytes are left for X-Last.
  std::string head = "POST /x HTTP/1.1\r\n";
  const std::string end = "Content-Length: 0\r\n\r\n";
  if (manyLines) {
    while (head.size() + 200 + end.size() < size) head += "X-Line: " + std::string(100, 'b') + "\r\n";
  }
  head += "X-Last: " + std::string(size - head.size() - end.size() - 10, 'a') + "\r\n";
  return head + end;
}

struct HeadCase {
  const char* name;
  size_t size;
  bool manyLines;
  bool served;
};

class HeadLimit : public Connection, public ::testing::WithParamInterface<HeadCase> {};

// The limit counts the whole head, however Beast happens to be handed it, and
// lies far beyond the 8 KiB that an HTTP library allows by default.
TEST_P(HeadLimit, CountsTheWholeHead) {
  const HeadCase& c = GetParam();
  serve(echo());
  std::string head = headOfSize(c.size, c.manyLines);
  ASSERT_EQ(head.size(), c.size);
  // Sending runs on its own thread so the client can read at the same time. Once the server
  // answers 413 it stops reading, and a single blocking send of the rest could then wait on a full
  // socket.
  std::thread writer([&] { sendAll(client_, head); });
  if (c.served) {
    EXPECT_EQ(readAnswer(client_), okAnswer("POST /x "));
  } else {
    EXPECT_EQ(readUntilClose(client_), "HTTP/1.1 413 Request Entity Too Large\r\n\r\n");
    EXPECT_TRUE(serverEnded());
  }
  ::shutdown(client_, SHUT_RDWR);
  writer.join();
}

// Each size is tried as one long header line and as many short ones. One byte past kHeadLimit must
// be refused in both, since readHead charges every byte consumed against a single budget.
INSTANTIATE_TEST_SUITE_P(
    Sizes, HeadLimit,
    ::testing::Values(HeadCase{"OneLineAtTheLimit", kHeadLimit, false, true},
                      HeadCase{"OneLineOverTheLimit", kHeadLimit + 1, false, false},
                      HeadCase{"ManyLinesAtTheLimit", kHeadLimit, true, true},
                      HeadCase{"ManyLinesOverTheLimit", kHeadLimit + 1, true, false}),
    [](const ::testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.name); });

TEST_F(Connection, LongRequestLineCountsToo) {
  serve(echo());
  std::string head = "GET /" + std::string(kHeadLimit, 'p') + " HTTP/1.1\r\n\r\n";
  std::thread writer([&] { sendAll(client_, head); });
  EXPECT_EQ(readUntilClose(client_), kTooLargeAnswer);
  ::shutdown(client_, SHUT_RDWR);
  writer.join();
}

// 3 << 20 is 3,145,728 bytes. Its seven-digit size is the whole answer body, hence Content-Length
// 7. RequestReader sets no body limit.
TEST_F(Connection, LargeBodyHasNoLimit) {
  serve([](const HttpRequest& r) { return HttpAnswer{200, "", "", std::to_string(r.body.size())}; });
  std::string body(3 << 20, 'z');
  std::thread writer([&] {
    sendAll(client_, "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  std::string answer = readAnswer(client_);
  writer.join();
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n3145728");
}

TEST_F(Connection, ChunkedBodyIsDecoded) {
  serve(echo());
  ASSERT_TRUE(sendAll(client_,
                      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"N\r\n4\r\name\"\r\n0\r\n\r\n"));
  EXPECT_EQ(readAnswer(client_), okAnswer("POST /c {\"Name\""));
}

// The interim answer is exactly 25 bytes, and MSG_WAITALL waits for all of them before the body is
// sent. serveRequests writes it only for HTTP/1.1 with Expect: 100-continue.
TEST_F(Connection, ExpectContinueGetsAContinueBeforeTheBody) {
  serve(echo());
  ASSERT_TRUE(sendAll(client_, "POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  std::string interim(25, '\0');
  ASSERT_EQ(::recv(client_, interim.data(), interim.size(), MSG_WAITALL), 25);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(sendAll(client_, "hello"));
  EXPECT_EQ(readAnswer(client_), okAnswer("POST /e hello"));
}

// The HEAD answer carries the Content-Length of the body it would have had, 8 for "HEAD /h ", but
// no body, so the GET answer follows its blank line directly.
TEST_F(Connection, HeadRequestGetsNoBody) {
  serve(echo());
  ASSERT_TRUE(sendAll(client_, "HEAD /h HTTP/1.1\r\n\r\nGET /g HTTP/1.1\r\n\r\n"));
  std::string all;
  char buf[4096];
  while (all.find("GET /g ") == std::string::npos) {
    ssize_t n = ::recv(client_, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(all,
            "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.plugins.v1.1+json\r\nContent-Length: 8\r\n\r\n" +
                okAnswer("GET /g "));
}

struct AnswerCase {
  const char* name;
  HttpAnswer answer;
  std::string bytes;
};

class AnswerForm : public Connection, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerForm, IsWritten) {
  HttpAnswer answer = GetParam().answer;
  serve([answer](const HttpRequest&) { return answer; });
  ASSERT_TRUE(sendAll(client_, "POST //VolumeDriver.Create HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(readAnswer(client_), GetParam().bytes);
}

// An empty contentType or location leaves that header out, and prepare_payload sets Content-Length
// in every case, 0 for an empty body. The request sent is the same for every row because the
// handler ignores it.
INSTANTIATE_TEST_SUITE_P(
    Statuses, AnswerForm,
    ::testing::Values(
        AnswerCase{"Redirect", HttpAnswer{301, "", "/VolumeDriver.Create", ""},
                   "HTTP/1.1 301 Moved Permanently\r\nLocation: /VolumeDriver.Create\r\nContent-Length: 0\r\n\r\n"},
        AnswerCase{"NotFound", HttpAnswer{404, kPlainContentType, "", "404 page not found\n"},
                   "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n\r\n"
                   "404 page not found\n"},
        AnswerCase{"Failure", HttpAnswer{500, kProtocolContentType, "", "{}\n"},
                   "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/vnd.docker.plugins.v1.1+json\r\n"
                   "Content-Length: 3\r\n\r\n{}\n"},
        AnswerCase{"BadBody", HttpAnswer{400, kPlainContentType, "", "bad\n"},
                   "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n\r\n"
                   "bad\n"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

class BadRequest : public Connection, public ::testing::WithParamInterface<std::string> {};

// The send result is ignored because the server may close before it has taken all the bytes.
TEST_P(BadRequest, Gets400AndClose) {
  serve(echo());
  sendAll(client_, GetParam());
  EXPECT_EQ(readUntilClose(client_), "HTTP/1.1 400 Bad Request\r\n\r\n");
  EXPECT_TRUE(serverEnded());
  EXPECT_TRUE(seen().empty());
}

// "HTTP/2.0" is refused by the version check in on_request_impl, and the other inputs fail in
// Beast's parsing. Each yields an HTTP-category error other than header_limit, end_of_stream or
// partial_message, which answerReadFailure answers with 400.
INSTANTIATE_TEST_SUITE_P(Requests, BadRequest,
                         ::testing::Values("GARBAGE\r\n\r\n", "GET / HTTP/2.0\r\n\r\n", "GET / FOO/1.1\r\n\r\n",
                                           "GET /\r\n\r\n", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
                                           "POST / HTTP/1.1\r\nBad Header\r\n\r\n",
                                           "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                                           std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));

// Only the write side is shut, so the client can still read. The server's read ends mid-head, an
// error for which answerReadFailure writes nothing.
TEST_F(Connection, ClientClosingMidHeadGetsNoAnswer) {
  serve(echo());
  ASSERT_TRUE(sendAll(client_, "POST /VolumeDriver.Mount HT"));
  ::shutdown(client_, SHUT_WR);
  EXPECT_EQ(readUntilClose(client_), "");
  EXPECT_TRUE(serverEnded());
}

TEST_F(Connection, ClientClosingMidBodyGetsNoAnswer) {
  serve(echo());
  ASSERT_TRUE(sendAll(client_, "POST /m HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"Na"));
  ::shutdown(client_, SHUT_WR);
  EXPECT_EQ(readUntilClose(client_), "");
  EXPECT_TRUE(serverEnded());
  EXPECT_TRUE(seen().empty());
}

TEST_F(Connection, ClientLeavingSilentlyEndsTheConnection) {
  serve(echo());
  ::close(client_);
  client_ = -1;
  EXPECT_TRUE(serverEnded());
}

// Capture starts before the server thread does, so its line is caught. The handler's exception
// leaves serveRequests and is caught in serveConnection, which writes one line with the exception
// text. The assigned socket closes the descriptor, so the client reads end of stream with no
// answer.
TEST_F(Connection, FailingHandlerClosesTheConnectionWithOneLineOnStderr) {
  ::testing::internal::CaptureStderr();
  serve([](const HttpRequest&) -> HttpAnswer { throw std::runtime_error("boom"); });
  ASSERT_TRUE(sendAll(client_, "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(readUntilClose(client_), "");
  EXPECT_TRUE(serverEnded());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::MatchesRegex(
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                       "http: request handling failed, connection closed: boom\n"));
}

// Writing to a client that has gone must neither raise SIGPIPE (which would
// end this test process) nor keep the connection's thread.
TEST_F(Connection, ClientVanishingMidAnswerEndsOnlyTheConnection) {
  // The handler signals that it was called, pauses, and then returns 16 MiB. The write is
  // therefore under way when the client reads a little and closes, so writeAnswer returns false
  // and serveConnection is expected to return.
  std::promise<void> asked;
  serve([&asked](const HttpRequest&) {
    asked.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return HttpAnswer{200, "", "", std::string(16 << 20, 'x')};
  });
  ASSERT_TRUE(sendAll(client_, "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  asked.get_future().wait();
  char some[100];
  ::recv(client_, some, sizeof some, 0);
  ::close(client_);
  client_ = -1;
  EXPECT_TRUE(serverEnded());
}

}  // namespace
}  // namespace plugin_protocol::internal
