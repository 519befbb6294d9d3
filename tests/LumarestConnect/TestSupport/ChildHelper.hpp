#pragma once

// A test program can run itself again in a helper role, for example inside a
// network namespace that only a child process enters. The environment
// variable childHelperVariable names the role; main() then runs that helper
// instead of the tests and exits with its result.

#include <string>

namespace lumarest::testing {

inline constexpr const char* childHelperVariable = "LUMAREST_TEST_HELPER";

using ChildHelper = int (*)(int argc, char** argv);

// Called from a namespace-scope initialiser in the test file that owns the role.
bool registerChildHelper(const std::string& name, ChildHelper helper);
// Runs the named helper; 127 when no helper has that name.
int runChildHelper(const std::string& name, int argc, char** argv);

} // namespace lumarest::testing
