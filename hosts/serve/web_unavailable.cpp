// lumo-serve built without the Boost headers: --web says so.
#include <cstdio>

#include "web_main.hpp"

namespace lumo_serve {

int runWeb(const std::vector<std::string>&) {
    std::fputs(
        "lumo-serve: this build has no --web: the Boost headers were missing when it was "
        "built (scripts/setup-deps installs them)\n",
        stderr);
    return 2;
}

}  // namespace lumo_serve
