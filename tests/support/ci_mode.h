// Whether the tests run as continuous integration runs them (CI=true in the
// environment): the long kill, fault, fork and soak runs then run short, so
// that two cores get through every test in good time. Without it they run
// long, as a developer's run meant to find rare faults does.
#pragma once

#include <cstdlib>
#include <string_view>

namespace kelpar::testing {

inline bool InCI() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace kelpar::testing
