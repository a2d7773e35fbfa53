/*
 * Checks shellQuote and shellWords, first on their exact texts and then by handing the quoted
 * values to a real shell and comparing what printf receives. The Hostile fixture makes a temporary
 * directory and a marker path, and its values carry quotes, substitutions, operators, glob
 * characters, option-like words and raw bytes. A marker that still does not exist at the end shows
 * that no value ran a command.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/qzvm/docker/korvalent_api.h"

namespace korvalent {
namespace {

namespace fs = std::filesystem;

TEST(ShellQuote, Texts) {
  // The empty value gives the empty string, not '', so the shell sees no argument for it.
  EXPECT_EQ(shellQuote(""), "");
  EXPECT_EQ(shellQuote("vol1"), "'vol1'");
  // The quote is closed, an escaped quote is added, and a new quote is opened: 'a' then \' then
  // 'b'.
  EXPECT_EQ(shellQuote("a'b"), "'a'\\''b'");
  // A lone quote gives an empty quoted part on each side of the escaped quote.
  EXPECT_EQ(shellQuote("'"), "''\\'''");
}

TEST(ShellWords, Texts) {
  EXPECT_EQ(shellWords(" a\tb\nc "), "'a' 'b' 'c'");
  EXPECT_EQ(shellWords(" x=1\t\n y=2 "), "'x=1' 'y=2'");
  EXPECT_EQ(shellWords(""), "");
  EXPECT_EQ(shellWords(" \t\n "), "");
  // Only blank, tab and line feed separate.
  EXPECT_EQ(shellWords("a\rb\vc\fd"), "'a\rb\vc\fd'");
  EXPECT_EQ(shellWords("it's ok"), "'it'\\''s' 'ok'");
}

// Values that would change a command line if they entered it unquoted.
class Hostile : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's with a unique name, so parallel runs never share a marker.
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwel-quote-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    marker_ = dir_ + "/marker";
    values_ = {
        "a b",
        "a\tb",
        "a\nb\n",
        "it's",
        "'",
        "''",
        "say \"hi\"",
        "$(touch " + marker_ + ")",
        "`touch " + marker_ + "`",
        "a;touch " + marker_,
        "a|touch " + marker_,
        "a&&touch " + marker_,
        "x>" + marker_,
        "<" + marker_,
        "*",
        "?",
        "[a]",
        "~",
        "$HOME",
        "${PATH}",
        "\\",
        "\\'",
        "!",
        "#comment",
        "-n",
        "--help",
        "-",
        "\x01\x7f\xff\xfe",
        "caf\xc3\xa9",
        " lead and trail ",
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::string marker_;
  std::vector<std::string> values_;
};

TEST_F(Hostile, QuoteGivesOneArgumentEqualToTheValue) {
  for (const std::string& v : values_) {
    SCOPED_TRACE(v);
    // Running inside the temporary directory keeps the side effects of any badly quoted value
    // within it; printf wraps each argument in angle brackets, so the output shows how many
    // arguments arrived.
    CommandResult r = runShell("cd " + shellQuote(dir_) + " && printf '<%s>' " + shellQuote(v));
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.output, "<" + v + ">");
  }
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(Hostile, FixedTextJoinedWithQuotedValueIsOneArgument) {
  for (const std::string& v : values_) {
    SCOPED_TRACE(v);
    // Both forms must give the same single argument: fixed text followed by the quoted value, and
    // the quoted whole.
    CommandResult r = runShell("printf '<%s>' layout=" + shellQuote(v) + " " + shellQuote("layout=" + v));
    EXPECT_EQ(r.output, "<layout=" + v + "><layout=" + v + ">");
  }
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(Hostile, EmptyValueAddsNoWord) {
  // Neither the empty quoted value nor the all-blank word list adds an argument, so printf sees
  // only first and last.
  CommandResult r = runShell("printf '<%s>' first " + shellQuote("") + " last " + shellWords(" \t"));
  EXPECT_EQ(r.output, "<first><last>");
  // Joined to fixed text, it leaves the fixed text alone.
  r = runShell("printf '<%s>' size=" + shellQuote(""));
  EXPECT_EQ(r.output, "<size=>");
}

TEST_F(Hostile, WordsGivesOneArgumentPerPiece) {
  struct Case {
    std::string value;
    std::string output;
  } cases[] = {
      {" a\tb\nc ", "<a><b><c>"},
      {"x=1  y='2'", "<x=1><y='2'>"},
      {"$(touch " + marker_ + ") `touch " + marker_ + "`", "<$(touch><" + marker_ + ")><`touch><" + marker_ + "`>"},
      {";|&>* -n", "<;|&>*><-n>"},
      {"a\rb", "<a\rb>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each piece becomes its own quoted word, so the count of bracketed arguments matches the
    // count of pieces.
    CommandResult r = runShell("cd " + shellQuote(dir_) + " && printf '<%s>' " + shellWords(c.value));
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.output, c.output);
  }
  EXPECT_FALSE(fs::exists(marker_));
}

}  // namespace
}  // namespace korvalent
