/*
 * Turns JSON text into a LogConfig that applyLogConfig can later put into force. The string form
 * wraps its text in a stream and passes it to the stream form, which picks out the output, the
 * default levels and the areas. One level reader serves both the top-level object and each area
 * element.
 */
#include <istream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "log/config.hpp"

namespace lumo::detail {

namespace {

using json = nlohmann::json;

struct LevelKey {
    const char* key;
    LogLevelT level;
};

constexpr LevelKey levelKeys[] = {
    {"error", LOG_ERROR},       {"warning", LOG_WARNING}, {"info", LOG_INFO}, {"debug", LOG_DEBUG},
    {"function", LOG_FUNCTION}, {"trace", LOG_TRACE},     {"todo", LOG_TODO},
};

LogLevelSettings readLevels(const json& object) {
    LogLevelSettings result;
    for (const auto& [key, level] : levelKeys) {
        const auto member = object.find(key);
        // The type test keeps get from throwing: "debug": 1 leaves the slot unset, so an earlier
        // value stays in force.
        if (member != object.end() && member->is_boolean()) {
            result.levels[level] = member->get<bool>();
        }
    }
    return result;
}

}  // namespace

LogConfig parseLogConfig(std::istream& text) {
    json value;
    // The stream form stops after the first complete value, where parse() would insist on the
    // end of the input.
    text >> value;

    LogConfig config;
    // A value such as [] gives an empty configuration, not an error, so readConfigFile still
    // counts the file as read.
    if (!value.is_object()) return config;

    const auto output = value.find("output");
    if (output != value.end() && output->is_string()) config.output = output->get<std::string>();

    config.defaults = readLevels(value);

    const auto areas = value.find("areas");
    if (areas == value.end() || !areas->is_array()) return config;
    for (const json& element : *areas) {
        if (!element.is_object()) continue;
        const auto name = element.find("area");
        if (name == element.end() || !name->is_string()) continue;
        // Repeated names are kept in order; applyLogConfig walks them in that order, so the last
        // one wins for each level.
        config.areas.push_back({name->get<std::string>(), readLevels(element)});
    }
    return config;
}

LogConfig parseLogConfig(const std::string& text) {
    std::istringstream stream(text);
    return parseLogConfig(stream);
}

}  // namespace lumo::detail
