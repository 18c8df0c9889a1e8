/*
 * Holds the registry of modules and routes requests to their functions. A request names a module
 * and a function and may carry arguments; it arrives as json or as text, is checked for depth and
 * for its two required strings, and is then passed to the module found. Lookups for calls throw
 * when a module is missing, while the registration side creates it. The registry has no lock of
 * its own here, so callers must keep changes to it apart from other use.
 */
#include <mutex>
#include <utility>

#include "bridge/find_by_name.hpp"
#include "bridge/owned_arguments.hpp"
#include "bridge/request_depth.hpp"
#include "lumo/bridge.hpp"

namespace lumo {

std::shared_ptr<JsModuleManager> JsModuleManager::TheJsModuleManager;

JsModuleManager::JsModuleManager() = default;
JsModuleManager::JsModuleManager(const JsModuleManager& other) = default;
JsModuleManager::JsModuleManager(JsModuleManager&& other) noexcept
    : modules(std::exchange(other.modules, {})) {}
JsModuleManager& JsModuleManager::operator=(const JsModuleManager& other) = default;
JsModuleManager& JsModuleManager::operator=(JsModuleManager&& other) noexcept {
    if (this != &other) modules = std::exchange(other.modules, {});
    return *this;
}
JsModuleManager::~JsModuleManager() = default;

// Simultaneous first calls build a single manager, because call_once makes the others wait for the
// one creating it.
std::shared_ptr<JsModuleManager> JsModuleManager::getJsModuleManager() {
    static std::once_flag created;
    std::call_once(created, [] { TheJsModuleManager.reset(new JsModuleManager()); });
    return TheJsModuleManager;
}

// An existing module is returned unchanged, so repeated calls add to the same one. A new module
// receives a plain pointer back to this manager for its chained calls.
std::shared_ptr<JsModule> JsModuleManager::createModule(const std::string& name) {
    auto entry = modules.find(name);
    if (entry != modules.end()) return entry->second;
    auto module = std::make_shared<JsModule>(name, this);
    modules.emplace(name, module);
    return module;
}

// Registers an empty module when the name is unknown; hasModule() asks without that effect.
std::shared_ptr<JsModule> JsModuleManager::getModule(const std::string& name) {
    return createModule(name);
}

bool JsModuleManager::hasModule(const std::string& name) {
    return modules.count(name) != 0;
}

// Only the registry's share is dropped; a module still held elsewhere lives on.
bool JsModuleManager::removeModule(const std::string& name) {
    return modules.erase(name) != 0;
}

// Goes by the module's name and not by identity: whatever is registered under that name is
// removed. A null pointer gives false.
bool JsModuleManager::removeModule(std::shared_ptr<JsModule> module) {
    return module && removeModule(module->getModuleName());
}

std::vector<std::string> JsModuleManager::getRegisteredModuleNames() const {
    std::vector<std::string> names;
    names.reserve(modules.size());
    for (const auto& entry : modules) names.push_back(entry.first);
    return names;
}

std::size_t JsModuleManager::getRegisteredModuleCount() const {
    return modules.size();
}

// This is the live registry, not a copy, so changes through the reference affect the next lookup.
JsModuleManager::ModuleMap& JsModuleManager::getRegisteredModules() {
    return modules;
}

namespace {

// The reference points into the request, which must stay alive and keep this member while it is
// used. A request that is no object, a missing field and a field of another type all end in the
// same exception.
const std::string& requireStringField(const json& request, const char* field) {
    if (request.is_object()) {
        auto member = request.find(field);
        if (member != request.end() && member->is_string()) {
            return member->get_ref<const std::string&>();
        }
    }
    throw JsonFieldNotFoundException(field);
}

// The request outlives the call, so the function may read its argument in place.
const json& argumentOf(const json& request) {
    // Stands in for absent arguments, so a request without "args" calls the function with json
    // null. Being static, it can be returned by reference.
    static const json none;
    auto member = request.find("args");
    return member != request.end() ? *member : none;
}

// Kept out of line so that building the exception adds no code to the lookup inlined into its
// callers.
[[noreturn, gnu::noinline]] void throwModuleNotFound(const std::string& name) {
    throw ModuleNotFoundException(name);
}

// The registry is writable from outside; an empty pointer there counts as no module.
[[gnu::always_inline]] inline JsModule& moduleNamed(JsModuleManager::ModuleMap& modules,
                                                    const std::string& name) {
    auto entry = detail::findByName(modules, name);
    if (entry == modules.end() || !entry->second) throwModuleNotFound(name);
    return *entry->second;
}

}  // namespace

json JsModuleManager::invoke(const json& request) {
    // Comes before any field is read, so a request nested too deeply fails here whatever it names.
    detail::checkRequestDepth(request);
    const std::string& moduleName = requireStringField(request, "moduleName");
    const std::string& funcName = requireStringField(request, "funcName");
    return invoke(moduleName, funcName, argumentOf(request));
}

// The parsed request is ours: its arguments move on to a function that takes them by value.
// The parse has checked the depth already.
json JsModuleManager::invoke(const std::string& request) {
    // Must stay in scope until the call is done, since both names below are references into it.
    json parsed = parseRequest(request);
    const std::string& moduleName = requireStringField(parsed, "moduleName");
    const std::string& funcName = requireStringField(parsed, "funcName");
    json args;
    auto member = parsed.find("args");
    // Only this member is emptied; the two names are other members of the object and stay
    // readable.
    if (member != parsed.end()) args = std::move(*member);
    return detail::invokeOwned(*findModule(moduleName), funcName, std::move(args));
}

json JsModuleManager::invoke(const std::string& moduleName, const std::string& funcName,
                             const json& args) {
    // As the module's invoke, with its common case here: one frame for both lookups.
    JsModule& module = moduleNamed(modules, moduleName);
    const auto& functions = module.getFunctions();
    auto entry = detail::findByName(functions, funcName);
    if (entry != functions.end()) return entry->second(args);
    // Reached when no synchronous function has the name. The module then tries its subscription
    // functions and throws if there is none either.
    return module.invoke(funcName, args);
}

json JsModuleManager::invoke(const std::string& moduleName, const std::string& funcName,
                             const std::string& args) {
    // The module is looked up before the arguments are parsed, so an unknown module is reported
    // even when the text is malformed.
    return findModule(moduleName)->invoke(funcName, args);
}

// Reads the request like the json form of invoke(). A bad request or an unknown name throws from
// this call and does not become a failed subscription.
lumo::subscription<json> JsModuleManager::subscription(const json& request) {
    detail::checkRequestDepth(request);
    const std::string& moduleName = requireStringField(request, "moduleName");
    const std::string& funcName = requireStringField(request, "funcName");
    return subscription(moduleName, funcName, argumentOf(request));
}

lumo::subscription<json> JsModuleManager::subscription(const std::string& moduleName,
                                                       const std::string& funcName,
                                                       const json& args) {
    return findModule(moduleName)->subscription(funcName, args);
}

// Returns the registry's own pointer without taking a share. A caller that may see the entry
// removed while using the module has to copy the pointer first.
const std::shared_ptr<JsModule>& JsModuleManager::findModule(const std::string& name) {
    auto entry = detail::findByName(modules, name);
    if (entry == modules.end() || !entry->second) throwModuleNotFound(name);
    return entry->second;
}

}  // namespace lumo
