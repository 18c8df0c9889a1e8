#include <algorithm>
#include <optional>
#include <regex>
#include <utility>

#include "lumo/util.hpp"
#include "platform/environment_variable.hpp"

namespace lumo {

const std::string standardVariablePattern{R"(\$\{(\w+)\})"};

namespace {

// Limits that only a substitution that never ends reaches: a chain of values each made from
// text of the one before (a lookup that keeps inventing new names, or values that keep
// combining into new references), and insertions at empty matches, which remove nothing.
constexpr std::size_t maxNesting = 1000;
constexpr std::size_t maxEmptyMatches = 1000;

// Where a replacement comes from: the node it goes under, and its generation, one more than
// the latest generation of the text it replaces (or, for an empty match, of its neighbours).
struct Origin {
    std::size_t parent;
    std::size_t generation;
};

// Records where each part of the current result came from. The nodes form a tree: the
// original text is the root, and every replacement adds a child, named by its variable, under
// the lowest common ancestor of what the match covered; a match below a node of its own name
// is a value that refers to itself. The generations bound everything else: every replacement
// removes text of some generation and adds only text of a later one, so with a bounded
// generation the substitution must end.
class ExpansionTree {
public:
    explicit ExpansionTree(std::size_t textLength) : nodes(1, Node{root, {}, 0, 0}) {
        if (textLength > 0) segments.push_back({textLength, root});
    }

    Origin originOf(std::size_t position, std::size_t length) const {
        std::size_t parent = root;
        std::size_t generation = 0;
        bool first = true;
        std::size_t begin = 0;
        for (const auto& segment : segments) {
            const std::size_t end = begin + segment.length;
            // An empty match covers nothing; it is taken to come from the text beside it.
            const bool touched = length > 0 ? begin < position + length && end > position
                                            : begin <= position && end >= position;
            if (touched) {
                parent = first ? segment.node : commonAncestor(parent, segment.node);
                generation = std::max(generation, nodes[segment.node].generation);
                first = false;
            }
            if (begin >= position + length) break;
            begin = end;
        }
        return {parent, generation + 1};
    }

    // Builds the tree of a substitution so far made in one pass, piece by piece from the front:
    // text of the original, and values, each a child of the root.
    void appendOriginal(std::size_t length) {
        if (length > 0) segments.push_back({length, root});
    }
    void appendValue(std::string name, std::size_t length) {
        if (length == 0) return;
        nodes.push_back({root, std::move(name), 1, 1});
        segments.push_back({length, nodes.size() - 1});
    }

    bool hasOnPath(std::size_t node, const std::string& name) const {
        for (; node != root; node = nodes[node].parent) {
            if (nodes[node].name == name) return true;
        }
        return false;
    }

    void replace(std::size_t position, std::size_t length, const Origin& origin, std::string name,
                 std::size_t valueLength) {
        const std::size_t first = splitAt(position);
        const std::size_t last = splitAt(position + length);
        auto at = segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(first),
                                 segments.begin() + static_cast<std::ptrdiff_t>(last));
        if (valueLength > 0) {
            nodes.push_back({origin.parent, std::move(name), nodes[origin.parent].depth + 1,
                             origin.generation});
            segments.insert(at, {valueLength, nodes.size() - 1});
        }
    }

private:
    static constexpr std::size_t root = 0;

    struct Node {
        std::size_t parent;
        std::string name;
        std::size_t depth;
        std::size_t generation;
    };

    struct Segment {
        std::size_t length;
        std::size_t node;
    };

    std::size_t commonAncestor(std::size_t a, std::size_t b) const {
        while (nodes[a].depth > nodes[b].depth) a = nodes[a].parent;
        while (nodes[b].depth > nodes[a].depth) b = nodes[b].parent;
        while (a != b) {
            a = nodes[a].parent;
            b = nodes[b].parent;
        }
        return a;
    }

    // Index of the segment starting at `position`, splitting the one that spans it.
    std::size_t splitAt(std::size_t position) {
        std::size_t begin = 0;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (begin == position) return i;
            const std::size_t end = begin + segments[i].length;
            if (position < end) {
                const Segment tail{end - position, segments[i].node};
                segments[i].length = position - begin;
                segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
                return i + 1;
            }
            begin = end;
        }
        return segments.size();
    }

    std::vector<Node> nodes;
    std::vector<Segment> segments;
};

std::string neverEnds(const std::string& reason) {
    return "replaceWithEnv: " + reason + ", the substitution would never end";
}

struct Reference {
    std::size_t position;
    std::size_t length;
    // Empty when the pattern has no group 1 or the group did not take part.
    std::string name;
};

// Finds the leftmost match of the pattern. libstdc++'s regex recurses once per character it
// matches, so a long name in outside text would overflow the stack; the standard pattern is
// therefore scanned by hand, with the same result.
class ReferenceFinder {
public:
    explicit ReferenceFinder(const std::string& pattern)
        : usesStandardPattern(pattern == standardVariablePattern) {
        if (!usesStandardPattern) expression.assign(pattern, std::regex::ECMAScript);
    }

    std::optional<Reference> find(const std::string& text) const {
        return usesStandardPattern ? findStandard(text) : findRegex(text);
    }

    bool standard() const { return usesStandardPattern; }

    // \w of the ECMAScript grammar in the classic locale.
    static bool isWord(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    }

    static std::optional<Reference> findStandard(const std::string& text, std::size_t from = 0) {
        for (auto start = text.find("${", from); start != std::string::npos;
             start = text.find("${", start + 1)) {
            const std::size_t nameStart = start + 2;
            std::size_t nameEnd = nameStart;
            while (nameEnd < text.size() && isWord(text[nameEnd])) ++nameEnd;
            if (nameEnd > nameStart && nameEnd < text.size() && text[nameEnd] == '}') {
                return Reference{start, nameEnd + 1 - start,
                                 text.substr(nameStart, nameEnd - nameStart)};
            }
        }
        return std::nullopt;
    }

private:
    std::optional<Reference> findRegex(const std::string& text) const {
        std::smatch match;
        if (!std::regex_search(text, match, expression)) return std::nullopt;
        return Reference{static_cast<std::size_t>(match.position(0)),
                         static_cast<std::size_t>(match.length(0)), match[1].str()};
    }

    bool usesStandardPattern;
    std::regex expression;
};

// The standard pattern's substitution in one pass from the front, as long as no value can form
// a new reference with the text around it: then the search from the start after each
// replacement finds the next reference of the original, and nothing else. A reference needs a
// "$", a "{", a "}", and word characters between; a value without any of the three can only
// be the word characters of one that begins before it, "${" and word characters, or, when it
// is empty, join a "$" before it with a "{" after it.
struct OnePass {
    std::string result;
    ExpansionTree tree{0};
    // Where the pass stopped: the reference, at its place in `result`, and its looked-up value.
    std::optional<Reference> reference;
    std::string value;
};

OnePass substituteInOnePass(const std::string& text,
                            const std::function<std::string(const char*)>& lookup) {
    OnePass pass;
    std::string& out = pass.result;
    out.reserve(text.size());
    // Word characters at the end of `out`, so that each piece is looked at once.
    std::size_t trailingWord = 0;
    const auto append = [&](const char* piece, std::size_t length) {
        std::size_t word = 0;
        while (word < length && ReferenceFinder::isWord(piece[length - 1 - word])) ++word;
        trailingWord = word == length ? trailingWord + length : word;
        out.append(piece, length);
    };
    const auto mayFormReference = [&](const std::string& value) {
        if (value.find_first_of("${}") != std::string::npos) return true;
        for (char c : value) {
            if (!ReferenceFinder::isWord(c)) return false;
        }
        const std::size_t before = out.size() - trailingWord;
        const bool openReference = before >= 2 && out[before - 2] == '$' && out[before - 1] == '{';
        return openReference || (value.empty() && !out.empty() && out.back() == '$');
    };

    std::size_t copied = 0;
    for (auto reference = ReferenceFinder::findStandard(text); reference;
         reference = ReferenceFinder::findStandard(text, copied)) {
        const std::size_t at = reference->position;
        append(text.data() + copied, at - copied);
        pass.tree.appendOriginal(at - copied);
        std::string value = lookup(reference->name.c_str());
        if (mayFormReference(value)) {
            // The rest, this reference included, is left to the search from the start.
            reference->position = out.size();
            out.append(text, at, std::string::npos);
            pass.tree.appendOriginal(text.size() - at);
            pass.reference = std::move(reference);
            pass.value = std::move(value);
            return pass;
        }
        copied = at + reference->length;
        append(value.data(), value.size());
        pass.tree.appendValue(std::move(reference->name), value.size());
    }
    out.append(text, copied, std::string::npos);
    return pass;
}

}  // namespace

std::string replaceWithEnv(const std::string& text, std::function<std::string(const char*)> lookup,
                           const std::string& pattern) {
    const ReferenceFinder finder(pattern);
    std::string result;
    ExpansionTree tree(0);
    std::optional<Reference> reference;
    // The value of `reference` when the one pass looked it up already.
    std::optional<std::string> lookedUp;
    if (finder.standard()) {
        OnePass pass = substituteInOnePass(text, lookup);
        if (!pass.reference) return std::move(pass.result);
        result = std::move(pass.result);
        tree = std::move(pass.tree);
        reference = std::move(pass.reference);
        lookedUp = std::move(pass.value);
    } else {
        result = text;
        tree = ExpansionTree(result.size());
        reference = finder.find(result);
    }
    std::size_t emptyMatches = 0;

    for (; reference; reference = finder.find(result)) {
        const std::size_t position = reference->position;
        const std::size_t length = reference->length;
        std::string name = std::move(reference->name);

        const Origin origin = tree.originOf(position, length);
        // Only a match made of a value's own text shows that the value refers to itself.
        if (length > 0 && tree.hasOnPath(origin.parent, name)) {
            throw std::invalid_argument("replaceWithEnv: variable '" + name + "' refers to itself");
        }
        if (origin.generation > maxNesting) {
            throw std::invalid_argument(
                neverEnds("values nested deeper than " + std::to_string(maxNesting) + " levels"));
        }
        if (length == 0 && ++emptyMatches > maxEmptyMatches) {
            throw std::invalid_argument(
                neverEnds("more than " + std::to_string(maxEmptyMatches) + " empty matches"));
        }

        const std::string value = lookedUp ? std::move(*lookedUp) : lookup(name.c_str());
        lookedUp.reset();
        if (result.compare(position, length, value) == 0) {
            throw std::invalid_argument(neverEnds("replacing '" + value + "' by '" + value +
                                                  "' leaves the text unchanged"));
        }
        tree.replace(position, length, origin, std::move(name), value.size());
        result.replace(position, length, value);
    }
    return result;
}

std::string replaceWithEnv(const std::string& text, const std::string& pattern) {
    return replaceWithEnv(
        text, [](const char* name) { return detail::platform::environmentVariable(name); },
        pattern);
}

}  // namespace lumo
