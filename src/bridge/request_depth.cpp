#include "bridge/request_depth.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumo/bridge.hpp"

namespace lumo {

namespace {

// Copying, comparing and serialising a value recurse once per level in the JSON library: at
// this depth that is about 100 KiB of stack in an optimised build and 1 MiB under
// AddressSanitizer, well within every thread the library runs on.
constexpr std::size_t defaultMaxRequestDepth = 1000;

std::atomic<std::size_t> maxDepth{defaultMaxRequestDepth};

[[noreturn]] void tooDeep(std::size_t limit) {
    throw JsException("JSON value nested deeper than " + std::to_string(limit) + " levels");
}

// The library's own DOM builder, stopped at the first level too many. Given `errors`, a
// parse error stops it with the parser's message there instead of throwing.
class DepthLimitedBuilder {
public:
    DepthLimitedBuilder(json& result, std::size_t levels, std::string* errors = nullptr)
        : builder(result), limit(levels), errorText(errors) {}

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
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        if (!errorText) return builder.parse_error(position, token, error);
        *errorText = error.what();
        return false;
    }

    bool exceeded = false;

private:
    bool enter() {
        if (++depth <= limit) return true;
        exceeded = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<json> builder;
    std::size_t limit;
    std::string* errorText;
    std::size_t depth = 0;
};

}  // namespace

void setMaxRequestDepth(std::size_t levels) {
    maxDepth.store(levels, std::memory_order_relaxed);
}

std::size_t maxRequestDepth() {
    return maxDepth.load(std::memory_order_relaxed);
}

json parseRequest(const std::string& text) {
    const std::size_t limit = maxRequestDepth();
    json result;
    DepthLimitedBuilder builder(result, limit);
    // Parse errors throw from the builder; only the depth stops it without one.
    if (!json::sax_parse(text, &builder) && builder.exceeded) {
        // The partial value is never deeper than the limit, so its destruction is safe too.
        tooDeep(limit);
    }
    return result;
}

namespace detail {

ParseOutcome parseMessage(std::string_view text, std::size_t levels, json& result,
                          std::string& error) {
    DepthLimitedBuilder builder(result, levels, &error);
    if (json::sax_parse(text.begin(), text.end(), &builder)) return ParseOutcome::ok;
    result = json();
    if (builder.exceeded) return ParseOutcome::tooDeep;
    if (error.empty()) error = "not valid JSON";
    return ParseOutcome::malformed;
}

void checkRequestDepth(const json& value) {
    const std::size_t limit = maxRequestDepth();
    if (!value.is_structured()) return;
    // One frame per open container; requests are shallow, so the first levels need no heap.
    using Frame = std::pair<json::const_iterator, json::const_iterator>;
    constexpr std::size_t inlineFrames = 16;
    std::array<Frame, inlineFrames> near;
    std::vector<Frame> far;
    std::size_t depth = 0;
    const auto frame = [&](std::size_t level) -> Frame& {
        return level < inlineFrames ? near[level] : far[level - inlineFrames];
    };
    const auto enter = [&](const json& container) {
        if (++depth > limit) tooDeep(limit);
        Frame entered{container.cbegin(), container.cend()};
        if (depth > inlineFrames) {
            far.push_back(std::move(entered));
        } else {
            near[depth - 1] = std::move(entered);
        }
    };
    enter(value);
    while (depth > 0) {
        Frame& top = frame(depth - 1);
        if (top.first == top.second) {
            if (depth > inlineFrames) far.pop_back();
            --depth;
            continue;
        }
        const json& element = *top.first;
        ++top.first;
        if (element.is_structured()) enter(element);
    }
}

}  // namespace detail
}  // namespace lumo
