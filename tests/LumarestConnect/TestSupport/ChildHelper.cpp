/*
 * Keeps a table from role name to function for child-process roles. Each role registers during
 * static initialization through a namespace-scope const bool, and main runs the role named by the
 * environment variable.
 */
#include "ChildHelper.hpp"

#include <cstdio>
#include <map>

namespace lumarest::testing {

namespace {
std::map<std::string, ChildHelper>& helpers() {
    // A function-local static is built on first use, so registrations from other files' static
    // initializers never find it unconstructed.
    static std::map<std::string, ChildHelper> all;
    return all;
}
} // namespace

bool registerChildHelper(const std::string& name, ChildHelper helper) {
    // Registering a name twice replaces the earlier function.
    helpers()[name] = helper;
    return true;
}

int runChildHelper(const std::string& name, int argc, char** argv) {
    const auto found = helpers().find(name);
    if (found == helpers().end()) {
        std::fprintf(stderr, "no test helper named %s\n", name.c_str());
        return 127;
    }
    return found->second(argc, argv);
}

} // namespace lumarest::testing
