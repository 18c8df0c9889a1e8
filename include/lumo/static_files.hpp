// Serving an application's folder of static files to a web engine: which file a request names,
// its media type, and the headers that keep a page to its own origin. Shared by every host
// that shows pages, so that they refuse the same paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/macros.hpp"

namespace lumo {

// The regular file under `root` that the request target `target` names ("/app/main.js?v=2";
// "/" and a path ending in "/" name its "index.html"), with every symbolic link resolved, or
// nothing. Nothing for a target that is not an absolute path, that has a ".." or "." segment,
// a backslash, a NUL or a '%' once decoded, or a malformed escape; and for a file whose real
// path lies outside the real path of `root`. Nothing is opened.
LUMO_API std::optional<std::filesystem::path> resolveStaticFile(const std::filesystem::path& root,
                                                                std::string_view target);

// The file that `target` names relative to the root, '/'-separated ("app/main.js";
// "index.html" for "/"), by the rules of resolveStaticFile short of the file system: for an
// application's files held in memory. Nothing for a target those rules refuse.
LUMO_API std::optional<std::string> staticRelativePath(std::string_view target);

struct StaticFile {
    std::string content;
    std::string mimeType;
};

// The content and media type of the file that resolveStaticFile() finds, or nothing. A FIFO, a
// device or a directory reads as nothing without being waited on.
LUMO_API std::optional<StaticFile> readStaticFile(const std::filesystem::path& root,
                                                  std::string_view target);

// The media type for a file name's extension (case-insensitive), with "; charset=utf-8" for
// text; "application/octet-stream" for one not known.
LUMO_API std::string staticMimeType(const std::filesystem::path& file);

// "default-src 'self' OWN; connect-src 'self' OWN SOURCES; object-src 'none'; frame-ancestors
// 'none'; base-uri 'none'": pages load only their own files and connect only to
// `connectSources` (e.g. "ws://127.0.0.1:8080") besides their own origin. `ownSources` name
// that origin again for a page whose 'self' does not match it: a sandboxed frame of a custom
// scheme's application (e.g. "lumo-app://app").
LUMO_API std::string staticContentSecurityPolicy(const std::vector<std::string>& connectSources,
                                                 const std::vector<std::string>& ownSources = {});

// The headers, besides the policy, that every response of a page's server carries: no media
// type sniffing, no referrer, no caching.
struct StaticHeader {
    const char* name;
    const char* value;
};
LUMO_API std::vector<StaticHeader> staticResponseHeaders();

}  // namespace lumo
