// The string helpers on arbitrary bytes: every call ends, throws only what it documents, and a
// UTF-8 decode that succeeds encodes back to the same bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "lumo/util.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// Short values only: values that double at every level would otherwise grow without bound.
std::map<std::string, std::string> variables(FuzzedDataProvider& input) {
    std::map<std::string, std::string> table;
    const int count = input.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < count; ++i) {
        auto name = input.ConsumeRandomLengthString(8);
        table[name] = input.ConsumeRandomLengthString(16);
    }
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto table = variables(input);
    auto first = input.ConsumeRandomLengthString(64);
    auto second = input.ConsumeRandomLengthString(64);
    const auto text = input.ConsumeRemainingBytesAsString();

    if (!first.empty()) {
        auto fields = lumo::split(text, first);
        require(!fields.empty());
        for (const auto& field : fields) require(field.size() <= text.size());
    }
    (void)lumo::split(text, first.empty() ? ',' : first[0]);

    auto trimmed = text;
    lumo::trim(trimmed, first);
    require(trimmed.size() <= text.size());

    auto replaced = text;
    try {
        (void)lumo::replaceAll(replaced, first, second);
    } catch (const std::invalid_argument&) {
        require(replaced == text);  // refused inputs stay unchanged
    }

    try {
        (void)lumo::replaceWithEnv(text, [&](const char* name) {
            auto value = table.find(name);
            return value == table.end() ? std::string() : value->second;
        });
    } catch (const std::invalid_argument&) {
    }

    require(lumo::equalIgnoreCase(text, lumo::toUpper(text)));
    require(lumo::equalIgnoreCase(lumo::toLower(text), text));

    try {
        const auto wide = lumo::toWString(text);
        require(lumo::toString(wide) == text);
    } catch (const std::range_error&) {
    }
    return 0;
}
