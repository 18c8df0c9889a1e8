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
#include <string>

namespace {

constexpr const char* kScheme = "lumo-bench";
// Seconds from $LUMO_WEBVIEW_BENCH_TIMEOUT, else ten minutes.
guint watchdogSeconds() {
    const char* text = std::getenv("LUMO_WEBVIEW_BENCH_TIMEOUT");
    const long seconds = text ? std::atol(text) : 0;
    return seconds > 0 ? static_cast<guint>(seconds) : 600;
}

std::string root;

const char* mimeType(const std::string& path) {
    const auto dot = path.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : path.substr(dot);
    if (extension == ".html") return "text/html";
    if (extension == ".mjs" || extension == ".js") return "text/javascript";
    return "application/octet-stream";
}

// Serves the files directly under the folder; nothing else is asked for.
void serveFile(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (path.find("..") != std::string::npos ||
        !g_file_get_contents((root + path).c_str(), &contents, &length, &error)) {
        if (error == nullptr)
            error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "refused");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, length, g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), mimeType(path));
    g_object_unref(stream);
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
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view),
                             (std::string(kScheme) + "://app/index.html").c_str());

    g_timeout_add_seconds(watchdogSeconds(), watchdog, nullptr);
    gtk_main();
    return 0;
}
