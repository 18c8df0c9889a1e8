#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string_view>

#include "lumo/context.hpp"
#include "process_objects.hpp"

namespace lumo {

namespace {

constexpr std::string_view prefix{"ctxaddr:"};
// Sixteen hexadecimal digits fill 64 bits.
constexpr std::size_t maxSignificantDigits = 16;

const std::regex& contextTextPattern() {
    static const std::regex pattern{"ctxaddr:([a-fA-F0-9]+)", std::regex::ECMAScript};
    return pattern;
}

// A context that was never owned cannot hand out references: that is the caller's error. One
// whose owners are all gone is ending, and names nothing any more.
bool neverOwned(const std::weak_ptr<JsCallingContext>& weak) {
    const std::weak_ptr<JsCallingContext> none;
    return !weak.owner_before(none) && !none.owner_before(weak);
}

}  // namespace

std::string JsCallingContext::toString() {
    // Registered here rather than in the constructor: the shared pointer that takes ownership
    // after the constructor sets up what fromString reads, without the registry lock, and a
    // host may still hold texts of an ended context at this address. Until a context names
    // itself no text of it exists.
    if (!named.load(std::memory_order_acquire)) {
        std::lock_guard lock(detail::registryMutex);
        detail::liveContexts.insert(reinterpret_cast<std::uintptr_t>(this));
        named.store(true, std::memory_order_release);
    }
    char text[prefix.size() + maxSignificantDigits + 1];
    std::snprintf(text, sizeof text, "ctxaddr:%016" PRIXPTR,
                  reinterpret_cast<std::uintptr_t>(this));
    return text;
}

std::shared_ptr<JsCallingContext> JsCallingContext::fromString(const std::string& text) {
    // The standard regex recurses once per character, so a long text from the host would
    // overflow the stack. Leading zeros change neither the match nor the number: match
    // without them, and refuse early what has too many digits either way.
    if (text.compare(0, prefix.size(), prefix) != 0) return nullptr;
    std::size_t first = text.find_first_not_of('0', prefix.size());
    if (first == std::string::npos) return nullptr;  // no digits, or the number 0
    if (text.size() - first > maxSignificantDigits) return nullptr;
    std::string significant = std::string(prefix) + text.substr(first);

    std::smatch match;
    if (!std::regex_match(significant, match, contextTextPattern())) return nullptr;
    const std::uintptr_t address = std::stoull(match[1].str(), nullptr, 16);

    std::lock_guard lock(detail::registryMutex);
    if (detail::liveContexts.count(address) == 0) return nullptr;
    auto* context = reinterpret_cast<JsCallingContext*>(address);
    std::weak_ptr<JsCallingContext> weak = context->weak_from_this();
    if (neverOwned(weak)) throw std::bad_weak_ptr();
    // Made under the lock, so the destructor cannot finish in between.
    return weak.lock();
}

}  // namespace lumo
