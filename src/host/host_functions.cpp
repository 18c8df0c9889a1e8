/*
 * Tells apart the function objects inside JSON values by their "context" text, makes random text,
 * and keeps a table of running calls that can be cancelled. A value is walked for function
 * objects; each is matched to its issuer and the host's are reported by id, while an unknown
 * context throws. The call table changes under its lock but cancels outside it. After cancelAll()
 * it takes no more entries.
 */
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>

#include "lumo/context.hpp"
#include "lumo/host.hpp"

namespace lumo {

HostFunctionTexts::HostFunctionTexts(std::string native, std::string host)
    : nativeText(std::move(native)), hostText(std::move(host)) {}

bool HostFunctionTexts::isFunctionObject(const json& value) {
    if (!value.is_object()) return false;
    const auto tag = value.find("$$type");
    return tag != value.end() && tag->is_string() &&
           tag->get_ref<const std::string&>() == JsCallingContext::FunctionTypeStr;
}

void HostFunctionTexts::refuse(const std::string& contextText) {
    throw std::invalid_argument(
        "lumo: refused a function object that this JavaScript environment did not issue "
        "(context '" +
        contextText + "')");
}

HostFunctionTexts::Issuer HostFunctionTexts::issuerOf(const json& functionObject) const {
    const auto context = functionObject.find("context");
    if (context == functionObject.end() || !context->is_string())
        refuse(context == functionObject.end() ? std::string() : context->dump());
    const auto& text = context->get_ref<const std::string&>();
    // An empty text of our own matches nothing, so an object with an empty context is refused.
    // When both texts are equal, native wins.
    if (!nativeText.empty() && text == nativeText) return Issuer::native;
    if (!hostText.empty() && text == hostText) return Issuer::host;
    refuse(text);
}

void HostFunctionTexts::forEachFunction(const json& value,
                                        const std::function<void(unsigned)>& onHost) const {
    if (isFunctionObject(value)) {
        if (issuerOf(value) == Issuer::native) return;
        const auto id = value.find("id");
        // Checked before narrowing: a negative, fractional or too large id is refused instead of
        // wrapping to the id of another function.
        if (id == value.end() || !id->is_number_unsigned() ||
            id->get<std::uint64_t>() > std::numeric_limits<unsigned>::max())
            throw std::invalid_argument("Invalid function id in a function object of the host");
        onHost(id->get<unsigned>());
        return;
    }
    // Nesting is bounded by the request depth limit the host read the value with.
    if (value.is_object() || value.is_array())
        for (const json& member : value) forEachFunction(member, onHost);
}

std::string unguessableHostText(const std::string& prefix) {
    std::random_device source;
    std::ostringstream text;
    text << prefix << std::hex << std::setfill('0');
    // The width lasts for one insertion only, hex and fill persist. A draw of 0x1f adds
    // "0000001f", so four 32-bit draws add 32 digits.
    for (int i = 0; i < 4; ++i) text << std::setw(8) << source();
    return text.str();
}

std::uint64_t CallsInFlight::add(lumo::subscription<json> sub) {
    std::lock_guard<std::mutex> lock(mutex);
    // Keys start at 1, so 0 tells the caller that the call was not stored.
    if (ended) return 0;
    const std::uint64_t key = ++next;
    calls.emplace(key, std::move(sub));
    return key;
}

void CallsInFlight::remove(std::uint64_t key) {
    // Declared before the lock so that it is destroyed after the unlock: letting the subscription
    // go cannot run code under the mutex.
    lumo::subscription<json> removed;
    std::lock_guard<std::mutex> lock(mutex);
    const auto entry = calls.find(key);
    if (entry == calls.end()) return;
    removed = std::move(entry->second);
    calls.erase(entry);
}

void CallsInFlight::cancel(std::uint64_t key) {
    lumo::subscription<json> call;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto entry = calls.find(key);
        if (entry == calls.end()) return;
        call = entry->second;
    }
    // Outside the lock, because a callback that reaches remove() from here would block on the
    // mutex. The entry stays until remove() takes it.
    call.cancel(true);
}

void CallsInFlight::cancelAll() {
    std::unordered_map<std::uint64_t, lumo::subscription<json>> cancelled;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ended) return;
        // Set under the same lock as the swap, so a concurrent add() either lands in the swapped
        // map or gets 0.
        ended = true;
        cancelled.swap(calls);
    }
    for (auto& call : cancelled) call.second.cancel(true);
}

std::size_t CallsInFlight::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
}

}  // namespace lumo
