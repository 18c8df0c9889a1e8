// The anchor of lumo-webview's benchmark: a WebKitGTK window on a page of its own URI scheme, as
// lumo-webview opens one, whose script message handler with reply answers each message with its
// own text at once, on the main loop. A second handler takes the page's reports: it prints them
// on standard output and answers the first with the settings from $LUMO_WEBVIEW_BENCH.
//   lumo_webview_bench_echo DIR        # opens DIR/index.html; exits when the page reports "done"
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "lumo/static_files.hpp"

namespace {

// The host's scheme and origin, so that the page is as secure a context as the host's.
constexpr const char* kScheme = "lumo-app";
constexpr const char* kOrigin = "lumo-app://app";
// Seconds from $LUMO_WEBVIEW_BENCH_TIMEOUT, else ten minutes.
guint watchdogSeconds() {
    const char* text = std::getenv("LUMO_WEBVIEW_BENCH_TIMEOUT");
    const long seconds = text ? std::atol(text) : 0;
    return seconds > 0 ? static_cast<guint>(seconds) : 600;
}

std::filesystem::path root;

// The application's files with the rules and headers that every host of pages uses.
void serveFile(WebKitURISchemeRequest* request, gpointer) {
    auto file = lumo::readStaticFile(root, webkit_uri_scheme_request_get_path(request));
    if (!file) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* content = new std::string(std::move(file->content));
    GBytes* bytes = g_bytes_new_with_free_func(
        content->data(), content->size(),
        [](gpointer data) { delete static_cast<std::string*>(data); }, content);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, file->mimeType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                lumo::staticContentSecurityPolicy({}, {kOrigin}).c_str());
    for (const auto& header : lumo::staticResponseHeaders()) {
        soup_message_headers_append(headers, header.name, header.value);
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
              gpointer) {
    gchar* text = jsc_value_to_string(value);
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    g_free(text);
    return TRUE;
}

gboolean report(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                gpointer) {
    gchar* text = jsc_value_to_string(value);
    std::printf("lumo-bench %ld %s\n", static_cast<long>(getpid()), text);
    std::fflush(stdout);
    const bool done = std::strstr(text, "\"kind\":\"done\"") != nullptr;
    g_free(text);
    const char* settings = std::getenv("LUMO_WEBVIEW_BENCH");
    JSCValue* answer =
        jsc_value_new_string(jsc_value_get_context(value), settings ? settings : "{}");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    if (done) gtk_main_quit();
    return TRUE;
}

gboolean watchdog(gpointer) {
    std::fprintf(stderr, "lumo_webview_bench_echo: no \"done\" in time\n");
    std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: lumo_webview_bench_echo DIR\n");
        return 2;
    }
    root = argv[1];

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kScheme, serveFile, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo),
                     nullptr);
    g_signal_connect(content, "script-message-with-reply-received::report", G_CALLBACK(report),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo",
                                                                           nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "report",
                                                                           nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kOrigin) + "/index.html").c_str());

    g_timeout_add_seconds(watchdogSeconds(), watchdog, nullptr);
    gtk_main();
    return 0;
}
