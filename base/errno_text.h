// Lower-case descriptions of system error numbers, the form in which error
// texts quote them ("no such file or directory").
#pragma once

#include <string>

namespace base {

// strerror's description of `err` with its first letter in lower case;
// "errno N" for a number that has no description.
std::string errnoText(int err);

}  // namespace base
