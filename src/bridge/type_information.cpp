#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumo/typed.hpp"

namespace lumo {

namespace {

// Per module while the module lives.
class TypeTable {
public:
    void record(const std::shared_ptr<JsModule>& module, const std::string& name, json entry) {
        std::lock_guard<std::mutex> lock(mutex);
        Entry& slot = entries[module.get()];
        // A module at the address of one that has ended starts afresh.
        if (slot.module.lock() != module) slot = Entry{module, json::object()};
        slot.functions[name] = std::move(entry);
    }

    json read() {
        std::vector<std::pair<std::shared_ptr<JsModule>, json>> live;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto entry = entries.begin(); entry != entries.end();) {
                auto module = entry->second.module.lock();
                if (!module) {
                    entry = entries.erase(entry);
                    continue;
                }
                live.emplace_back(std::move(module), entry->second.functions);
                ++entry;
            }
        }
        json result = json::object();
        auto& registered = JsModuleManager::getJsModuleManager()->getRegisteredModules();
        for (auto& [module, functions] : live) {
            // Only what the host can still reach.
            const auto found = registered.find(module->getModuleName());
            if (found == registered.end() || found->second != module) continue;
            for (auto& [name, information] : functions.items()) {
                if (module->contains(name)) result[module->getModuleName()][name] = information;
            }
        }
        return result;
    }

private:
    struct Entry {
        std::weak_ptr<JsModule> module;
        json functions;
    };
    std::mutex mutex;
    std::unordered_map<const JsModule*, Entry> entries;
};

// Made on first use, as the module manager is.
TypeTable& typeTable() {
    static TypeTable table;
    return table;
}

}  // namespace

namespace detail {

void recordTypeInformation(const std::shared_ptr<JsModule>& module, const std::string& name,
                           json entry) {
    typeTable().record(module, name, std::move(entry));
}

}  // namespace detail

json typeInformation() {
    return typeTable().read();
}

}  // namespace lumo
