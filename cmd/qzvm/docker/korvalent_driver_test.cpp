/*
 * Checks how readMaxIops reads option values and that every per-volume operation of
 * KorvalentDriver refuses a bad name with only an error text. The refusal test empties PATH
 * through withoutShell, so any call that got past the name check would fail to start a storage
 * command instead of reaching storage.
 */
#include "cmd/qzvm/docker/korvalent_driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "log/capture.h"

namespace korvalent {
namespace {

using plugin_protocol::Request;
using plugin_protocol::Response;

// A value beyond the range clamps even with trailing text: 20 nines and an "x" give the maximum,
// while 19 nines and an "x" give 0, as does any blank, base prefix or fraction.
TEST(ReadMaxIops, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    std::string value;
    int64_t want;
  } cases[] = {
      {"100", 100},
      {"+100", 100},
      {"-5", -5},
      {"007", 7},
      {"", 0},
      {"abc", 0},
      {" 5", 0},
      {"5 ", 0},
      {"0x10", 0},
      {"+", 0},
      {"-", 0},
      {"1.5", 0},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {std::string(20, '9') + "x", kMax},
      {std::string(19, '9') + "x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(readMaxIops(c.value), c.want) << '"' << c.value << '"';
}

// Runs `body` with PATH empty, so that any storage command it might start
// fails before anything runs, and PATH restored afterwards.
void withoutShell(const std::function<void()>& body) {
  const char* old = getenv("PATH");
  // The value is copied, since setenv may invalidate the pointer getenv returned; a PATH that was
  // unset is unset again afterwards.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("PATH", "", 1);
  body();
  if (saved) setenv("PATH", saved->c_str(), 1);
  else unsetenv("PATH");
}

Request named(std::string name) {
  Request r;
  r.Name = std::move(name);
  return r;
}

// A refused name is answered before the configuration is read or anything
// runs: no record at all is written, and every other field stays empty.
TEST(KorvalentDriver, RefusedNamesTouchNothing) {
  KorvalentDriver d("tarnwel");
  using Op = std::function<Response(Request)>;
  const struct {
    const char* op;
    Op call;
  } ops[] = {
      {"Create", [&](Request r) { return d.Create(r); }},   {"Remove", [&](Request r) { return d.Remove(r); }},
      {"Path", [&](Request r) { return d.Path(r); }},       {"Mount", [&](Request r) { return d.Mount(r); }},
      {"Unmount", [&](Request r) { return d.Unmount(r); }}, {"Get", [&](Request r) { return d.Get(r); }},
  };
  const struct {
    std::string name;
    std::string err;
  } names[] = {
      {"a/b", "Invalid volume name \"a/b\": a volume name must not contain \"/\""},
      {"/", "Invalid volume name \"/\": a volume name must not contain \"/\""},
      {"../etc", "Invalid volume name \"../etc\": a volume name must not contain \"/\""},
      {"", "Invalid volume name \"\": a volume name must not be empty"},
      {"-rf", "Invalid volume name \"-rf\": a volume name must not begin with \"-\""},
  };
  // With PATH empty, a name that slipped past the check would fail to start a storage command
  // rather than touch storage.
  withoutShell([&] {
    for (const auto& op : ops) {
      for (const auto& n : names) {
        // A fresh capture for each call, so every call must write no record of its own.
        tlog::Capture capture;
        Response r = op.call(named(n.name));
        EXPECT_EQ(r.Err, n.err) << op.op << " " << n.name;
        EXPECT_EQ(r.Mountpoint, "") << op.op;
        EXPECT_FALSE(r.Volume.has_value()) << op.op;
        EXPECT_FALSE(r.Volumes.has_value()) << op.op;
        EXPECT_EQ(r.Capabilities.Scope, "") << op.op;
        EXPECT_TRUE(capture.records().empty()) << op.op << " " << n.name << " wrote a record";
      }
    }
  });
}

}  // namespace
}  // namespace korvalent
