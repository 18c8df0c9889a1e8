#include <algorithm>
#include <cctype>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "lumo/util.hpp"

namespace lumo {

namespace {

// The C functions take the byte as an unsigned value; a negative char would be undefined.
char lowerByte(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
char upperByte(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

std::string mapped(const std::string& text, char (*map)(char)) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), map);
    return result;
}

char* mappedInPlace(char* text, char (*map)(char)) {
    for (char* c = text; *c != '\0'; ++c) *c = map(*c);
    return text;
}

// The scan resumes inside each replacement, one character after its start. It finds nothing
// there but text of the original when no match can begin in to[1..]: none lies within it
// (excluded before) and none spans its end, that is no non-empty suffix of to[1..] is a proper
// prefix of `from`. KMP over to[1..] gives the longest such suffix.
bool rescanFindsOnlyOriginalMatches(const std::string& from, const std::string& to) {
    if (to.size() <= 1) return true;
    std::vector<std::size_t> border(from.size(), 0);
    for (std::size_t i = 1, k = 0; i < from.size(); ++i) {
        while (k > 0 && from[i] != from[k]) k = border[k - 1];
        if (from[i] == from[k]) ++k;
        border[i] = k;
    }
    std::size_t matched = 0;
    for (std::size_t i = 1; i < to.size(); ++i) {
        while (matched > 0 && (matched == from.size() || to[i] != from[matched])) {
            matched = border[matched - 1];
        }
        if (to[i] == from[matched]) ++matched;
    }
    return matched == 0;
}

// Equal to the scan that resumes at p + 1 whenever rescanFindsOnlyOriginalMatches holds: the
// next match is the next one of the original from p + from.size() on, or, with an empty `to`,
// from one character later, since the resume position then lies one past the removed text.
void replaceInOnePass(std::string& text, const std::string& from, const std::string& to) {
    auto found = text.find(from);
    if (found == std::string::npos) return;
    const std::size_t skip = from.size() + (to.empty() ? 1 : 0);
    std::string result;
    result.reserve(text.size());
    std::size_t copied = 0;
    for (; found != std::string::npos; found = text.find(from, found + skip)) {
        result.append(text, copied, found - copied).append(to);
        copied = found + from.size();
    }
    result.append(text, copied, std::string::npos);
    text.swap(result);
}

}  // namespace

void split(const std::string& text, const std::string& delimiter,
           std::vector<std::string>& fields) {
    std::string::size_type start = 0;
    for (auto found = text.find(delimiter, start); found != std::string::npos;
         found = text.find(delimiter, start)) {
        fields.push_back(text.substr(start, found - start));
        start = found + 1;
    }
    // With an empty delimiter `start` has passed the end here, and substr throws out_of_range.
    fields.push_back(text.substr(start));
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> fields;
    split(text, delimiter, fields);
    return fields;
}

std::vector<std::string> split(const std::string& text, char delimiter) {
    return split(text, std::string(1, delimiter));
}

std::string& trim(std::string& text, const std::string& characters) {
    if (text.empty() || characters.empty()) return text;
    text.erase(0, text.find_first_not_of(characters));
    if (!text.empty()) text.erase(text.find_last_not_of(characters) + 1);
    return text;
}

std::string toLower(const std::string& text) {
    return mapped(text, lowerByte);
}
char* toLower(char* text) {
    return mappedInPlace(text, lowerByte);
}
std::string toUpper(const std::string& text) {
    return mapped(text, upperByte);
}
char* toUpper(char* text) {
    return mappedInPlace(text, upperByte);
}

std::string replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from == to) return text;
    // The scan resumes at p + 1, inside the replacement: these inputs would be rescanned forever.
    if (from.empty()) {
        throw std::invalid_argument("replaceAll: replacing '' by '" + to +
                                    "' would never end: the searched text is empty");
    }
    if (to.find(from, 1) != std::string::npos && text.find(from) != std::string::npos) {
        throw std::invalid_argument("replaceAll: replacing '" + from + "' by '" + to +
                                    "' would never end: the replacement contains the searched "
                                    "text");
    }
    if (rescanFindsOnlyOriginalMatches(from, to)) {
        replaceInOnePass(text, from, to);
        return text;
    }
    for (auto found = text.find(from); found != std::string::npos;
         found = text.find(from, found + 1)) {
        text.replace(found, from.size(), to);
    }
    return text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    if (prefix.empty()) return true;
    if (text.empty()) return false;
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    if (suffix.empty()) return true;
    if (text.empty()) return false;
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool equalIgnoreCase(const std::string& first, const std::string& second) {
    if (first.size() > second.size()) return false;
    return std::equal(first.begin(), first.end(), second.begin(), compareChar);
}

bool compareChar(char first, char second) {
    return first == second || upperByte(first) == upperByte(second);
}

}  // namespace lumo
