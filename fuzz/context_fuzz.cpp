// Function objects and context texts from the host, as arbitrary bytes. Resolution throws
// nothing but its three invalid_argument texts, finds exactly the callables of the context
// named, in any spelling of its text, and asks the current context only for texts that name
// no live context.
//
// Addresses and ids change from run to run, so seeds name them by markers: @CTX@, @ctx@
// (lower case), @CTX0@ (zero-padded), @HEX@ and @hex@ (the digits alone), @HOST@ (the current
// context), @SYNC@ and @ASYNC@ (ids of callables of the live context).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lumo/context.hpp"

using lumo::JsCallingContext;
using lumo::json;
using Subscription = lumo::subscription<json>;

namespace {

const std::string prefix = "ctxaddr:";

void require(bool condition) {
    if (!condition) std::abort();
}

// Answers for texts that name no live context, and remembers what it was asked about.
class HostContext : public JsCallingContext {
public:
    std::optional<std::pair<std::string, unsigned>> asked;

protected:
    Function getFunction(const std::string& context, unsigned id) override {
        asked.emplace(context, id);
        return [](const json&) { return json("host"); };
    }
    SubscriptionFunction getSubscriptionFunction(const std::string& context, unsigned id) override {
        asked.emplace(context, id);
        return [](const json&) { return Subscription(json("host")); };
    }
    void removeFunction(const std::string& context, unsigned id) override {
        asked.emplace(context, id);
    }
};

struct Live {
    std::shared_ptr<JsCallingContext> context;
    unsigned syncId;
    unsigned asyncId;
};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The one text toString() gives for the address that `text` names, if it names one.
std::optional<std::string> canonical(const std::string& text) {
    if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string digits = text.substr(prefix.size());
    const bool hex = std::all_of(digits.begin(), digits.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (!hex) return std::nullopt;
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.empty() || digits.size() > 16) return std::nullopt;
    return prefix + std::string(16 - digits.size(), '0') + upper(digits);
}

// fromString finds exactly the live context whose text `text` spells.
void checkText(const std::string& text, const std::vector<std::shared_ptr<JsCallingContext>>& all) {
    std::shared_ptr<JsCallingContext> found;
    try {
        found = JsCallingContext::fromString(text);
    } catch (...) {
        std::abort();
    }
    const std::optional<std::string> expected = canonical(text);
    if (found) require(expected && found->toString() == *expected);
    for (const auto& context : all) {
        if (expected && *expected == context->toString()) require(found == context);
    }
}

// The text and some spellings derived from it.
std::vector<std::string> spellings(const std::string& text) {
    std::vector<std::string> texts{text, prefix + text};
    if (text.compare(0, prefix.size(), prefix) == 0) {
        const std::string digits = text.substr(prefix.size());
        texts.push_back(prefix + lower(digits));
        texts.push_back(prefix + upper(digits));
        texts.push_back(prefix + "0" + digits);
        texts.push_back(prefix + std::string(40, '0') + digits);
        texts.push_back(text + "0");
    }
    return texts;
}

std::string replaceAll(std::string text, const std::string& marker, const std::string& value) {
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size())) {
        text.replace(at, marker.size(), value);
    }
    return text;
}

std::string substitute(std::string text, const Live& live, HostContext& host) {
    const std::string own = live.context->toString();
    const std::string hex = own.substr(prefix.size());
    text = replaceAll(std::move(text), "@CTX0@", prefix + "0000" + hex);
    text = replaceAll(std::move(text), "@CTX@", own);
    text = replaceAll(std::move(text), "@ctx@", prefix + lower(hex));
    text = replaceAll(std::move(text), "@HEX@", hex);
    text = replaceAll(std::move(text), "@hex@", lower(hex));
    text = replaceAll(std::move(text), "@HOST@", host.toString());
    text = replaceAll(std::move(text), "@SYNC@", std::to_string(live.syncId));
    return replaceAll(std::move(text), "@ASYNC@", std::to_string(live.asyncId));
}

// What resolving `value` must give, read from the documented rules.
struct Expected {
    std::string error;  // empty when resolution succeeds
    std::string contextText;
    std::shared_ptr<JsCallingContext> issuer;
    unsigned id = 0;
};

// Messages show a NUL of the host's text as \u0000, so that what() keeps the rest.
std::string shownNul(const std::string& text) {
    std::string shown;
    for (char c : text) shown += c == '\0' ? std::string("\\u0000") : std::string(1, c);
    return shown;
}

bool readId(const json& value, unsigned& id) {
    if (value.is_number_unsigned()) {
        id = static_cast<unsigned>(value.get<std::uint64_t>());
        return true;
    }
    if (value.is_number_integer()) {
        id = static_cast<unsigned>(value.get<std::int64_t>());
        return true;
    }
    if (!value.is_number_float()) return false;
    const double number = std::trunc(value.get<double>());
    if (!(number > -9223372036854775808.0 && number < 9223372036854775808.0)) return false;
    id = static_cast<unsigned>(static_cast<std::int64_t>(number));
    return true;
}

Expected expect(const json& value, bool withCurrent) {
    Expected expected;
    const bool tagged = value.is_object() && value.contains("$$type") &&
                        value["$$type"].is_string() && value["$$type"] == "function";
    if (!tagged) {
        expected.error = "Object is not a function";
        return expected;
    }
    if (value.contains("context") && value["context"].is_string()) {
        expected.contextText = value["context"].get<std::string>();
        expected.issuer = JsCallingContext::fromString(expected.contextText);
    }
    if (!expected.issuer && !withCurrent) {
        expected.error = "Invalid context id:" + shownNul(expected.contextText);
        return expected;
    }
    if (!value.contains("id") || !readId(value["id"], expected.id)) {
        expected.error = "Missing function id";
    }
    return expected;
}

// Only the expected invalid_argument escapes; anything else ends the run.
template <class Call>
bool resolvedAsExpected(const Expected& expected, Call&& call) {
    try {
        call();
    } catch (const std::invalid_argument& error) {
        require(!expected.error.empty() && expected.error == error.what());
        return false;
    } catch (...) {
        std::abort();
    }
    require(expected.error.empty());
    return true;
}

// A callable of the live context hands its argument back; one from the host's hooks says so.
void checkResolved(bool found, const json& result, const json& argument, const Expected& expected,
                   const Live& live, HostContext& host) {
    if (expected.issuer == live.context) {
        require(!host.asked);
        require(found == (expected.id == live.syncId || expected.id == live.asyncId));
        if (found) require(result == argument);
    } else if (expected.issuer) {
        // Another live context: its own table, which holds nothing here.
        require(!host.asked && !found);
    } else {
        require(host.asked == std::make_pair(expected.contextText, expected.id));
        require(found && result == "host");
    }
}

void resolve(const json& value, const Live& live, HostContext& host, bool withCurrent) {
    const Expected expected = expect(value, withCurrent);

    host.asked.reset();
    json result;
    bool found = false;
    if (resolvedAsExpected(expected, [&] {
            auto fn = JsCallingContext::getFunction(value);
            found = static_cast<bool>(fn);
            if (found) result = fn(value);
        })) {
        checkResolved(found, result, value, expected, live, host);
    }

    host.asked.reset();
    found = false;
    if (resolvedAsExpected(expected, [&] {
            auto fn = JsCallingContext::getSubscriptionFunction(value);
            found = static_cast<bool>(fn);
            if (found) result = fn(value).get();
        })) {
        checkResolved(found, result, value, expected, live, host);
    }
}

// Last, as it changes the live context's table.
void remove(const json& value, const Live& live, HostContext& host, bool withCurrent) {
    const Expected expected = expect(value, withCurrent);
    host.asked.reset();
    if (resolvedAsExpected(expected, [&] { JsCallingContext::removeFunction(value); })) {
        if (expected.issuer) {
            require(!host.asked);
        } else {
            require(host.asked == std::make_pair(expected.contextText, expected.id));
        }
        if (expected.issuer == live.context) require(!JsCallingContext::getFunction(value));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto host = std::make_shared<HostContext>();
    try {
        Live live{std::make_shared<JsCallingContext>(), 0, 0};
        live.syncId =
            live.context->addFunction([](const json& args) { return args; })["id"].get<unsigned>();
        live.asyncId =
            live.context->addFunction([](const json& args) { return Subscription(args); })["id"]
                .get<unsigned>();
        const std::vector<std::shared_ptr<JsCallingContext>> all{live.context, host};
        for (const auto& context : all) {
            for (const std::string& text : spellings(context->toString())) checkText(text, all);
        }

        const std::string raw(reinterpret_cast<const char*>(data), size);
        const std::string text = substitute(raw, live, *host);
        for (const std::string& spelling : spellings(raw)) checkText(spelling, all);
        for (const std::string& spelling : spellings(text)) checkText(spelling, all);

        const json value = json::parse(text, nullptr, false);
        if (value.is_discarded()) return 0;
        if (value.is_object() && value.contains("context") && value["context"].is_string()) {
            for (const std::string& spelling : spellings(value["context"].get<std::string>())) {
                checkText(spelling, all);
            }
        }

        require(!JsCallingContext::current());
        resolve(value, live, *host, false);
        JsCallingContext::pushCurrent(host);
        resolve(value, live, *host, true);
        remove(value, live, *host, true);
        require(JsCallingContext::popCurrent() == host);
        remove(value, live, *host, false);
    } catch (...) {
        std::abort();
    }
    return 0;
}
