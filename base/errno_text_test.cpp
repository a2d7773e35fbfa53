/*
 * Checks errnoText against a table of common error numbers, each expected in its lower-cased form,
 * then zero and a number taken as having no description.
 */
#include "base/errno_text.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ErrnoText, LowerCaseDescriptions) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {ENOTDIR, "not a directory"},
      {EEXIST, "file exists"},
      {ENOTEMPTY, "directory not empty"},
      {EBUSY, "device or resource busy"},
      {EINVAL, "invalid argument"},
      {EPERM, "operation not permitted"},
      {ENOEXEC, "exec format error"},
      {EISDIR, "is a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(errnoText(c.err), c.text) << c.err;
  // Zero has a description of its own, so it comes back lower-cased rather than as the fallback
  // text.
  EXPECT_EQ(errnoText(0), "success");
  // This number is expected to take the fallback path, which prints the number itself.
  EXPECT_EQ(errnoText(100000), "errno 100000");
}

}  // namespace
}  // namespace base
