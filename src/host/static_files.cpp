/*
 * Maps a request target to a regular file below a root directory, reads it, and supplies the
 * content type and response headers for it. The target loses its query, is percent-decoded and is
 * split into segments before it touches the file system. The joined path is then resolved through
 * symbolic links and compared with the resolved root. A target that fails any of these steps
 * yields an empty optional, without a reason.
 */
#include "lumo/static_files.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/regular_file.hpp"

namespace lumo {

namespace {

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

// Decoded once; a '%' left after decoding means an encoded escape, refused rather than guessed.
std::optional<std::string> decodePath(std::string_view path) {
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t at = 0; at < path.size(); ++at) {
        char next = path[at];
        if (next == '%') {
            // Both digits must be present: "%4" at the end is refused, while "%41" becomes "A".
            if (at + 2 >= path.size()) return std::nullopt;
            const int high = hexValue(path[at + 1]);
            const int low = hexValue(path[at + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            next = static_cast<char>(high * 16 + low);
            at += 2;
        }
        // Tested after decoding, so "%5c" is refused like a plain backslash and "%252e" is refused
        // for the "%" that its first three characters give.
        if (next == '\0' || next == '\\' || next == '%') return std::nullopt;
#if defined(_WIN32)
        if (next == ':') return std::nullopt;
#endif
        decoded += next;
    }
    return decoded;
}

// Compares whole path elements, not characters: with root /srv/www, /srv/www2/a is outside
// although the text begins alike. Both paths must be canonical already, as links and dot elements
// are not resolved here. The root itself does not count as within.
bool isWithin(const std::filesystem::path& file, const std::filesystem::path& root) {
    auto fileAt = file.begin();
    for (auto rootAt = root.begin(); rootAt != root.end(); ++rootAt, ++fileAt) {
        // A root that ends in a separator has an empty last element.
        if (rootAt->empty() && std::next(rootAt) == root.end()) break;
        if (fileAt == file.end() || *fileAt != *rootAt) return false;
    }
    return fileAt != file.end();
}

}  // namespace

std::optional<std::string> staticRelativePath(std::string_view target) {
    const auto query = target.find_first_of("?#");
    if (query != std::string_view::npos) target = target.substr(0, query);
    if (target.empty() || target.front() != '/') return std::nullopt;
    const auto decoded = decodePath(target);
    if (!decoded) return std::nullopt;

    std::string relative;
    std::size_t start = 1;
    // For "/docs//a.js" the segments are "docs", an empty one that is dropped, and "a.js", giving
    // "docs/a.js".
    while (start <= decoded->size()) {
        auto end = decoded->find('/', start);
        if (end == std::string::npos) end = decoded->size();
        const std::string segment = decoded->substr(start, end - start);
        // The segments are already decoded, so "%2e%2e" is refused here as well.
        if (segment == "." || segment == "..") return std::nullopt;
        if (!segment.empty()) relative += (relative.empty() ? "" : "/") + segment;
        start = end + 1;
    }
    // "/" gives "index.html" and "/docs/" gives "docs/index.html". "/docs" stays "docs", which
    // resolveStaticFile() refuses when it is a directory.
    if (decoded->back() == '/') relative += relative.empty() ? "index.html" : "/index.html";
    return relative;
}

std::optional<std::filesystem::path> resolveStaticFile(const std::filesystem::path& root,
                                                       std::string_view target) {
    const auto relative = staticRelativePath(target);
    if (!relative) return std::nullopt;

    std::error_code failed;
    // The root is resolved too, since a root reached through a link would otherwise never match
    // the resolved file.
    const auto realRoot = std::filesystem::canonical(root, failed);
    if (failed) return std::nullopt;
    // Segment by segment: one that looks absolute must not replace the root.
    auto candidate = realRoot;
    std::size_t start = 0;
    while (start < relative->size()) {
        auto end = relative->find('/', start);
        if (end == std::string::npos) end = relative->size();
        candidate /= relative->substr(start, end - start);
        start = end + 1;
    }

    // Fails when the file does not exist. Links are followed before the comparison, so a link
    // inside the root that points outside it is refused.
    auto real = std::filesystem::canonical(candidate, failed);
    if (failed || !isWithin(real, realRoot)) return std::nullopt;
    if (!std::filesystem::is_regular_file(real, failed) || failed) return std::nullopt;
    return real;
}

std::optional<StaticFile> readStaticFile(const std::filesystem::path& root,
                                         std::string_view target) {
    const auto file = resolveStaticFile(root, target);
    if (!file) return std::nullopt;
    auto content = detail::platform::readRegularFile(file->string());
    if (!content) return std::nullopt;
    // The type follows the resolved file's extension, so a link takes the type of its target.
    return StaticFile{std::move(*content), staticMimeType(*file)};
}

std::string staticMimeType(const std::filesystem::path& file) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
    };
    std::string extension = file.extension().string();
    // Lower-cased so that "A.PNG" matches ".png". The unsigned char parameter matters:
    // std::tolower is undefined for negative values other than EOF.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
    for (const auto& [known, type] : types) {
        if (extension == known) return type;
    }
    return "application/octet-stream";
}

std::string staticContentSecurityPolicy(const std::vector<std::string>& connectSources,
                                        const std::vector<std::string>& ownSources) {
    std::string own = "'self'";
    for (const auto& source : ownSources) own += " " + source;
    // A connect-src directive replaces default-src for connections, so the own sources are
    // repeated in it. Own "blob:" and connect "wss:" give "default-src 'self' blob:; connect-src
    // 'self' blob: wss:" before the fixed part.
    std::string connect = "connect-src " + own;
    for (const auto& source : connectSources) connect += " " + source;
    // frame-ancestors and base-uri do not fall back to default-src, so they have to be spelled
    // out. The sources are inserted unescaped; a ";" in one would start a new directive.
    return "default-src " + own + "; " + connect +
           "; object-src 'none'; frame-ancestors 'none'; base-uri 'none'";
}

// With nosniff the browser keeps to the declared type, so a script whose extension
// staticMimeType() does not know will not run.
std::vector<StaticHeader> staticResponseHeaders() {
    return {
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    };
}

}  // namespace lumo
