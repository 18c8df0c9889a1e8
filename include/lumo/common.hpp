// Shared by every public header: the export macro and the JSON value type.
#pragma once

#include <nlohmann/json.hpp>

#if defined(_WIN32)
#if defined(LUMO_EXPORTS)
#define LUMO_API __declspec(dllexport)
#else
#define LUMO_API __declspec(dllimport)
#endif
#else
#define LUMO_API __attribute__((visibility("default")))
#endif

// For what inline fast paths call only now and then, so that the compiler keeps it out of
// their way.
#if defined(__GNUC__) || defined(__clang__)
#define LUMO_COLD [[gnu::cold]]
#else
#define LUMO_COLD
#endif

namespace lumo {

using json = nlohmann::json;

}  // namespace lumo
