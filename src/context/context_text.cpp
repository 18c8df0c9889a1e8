#include <charconv>
#include <cstdint>
#include <string_view>

#include "context/registry.hpp"
#include "lumo/context.hpp"

namespace lumo {

namespace {

constexpr std::string_view prefix{"ctxaddr:"};
// Sixteen hexadecimal digits fill 64 bits.
constexpr std::size_t addressDigits = 16;

// A context that was never owned cannot hand out references: that is the caller's error. One
// whose owners are all gone is ending, and names nothing any more.
bool neverOwned(const std::weak_ptr<JsCallingContext>& weak) {
    const std::weak_ptr<JsCallingContext> none;
    return !weak.owner_before(none) && !none.owner_before(weak);
}

}  // namespace

std::string JsCallingContext::toString() {
    // Registered here rather than in the constructor: the shared pointer that takes ownership
    // after the constructor sets up what fromString reads, without any lock of ours, and a
    // host may still hold texts of an ended context at this address. Until a context names
    // itself no text of it exists.
    if (!enteredRegistry.load(std::memory_order_acquire)) {
        const auto address = reinterpret_cast<std::uintptr_t>(this);
        detail::RegistryWriter writer(address);
        writer.shard.contexts.emplace(address, weak_from_this());
        enteredRegistry.store(true, std::memory_order_release);
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text(prefix.size() + addressDigits, '0');
    prefix.copy(text.data(), prefix.size());
    std::uint64_t address = reinterpret_cast<std::uintptr_t>(this);
    for (std::size_t i = text.size(); address != 0; address >>= 4) text[--i] = digits[address & 15];
    return text;
}

// Accepts exactly the whole-text matches of "ctxaddr:([a-fA-F0-9]+)" whose number is not 0 and
// fits 64 bits, without a regular expression: the standard one allocates, and recurses once per
// character, so a long text from the host would overflow the stack.
std::uintptr_t JsCallingContext::addressOf(const std::string& text) {
    const std::string_view whole = text;
    if (whole.substr(0, prefix.size()) != prefix) return 0;
    const char* const end = whole.data() + whole.size();
    std::uint64_t number = 0;
    // Refuses an empty number, a sign, and numbers past 64 bits, whatever their leading zeros.
    const auto [stop, error] = std::from_chars(whole.data() + prefix.size(), end, number, 16);
    if (error != std::errc() || stop != end) return 0;
    return static_cast<std::uintptr_t>(number);
}

namespace {

// Under a reader of the shard of `address`: the weak reference of the registered context
// there, or null. One taken before any shared pointer owned the context is taken again, into
// `retaken`: lookups only read the registry.
const std::weak_ptr<JsCallingContext>* registered(std::uintptr_t address,
                                                  std::weak_ptr<JsCallingContext>& retaken) {
    const auto& contexts = detail::registryShardOf(address).contexts;
    const auto entry = contexts.find(address);
    if (entry == contexts.end()) return nullptr;
    if (!entry->second.expired()) return &entry->second;
    retaken = reinterpret_cast<JsCallingContext*>(address)->weak_from_this();
    return &retaken;
}

}  // namespace

JsCallingContext* JsCallingContext::ownedAt(std::uintptr_t address) {
    std::weak_ptr<JsCallingContext> retaken;
    const std::weak_ptr<JsCallingContext>* weak = registered(address, retaken);
    if (!weak) return nullptr;
    if (!weak->expired()) return reinterpret_cast<JsCallingContext*>(address);
    if (neverOwned(*weak)) throw std::bad_weak_ptr();
    return nullptr;
}

std::shared_ptr<JsCallingContext> JsCallingContext::fromString(const std::string& text) {
    const std::uintptr_t address = addressOf(text);
    if (address == 0) return nullptr;
    const detail::RegistryReader reader(address);
    std::weak_ptr<JsCallingContext> retaken;
    const std::weak_ptr<JsCallingContext>* weak = registered(address, retaken);
    if (!weak) return nullptr;
    // Made under the reader, so the destructor cannot finish leaving in between.
    if (std::shared_ptr<JsCallingContext> context = weak->lock()) return context;
    if (neverOwned(*weak)) throw std::bad_weak_ptr();
    return nullptr;
}

}  // namespace lumo
