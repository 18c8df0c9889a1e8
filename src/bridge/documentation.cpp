/*
 * Stores the documentation of a container's functions and answers the built-in help from it.
 * Registering help adds both the callable and its own entry, so help documents itself. A call to
 * help checks its argument count, then passes its one string to the lookup, which returns a single
 * entry or an array of them.
 */
#include "bridge/help_function.hpp"
#include "lumo/bridge.hpp"

namespace lumo {

namespace detail {

const char* const HelpFunction::description =
    "Returns JSON object in form {signature: '...', description: '...'} that contains "
    "information about the module function with the given 'name'.\n"
    "If there is no function with the given name in the module, returns an array of all "
    "documented functions whose name contains strign argument.\n"
    "If argument 'name' is empty, returns an array of such objects for all module's documented "
    "functions.";

json HelpFunction::operator()(const json& args) const {
    JSON::__implementation::check_function_args_size(args.size(), 1);
    return container->getDocumentation(args.at(0).get<std::string>());
}

}  // namespace detail

void JsFunctionContainer::addHelp() {
    addFunction(detail::HelpFunction::name, detail::HelpFunction{this});
    addFunctionDoc(detail::HelpFunction::name, detail::HelpFunction::signature,
                   detail::HelpFunction::description);
}

JsFunctionContainer& JsFunctionContainer::addFunctionDoc(const std::string& name,
                                                         const std::string& signature,
                                                         const std::string& description) {
    std::string text = description;
    // Turns a backslash followed by the letter n into a real newline. For a, backslash, n, b the
    // match is at 1, two characters become one, and the search resumes at 2, behind the new
    // newline.
    for (auto at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1)) {
        text.replace(at, 2, "\n");
    }
    return addFunctionDoc(name, json{{"signature", signature}, {"description", text}});
}

// A second entry for the same name replaces the first.
JsFunctionContainer& JsFunctionContainer::addFunctionDoc(const std::string& name, json entry) {
    documentation[name] = std::move(entry);
    return *this;
}

// An exact name wins over partial matches: with "add" and "addAll" stored, "add" returns one
// object, "ad" an array of two, and "xyz" an empty array. The empty name skips the exact lookup
// and, being found in every string, lists everything.
json JsFunctionContainer::getDocumentation(const std::string& name) const {
    if (!name.empty()) {
        auto entry = documentation.find(name);
        if (entry != documentation.end()) return entry->second;
    }
    json found = json::array();
    for (const auto& [entryName, entry] : documentation) {
        if (entryName.find(name) != std::string::npos) found.push_back(entry);
    }
    return found;
}

}  // namespace lumo
