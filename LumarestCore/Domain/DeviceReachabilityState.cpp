#include "Domain/DeviceReachabilityState.hpp"

#include <cstdio>

namespace lumarest {

namespace {

// C-style on purpose: "%.0f" is the rounding the label is defined by.
constexpr const char* onlineFormat = "Online \u00B7 %.0f ms";

template <typename... Cases> struct Overloaded : Cases... { using Cases::operator()...; };
// clang 14 does not deduce aggregate template arguments by itself.
template <typename... Cases> Overloaded(Cases...) -> Overloaded<Cases...>;

} // namespace

std::string label(const DeviceReachabilityState& state) {
    return std::visit(Overloaded{
                          [](const reachability::Online& online) {
                              char buffer[400]; // room for the largest double in %.0f
                              std::snprintf(buffer, sizeof buffer, onlineFormat, online.latencyMs);
                              return std::string(buffer);
                          },
                          [](const reachability::Offline&) { return std::string("Offline"); },
                          [](const reachability::Unknown&) { return std::string("Unknown"); },
                          [](const reachability::Checking&) { return std::string("Checking\u2026"); },
                      },
                      state);
}

} // namespace lumarest
