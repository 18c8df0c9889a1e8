/*
 * Parses text into a JSON value while counting how deeply objects and arrays nest. The parser
 * sends its events to a builder that forwards them to the library's DOM builder and returns false
 * to stop at the first level too many. The outcome is then read from what the builder recorded.
 */
#include "host/message_parse.hpp"

#include <string>

namespace lumo::detail {

namespace {

// The JSON library's DOM builder with a level count: the bridge's own limit is a process-wide
// setting, a connection's may differ.
class LevelLimitedBuilder {
public:
    LevelLimitedBuilder(json& result, std::size_t levels) : builder(result), limit(levels) {}

    bool null() { return builder.null(); }
    bool boolean(bool value) { return builder.boolean(value); }
    bool number_integer(json::number_integer_t value) { return builder.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return builder.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return builder.number_float(value, text);
    }
    bool string(json::string_t& value) { return builder.string(value); }
    bool binary(json::binary_t& value) { return builder.binary(value); }
    bool start_object(std::size_t elements) { return enter() && builder.start_object(elements); }
    bool key(json::string_t& value) { return builder.key(value); }
    bool end_object() {
        --depth;
        return builder.end_object();
    }
    bool start_array(std::size_t elements) { return enter() && builder.start_array(elements); }
    bool end_array() {
        --depth;
        return builder.end_array();
    }
    // Records the error instead of forwarding it, since the library's builder would throw here;
    // returning false ends the parse.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        message = error.what();
        return false;
    }

    bool exceeded = false;
    std::string message;

private:
    bool enter() {
        // With a limit of 2, "[[1]]" passes and the third bracket of "[[[1]]]" stops the parse.
        // The matching end events lower the count, so siblings do not add up.
        if (++depth <= limit) return true;
        exceeded = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<json> builder;
    std::size_t limit;
    std::size_t depth = 0;
};

}  // namespace

ParseOutcome parseMessage(std::string_view text, std::size_t levels, json& result,
                          std::string& error) {
    LevelLimitedBuilder builder(result, levels);
    if (json::sax_parse(text.begin(), text.end(), &builder)) return ParseOutcome::ok;
    // A stopped parse leaves a partly built value behind; the caller gets null instead.
    result = json();
    if (builder.exceeded) return ParseOutcome::tooDeep;
    error = builder.message.empty() ? "not valid JSON" : builder.message;
    return ParseOutcome::malformed;
}

}  // namespace lumo::detail
