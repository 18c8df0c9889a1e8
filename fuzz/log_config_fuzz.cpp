// The logging configuration reader on arbitrary file contents: it reads, or refuses with one of
// the JSON library's exceptions (a parse error, or out_of_range for a number too large), and
// reading touches no process state, so a refusal changes nothing; what it reads does not depend on
// how the text arrives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "log/config.hpp"

namespace {

bool sameLevels(const lumo::detail::LogLevelSettings& a, const lumo::detail::LogLevelSettings& b) {
    return a.levels == b.levels;
}

bool same(const lumo::detail::LogConfig& a, const lumo::detail::LogConfig& b) {
    if (a.output != b.output || !sameLevels(a.defaults, b.defaults)) return false;
    if (a.areas.size() != b.areas.size()) return false;
    for (std::size_t i = 0; i < a.areas.size(); ++i) {
        if (a.areas[i].area != b.areas[i].area ||
            !sameLevels(a.areas[i].settings, b.areas[i].settings)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    lumo::detail::LogConfig fromText;
    try {
        fromText = lumo::detail::parseLogConfig(text);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    std::istringstream stream(text);
    if (!same(fromText, lumo::detail::parseLogConfig(stream))) std::abort();
    return 0;
}
