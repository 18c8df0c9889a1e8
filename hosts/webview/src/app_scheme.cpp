/*
 * Answers requests of the lumo-app scheme from memory. WebKit calls serve(), which asks the lookup
 * stored by registerAppScheme() for the file that the path names in the asking view's application,
 * and respond() wraps the content in a stream with its status and headers. The lookup is a single
 * slot for the whole process, so it must be set on the thread where requests arrive, before the
 * first page loads.
 */
#include "app_scheme.hpp"

#include <libsoup/soup.h>

#include <string>
#include <utility>

#include "bridge.hpp"
#include "lumo/static_files.hpp"
#include "lumo/webview.hpp"

namespace lumo_webview {

namespace {

using FileOf = std::function<std::optional<lumo::StaticFile>(WebKitWebView*, const char*)>;

// Empty until registerAppScheme() fills it; calling an empty std::function throws.
FileOf& files() {
    static FileOf find;
    return find;
}

}  // namespace

const std::string& policy() {
    // Its origin again: 'self' of the application's own sandboxed frames matches nothing.
    static const std::string text =
        lumo::staticContentSecurityPolicy({}, {lumo::webview::appOrigin});
    return text;
}

namespace {

void respond(WebKitURISchemeRequest* request, int status, std::string content,
             const std::string& mimeType) {
    // The bytes are not copied again: GBytes points into this heap string and deletes it when its
    // last reference goes. The stream keeps such a reference, so `kept` stays readable until the
    // stream is released.
    auto* kept = new std::string(std::move(content));
    GBytes* bytes = g_bytes_new_with_free_func(
        kept->data(), kept->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        kept);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(kept->size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    // The engine takes the bare type here (a stylesheet's "text/css; charset=utf-8" would be
    // refused), and the whole of it in the headers.
    webkit_uri_scheme_response_set_content_type(response,
                                                mimeType.substr(0, mimeType.find(';')).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mimeType.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", policy().c_str());
    for (const auto& header : lumo::staticResponseHeaders())
        soup_message_headers_append(headers, header.name, header.value);
    // The response takes over the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A URI whose host is not app ends as a 404, just like a path that names no file.
    auto file = isAppUri(uri) && path
                    ? files()(webkit_uri_scheme_request_get_web_view(request), path)
                    : std::nullopt;
    if (!file) return respond(request, 404, "not found\n", "text/plain; charset=utf-8");
    respond(request, 200, std::move(file->content), file->mimeType);
}

}  // namespace

void registerAppScheme(FileOf fileOf) {
    // Stored before the scheme is registered, so that serve() does not meet an empty lookup. A
    // later call replaces the lookup, while the registration runs once per process.
    files() = std::move(fileOf);
    static const bool registered = [] {
        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, "lumo-app", serve, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        // A secure context, whose module scripts load as from a web server.
        webkit_security_manager_register_uri_scheme_as_secure(security, "lumo-app");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lumo-app");
        return true;
    }();
    (void)registered;
}

}  // namespace lumo_webview
