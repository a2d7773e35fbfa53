/*
 * Tests Routes::answer with no socket: a RecordingDriver stands in for the Driver, keeps each
 * operation it is asked for along with its Request, and returns a Response the test can preset.
 * The RoutesTest fixture builds a Routes over that driver and sends it HttpRequests made from a
 * method, a target and a body. Parameterized tables check three things: each volume path reaches
 * its own operation, a target's path is cleaned, decoded or redirected before any route is chosen,
 * and malformed targets get a plain-text 400. Along the way the tests check status, content type,
 * body, Location and whether the driver was reached.
 */
#include "plugin_protocol/routes.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace plugin_protocol {
namespace {

// Must match the body Routes answers for "/Plugin.Activate", byte for byte, final newline
// included.
constexpr char kActivation[] = "{\"Implements\": [\"VolumeDriver\"]}\n";
constexpr char kNotFound[] = "404 page not found\n";
// The body expected for a default-constructed Response, which RecordingDriver returns unless a
// test sets answer first.
constexpr char kEmptyAnswer[] =
    "{\"Mountpoint\":\"\",\"Err\":\"\",\"Volumes\":null,\"Volume\":null,"
    "\"Capabilities\":{\"Scope\":\"\"}}\n";

// Records every operation called, with its Request, and answers `answer`.
class RecordingDriver : public Driver {
 public:
  // One recorded call, holding the operation's name and the Request as the route table passed it.
  struct Call {
    std::string operation;
    Request request;
  };

  Response Create(Request req) override { return record("Create", std::move(req)); }
  Response Remove(Request req) override { return record("Remove", std::move(req)); }
  Response Path(Request req) override { return record("Path", std::move(req)); }
  Response Mount(Request req) override { return record("Mount", std::move(req)); }
  Response Unmount(Request req) override { return record("Unmount", std::move(req)); }
  Response Get(Request req) override { return record("Get", std::move(req)); }
  Response List(Request req) override { return record("List", std::move(req)); }
  Response Capabilities(Request req) override { return record("Capabilities", std::move(req)); }

  std::vector<Call> calls;
  Response answer;

 private:
  // Reads answer at call time, so a test must set it before send; each call returns its own copy.
  Response record(const char* operation, Request req) {
    calls.push_back({operation, std::move(req)});
    return answer;
  }
};

class RoutesTest : public testing::Test {
 protected:
  // The HttpRequest fields are method, target and body, in that order; the default empty body is
  // refused by every volume route.
  HttpAnswer send(std::string method, std::string target, std::string body = "") {
    return routes_.answer({std::move(method), std::move(target), std::move(body)});
  }

  RecordingDriver driver_;
  // driver_ is declared first, so it already exists when Routes keeps its reference to it.
  Routes routes_{driver_};
};

// Activation is answered for both methods and all three bodies, including ones that are not JSON,
// and no driver operation is called.
TEST_F(RoutesTest, ActivationByAnyMethodIgnoresTheBody) {
  for (const char* method : {"POST", "GET"}) {
    for (const char* body : {"", "not json", "{\"Name\":5}"}) {
      HttpAnswer a = send(method, "/Plugin.Activate", body);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.contentType, "application/vnd.docker.plugins.v1.1+json");
      EXPECT_EQ(a.body, kActivation);
      EXPECT_EQ(a.location, "");
    }
  }
  EXPECT_TRUE(driver_.calls.empty());
}

struct VolumeRoute {
  std::string path;
  std::string operation;
};

// Lets gtest name each instantiated case by its path instead of by raw bytes.
void PrintTo(const VolumeRoute& c, std::ostream* os) { *os << c.path; }

class VolumeRoutes : public RoutesTest, public testing::WithParamInterface<VolumeRoute> {};

// The word after the closing brace does not stop decoding, and the JSON key "Opts" arrives as
// Request::Options.
TEST_P(VolumeRoutes, CallTheirOperationWithTheDecodedRequest) {
  HttpAnswer a = send("POST", GetParam().path,
                      R"({"Name":"vol1","Opts":{"size":"1g"},"MountID":"m"} trailing)");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/vnd.docker.plugins.v1.1+json");
  EXPECT_EQ(a.body, kEmptyAnswer);
  ASSERT_EQ(driver_.calls.size(), 1u);
  EXPECT_EQ(driver_.calls[0].operation, GetParam().operation);
  EXPECT_EQ(driver_.calls[0].request.Name, "vol1");
  EXPECT_EQ(driver_.calls[0].request.Options, (std::map<std::string, std::string>{{"size", "1g"}}));
  EXPECT_EQ(driver_.calls[0].request.MountID, "m");
}

// An empty body is not JSON, so readRequest fails; answer sends its message back with "\n"
// appended.
TEST_P(VolumeRoutes, RefuseABodyThatDoesNotDecode) {
  HttpAnswer a = send("POST", GetParam().path, "");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, "json: the body ended before a JSON value\n");
  EXPECT_TRUE(driver_.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, VolumeRoutes,
                         testing::Values(VolumeRoute{"/VolumeDriver.Create", "Create"},
                                         VolumeRoute{"/VolumeDriver.Get", "Get"},
                                         VolumeRoute{"/VolumeDriver.List", "List"},
                                         VolumeRoute{"/VolumeDriver.Remove", "Remove"},
                                         VolumeRoute{"/VolumeDriver.Path", "Path"},
                                         VolumeRoute{"/VolumeDriver.Mount", "Mount"},
                                         VolumeRoute{"/VolumeDriver.Unmount", "Unmount"},
                                         VolumeRoute{"/VolumeDriver.Capabilities",
                                                     "Capabilities"}));

// "null" decodes to a default Request, and its Options stay nullopt rather than becoming an empty
// map.
TEST_F(RoutesTest, NullBodyCallsTheDriverWithAnEmptyRequest) {
  HttpAnswer a = send("POST", "/VolumeDriver.Mount", "null");
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(driver_.calls.size(), 1u);
  EXPECT_EQ(driver_.calls[0].operation, "Mount");
  EXPECT_EQ(driver_.calls[0].request.Name, "");
  EXPECT_EQ(driver_.calls[0].request.Options, std::nullopt);
}

// The refusal comes from the empty body, not from GET: the same path with "{}" reaches List.
TEST_F(RoutesTest, GetListWithoutBodyIsRefused) {
  HttpAnswer a = send("GET", "/VolumeDriver.List");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  EXPECT_TRUE(driver_.calls.empty());

  a = send("POST", "/VolumeDriver.List", "{}");
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(driver_.calls.size(), 1u);
  EXPECT_EQ(driver_.calls[0].operation, "List");
}

// A number where an option string belongs is refused with readRequest's own text; the driver is
// not called.
TEST_F(RoutesTest, WrongKindIsRefusedWithTheMessage) {
  HttpAnswer a = send("POST", "/VolumeDriver.Create", R"({"Opts":{"size":1}})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(
      a.body,
      "json: cannot read number into option \"size\" of field Opts, which must be a string\n");
  EXPECT_TRUE(driver_.calls.empty());
}

// A non-empty Err changes only the status; the body is still the whole written Response.
TEST_F(RoutesTest, ErrGivesStatus500WithTheWholeResponse) {
  driver_.answer.Err = "Volume vol1 doesn't exist";
  HttpAnswer a = send("POST", "/VolumeDriver.Path", R"({"Name":"vol1"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.contentType, "application/vnd.docker.plugins.v1.1+json");
  EXPECT_EQ(a.body,
            "{\"Mountpoint\":\"\",\"Err\":\"Volume vol1 doesn't exist\",\"Volumes\":null,"
            "\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n");
  ASSERT_EQ(driver_.calls.size(), 1u);
}

TEST_F(RoutesTest, SuccessWritesTheDriversResponse) {
  driver_.answer.Mountpoint = "/dockerfs/vol1_dockerdg";
  HttpAnswer a = send("POST", "/VolumeDriver.Mount", R"({"Name":"vol1"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\"Mountpoint\":\"/dockerfs/vol1_dockerdg\",\"Err\":\"\",\"Volumes\":null,"
            "\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n");
}

// location is checked on every case, so it must be empty for anything but 301; operation matters
// only for 200.
struct Target {
  std::string method;
  std::string target;
  int status;
  std::string location;   // 301 only
  std::string operation;  // called by a 200 answer
};

void PrintTo(const Target& c, std::ostream* os) { *os << c.method << " " << c.target; }

class Targets : public RoutesTest, public testing::WithParamInterface<Target> {};

// Every case sends "{}" so that a volume route can decode its body; the switch then checks what
// each status implies.
TEST_P(Targets, Answer) {
  const Target& c = GetParam();
  HttpAnswer a = send(c.method, c.target, "{}");
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.location, c.location);
  switch (c.status) {
    case 200:
      ASSERT_EQ(driver_.calls.size(), 1u);
      EXPECT_EQ(driver_.calls[0].operation, c.operation);
      EXPECT_EQ(a.body, kEmptyAnswer);
      break;
    case 404:
      EXPECT_TRUE(driver_.calls.empty());
      EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
      EXPECT_EQ(a.body, kNotFound);
      break;
    // Covers the 301 cases: a redirect never reaches the driver.
    default:
      EXPECT_TRUE(driver_.calls.empty());
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Targets,
    testing::Values(
        // Exact match, case included, no prefix match.
        Target{"POST", "/VolumeDriver.create", 404, "", ""},
        Target{"POST", "/VolumeDriver.Create/", 404, "", ""},
        Target{"POST", "/VolumeDriver.Create.x", 404, "", ""},
        Target{"POST", "/VolumeDriver", 404, "", ""},  //
        Target{"POST", "/", 404, "", ""},
        Target{"POST", "/Plugin.Activate/", 404, "", ""},
        Target{"POST", "/VolumeDriver%2FCreate", 404, "", ""},
        // Paths not in clean form are redirected; the driver is not called.
        Target{"POST", "//VolumeDriver.Create", 301, "/VolumeDriver.Create", ""},
        Target{"POST", "/x/../VolumeDriver.Create", 301, "/VolumeDriver.Create", ""},
        Target{"POST", "/./VolumeDriver.Create", 301, "/VolumeDriver.Create", ""},
        Target{"POST", "/../../VolumeDriver.Create", 301, "/VolumeDriver.Create", ""},
        Target{"POST", "/VolumeDriver.Create/.", 301, "/VolumeDriver.Create", ""},
        Target{"POST", "/VolumeDriver.Create//", 301, "/VolumeDriver.Create/", ""},
        Target{"POST", "/a/./b/../VolumeDriver.Create/./", 301, "/a/VolumeDriver.Create/", ""},
        Target{"POST", "/%2E%2E/VolumeDriver.Create", 301, "/VolumeDriver.Create", ""},
        Target{"POST", "/..", 301, "/", ""},  //
        Target{"POST", "//", 301, "/", ""},
        Target{"POST", "", 301, "/", ""},
        Target{"POST", "VolumeDriver.List", 301, "/VolumeDriver.List", ""},
        Target{"GET", "//VolumeDriver.Create?force=1&x=%2F", 301,
               "/VolumeDriver.Create?force=1&x=%2F", ""},
        Target{"POST", "//VolumeDriver.Create?", 301, "/VolumeDriver.Create", ""},
        // The Location is percent-encoded, so no decoded byte reaches the header raw.
        Target{"POST", "//a%0D%0ALocation:%20x%3F", 301, "/a%0D%0ALocation:%20x%3F", ""},
        Target{"POST", "//caf%C3%A9/$&+,:;=@-_.~", 301, "/caf%C3%A9/$&+,:;=@-_.~", ""},
        // The query plays no part in choosing the route; the path is decoded.
        Target{"POST", "/VolumeDriver.Create?force=1", 200, "", "Create"},
        Target{"POST", "/VolumeDriver.Create?/../x", 200, "", "Create"},
        Target{"POST", "/VolumeDriver%2ECreate", 200, "", "Create"},
        Target{"POST", "/%56olumeDriver%2eGet", 200, "", "Get"},
        Target{"DELETE", "/VolumeDriver.Remove", 200, "", "Remove"},
        // An absolute URL is answered by its path.
        Target{"POST", "http://localhost/VolumeDriver.List", 200, "", "List"},
        Target{"POST", "http://localhost//VolumeDriver.List?x=1", 301, "/VolumeDriver.List?x=1",
               ""},
        Target{"POST", "http://localhost", 301, "/", ""},
        Target{"POST", "http://localhost?a/b", 301, "/?a/b", ""},
        // CONNECT skips the clean step.
        Target{"CONNECT", "//VolumeDriver.List", 404, "", ""},
        Target{"CONNECT", "/VolumeDriver.List", 200, "", "List"},
        Target{"CONNECT", "localhost:443", 404, "", ""}));

// body is the whole expected answer text, newline included.
struct BadTarget {
  std::string target;
  std::string body;
};

void PrintTo(const BadTarget& c, std::ostream* os) { *os << c.target; }

class BadTargets : public RoutesTest, public testing::WithParamInterface<BadTarget> {};

// Refusals never redirect and never reach the driver.
TEST_P(BadTargets, AreRefusedAsPlainText) {
  HttpAnswer a = send("POST", GetParam().target, "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, GetParam().body);
  EXPECT_EQ(a.location, "");
  EXPECT_TRUE(driver_.calls.empty());
}

// substr(i, 3) takes only what is left, so "%4" at the end is reported as "%4" and a lone "%" as
// "%". In "//x%" the escape error wins over the 301 that "//" would otherwise cause, because
// decoding comes before cleaning.
INSTANTIATE_TEST_SUITE_P(
    Table, BadTargets,
    testing::Values(BadTarget{"*", "invalid request target \"*\"\n"},
                    BadTarget{"/VolumeDriver.Create%zz", "invalid URL escape \"%zz\"\n"},
                    BadTarget{"/VolumeDriver.Create%4", "invalid URL escape \"%4\"\n"},
                    BadTarget{"/VolumeDriver.Create%", "invalid URL escape \"%\"\n"},
                    BadTarget{"/%g0/VolumeDriver.Create?x", "invalid URL escape \"%g0\"\n"},
                    // The escape is checked before the path is cleaned.
                    BadTarget{"//x%", "invalid URL escape \"%\"\n"}));

}  // namespace
}  // namespace plugin_protocol
