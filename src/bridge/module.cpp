/*
 * Adds to a function container what makes it a module: named variables, chainable registration and
 * a message file name. The registration calls store their item in this object first and then
 * return a shared pointer, looked up by name in the owning manager, so that calls can be chained.
 * The manager is held as a plain pointer and must outlive the modules that use it.
 */
#include <utility>

#include "lumo/bridge.hpp"
#include "lumo/util.hpp"

namespace lumo {

JsModule::JsModule() : JsModule("unnamed") {}
JsModule::JsModule(const std::string& name) : JsModule(name, nullptr) {}
// A null owner is allowed: functions and variables are still stored, but the registration calls
// then return an empty pointer.
JsModule::JsModule(const std::string& name, JsModuleManager* owner)
    : JsFunctionContainer(name), manager(owner) {}

JsModule::JsModule(const JsModule& other) = default;
// The base constructor moves only the container part of the source, so its manager and variables
// can still be read afterwards. The source keeps its manager pointer.
JsModule::JsModule(JsModule&& other) noexcept
    : JsFunctionContainer(std::move(other)),
      manager(other.manager),
      variables(std::exchange(other.variables, {})) {}
JsModule& JsModule::operator=(const JsModule& other) = default;
JsModule& JsModule::operator=(JsModule&& other) noexcept {
    if (this != &other) {
        // Takes the functions, documentation and id, and points help at this object; the module's
        // own members follow separately.
        JsFunctionContainer::operator=(std::move(other));
        manager = other.manager;
        variables = std::exchange(other.variables, {});
    }
    return *this;
}
JsModule::~JsModule() = default;

std::string JsModule::getModuleName() const {
    return getContainerId();
}

const std::unordered_map<std::string, json>& JsModule::getVariables() const {
    return variables;
}

std::shared_ptr<JsModule> JsModule::addJsonGlobalFunction(const std::string& name,
                                                          json (*function)(const json&)) {
    return addJsonWrappedFunction(name, tofunc(function));
}

std::shared_ptr<JsModule> JsModule::addJsonGlobalFunction(const std::string& name,
                                                          void (*function)(const json&)) {
    return addJsonWrappedFunction(name, tofunc(function));
}

std::shared_ptr<JsModule> JsModule::addJsonWrappedFunction(const std::string& name,
                                                           Function function) {
    addFunction(name, std::move(function));
    return shared_ptr_this();
}

std::shared_ptr<JsModule> JsModule::addJsonWrappedFunction(const std::string& name,
                                                           SubscriptionFunction function) {
    addFunction(name, std::move(function));
    return shared_ptr_this();
}

// A variable already stored under the name is overwritten.
std::shared_ptr<JsModule> JsModule::addJsonGlobalVariable(const std::string& name, json value) {
    variables[name] = std::move(value);
    return shared_ptr_this();
}

std::shared_ptr<JsModule> JsModule::addFunctionDocumentation(const std::string& name,
                                                             const std::string& signature,
                                                             const std::string& description) {
    addFunctionDoc(name, signature, description);
    return shared_ptr_this();
}

std::shared_ptr<JsModule> JsModule::addFunctionDocumentation(const std::string& name, json entry) {
    addFunctionDoc(name, std::move(entry));
    return shared_ptr_this();
}

// Each character that lowercasing changes gets an underscore in front, the first one included:
// "myMod" gives msg_wdn_my_mod.txt and "Main" gives msg_wdn__main.txt. A name without such
// characters is used as it is.
std::string JsModule::getMessageFileName() const {
    const std::string name = getModuleName();
    const std::string lower = toLower(name);
    std::string stem;
    if (lower == name) {
        stem = name;
    } else {
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (lower[i] != name[i]) stem += '_';
            stem += lower[i];
        }
    }
    return "msg_wdn_" + stem + ".txt";
}

// Not shared_from_this: the chain continues on whatever module the manager holds under this
// name, which is this module as long as it stays registered.
std::shared_ptr<JsModule> JsModule::shared_ptr_this() {
    // Without a manager there is nothing to look the name up in; a chain must not be continued on
    // the empty result.
    if (!manager) return {};
    // If this module has been removed from the manager, the lookup creates a new one of the same
    // name, and the rest of the chain lands there and not here.
    return manager->createModule(getModuleName());
}

}  // namespace lumo
