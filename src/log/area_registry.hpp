// The log areas.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lumo/log.hpp"

namespace lumo::detail {

// Per name, the area of that name created last.
extern std::map<std::string, LogArea*> areaRegistry;
// Every area created, the replaced ones included. They are freed only when the library is
// unloaded, so a LogArea* stays valid for as long as code of the library can be called.
extern std::vector<std::unique_ptr<LogArea>> allAreas;

// The application's own area, "ZAF App".
extern LogArea* const defaultLogArea;

}  // namespace lumo::detail
