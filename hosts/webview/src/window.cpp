/*
 * Creates GTK windows that each hold one web view, and runs the main loop they live in. The
 * constructor builds the widgets, the bridge and the signal handlers, enters the view in
 * windows(), and only then loads the page, because the scheme's file lookup finds the options by
 * view. decide() keeps navigation inside the application and hands the rest to leave(). However a
 * window ends, its destroy signal leads to closed(), which drops the bridge and the map entry and
 * ends the loop after the last window.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <utility>

#include "app_scheme.hpp"
#include "bridge.hpp"
#include "lumo/static_files.hpp"
#include "lumo/webview.hpp"

namespace lumo::webview {

// The signal handlers get a raw pointer to this object, so it stays at one heap address, and
// ~Window() closes the window before letting it go. The widget pointers and the bridge may be used
// only while `open` is true.
struct Window::Impl {
    WindowOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<lumo_webview::Bridge> bridge;
    bool open = false;

    void closed();
    void leave(const char* uri);
};

namespace {

// The windows open, by their views: main thread only.
std::map<WebKitWebView*, Window::Impl*>& windows() {
    static std::map<WebKitWebView*, Window::Impl*> open;
    return open;
}

// True while run() is inside gtk_main(); closed() ends the loop only then.
bool running = false;

// The static remembers its result: after a failed gtk_init_check(), later calls throw too, without
// another try.
void start() {
    static const bool started = [] {
        if (!gtk_init_check(nullptr, nullptr)) return false;
        lumo_webview::registerAppScheme(
            [](WebKitWebView* view, const char* target) -> std::optional<lumo::StaticFile> {
                // Looked up at each request, so one registration serves all windows. A view whose
                // window has closed is absent and gets a 404.
                const auto found = windows().find(view);
                if (found == windows().end()) return std::nullopt;
                const WindowOptions& options = found->second->options;
                if (options.files.empty()) return lumo::readStaticFile(options.folder, target);
                // A target without a relative path is treated like one that names no held file.
                const auto relative = lumo::staticRelativePath(target);
                const auto file = relative ? options.files.find(*relative) : options.files.end();
                if (file == options.files.end()) return std::nullopt;
                return lumo::StaticFile{file->second, lumo::staticMimeType(file->first)};
            });
        return true;
    }();
    if (!started) throw std::runtime_error("lumo-webview: cannot open the display");
}

bool isExternal(const char* uri) {
    for (const char* scheme : {"http:", "https:", "mailto:"}) {
        if (g_str_has_prefix(uri, scheme)) return true;
    }
    return false;
}

gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                gpointer data) {
    // Responses are left to WebKit's default. The other two kinds, navigation and new window, both
    // carry a navigation decision, which the cast below relies on.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool inPlace = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    // about:blank and about:srcdoc frames hold nothing of another site.
    if (inPlace && (lumo_webview::isAppUri(uri) || g_str_has_prefix(uri, "about:"))) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A new window of the application's own is refused without a word.
    if (!lumo_webview::isAppUri(uri)) static_cast<Window::Impl*>(data)->leave(uri);
    return TRUE;
}

void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    // A new document: the connections of the one before end with it.
    if (event == WEBKIT_LOAD_COMMITTED) impl->bridge->closeAll();
    if (event == WEBKIT_LOAD_FINISHED && impl->options.onLoaded) impl->options.onLoaded();
}

}  // namespace

void Window::Impl::leave(const char* uri) {
    // Another scheme, such as file:, is not launched, but onExternalLink still hears of it.
    if (options.openExternalLinks && isExternal(uri)) {
        // No shell: the address is one argument.
        gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri), nullptr};
        GError* error = nullptr;
        // Does not wait for the program it starts; `error` is set only on failure.
        if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                           &error)) {
            std::fprintf(stderr, "lumo-webview: cannot open %s: %s\n", uri, error->message);
            g_error_free(error);
        }
    }
    if (options.onExternalLink) options.onExternalLink(uri);
}

// Runs from the destroy signal, before GTK takes the window's children apart, so the view and its
// content manager still exist for the bridge's destructor.
void Window::Impl::closed() {
    if (!open) return;
    // Cleared first, so that a close() made from onClosed does nothing.
    open = false;
    bridge.reset();
    windows().erase(view);
    view = nullptr;
    window = nullptr;
    // Called after the window has left the map and before the check for emptiness, so a window
    // opened in onClosed keeps the loop running.
    if (options.onClosed) options.onClosed();
    if (running && windows().empty()) quit();
}

Window::Window(WindowOptions options) : impl(std::make_shared<Impl>()) {
    // Comes before any widget is made, since GTK must be initialised first.
    start();
    impl->options = std::move(options);
    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(impl->window), impl->options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(impl->window), impl->options.width,
                                impl->options.height);
    // Its own content manager: the bridge and its key are this window's alone.
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    impl->view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager,
                                     "web-context", webkit_web_context_get_default(), nullptr));
    // The view holds its own reference, so `manager` stays valid for the bridge below.
    g_object_unref(manager);
    if (impl->options.console)
        webkit_settings_set_enable_write_console_messages_to_stdout(
            webkit_web_view_get_settings(impl->view), TRUE);
    // Must exist before load-changed is connected, whose handler uses it unchecked.
    impl->bridge =
        std::make_unique<lumo_webview::Bridge>(impl->view, manager, impl->options.limits);
    impl->open = true;
    windows()[impl->view] = impl.get();
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(decide), impl.get());
    g_signal_connect(impl->view, "load-changed", G_CALLBACK(loadChanged), impl.get());
    // The page went with its process: so do its connections.
    g_signal_connect(
        impl->view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
            static_cast<Impl*>(data)->bridge->closeAll();
        }),
        impl.get());
    g_signal_connect(impl->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<Impl*>(data)->closed();
                     }),
                     impl.get());
    gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
    std::string page = impl->options.page;
    if (page.empty() || page.front() != '/') page.insert(page.begin(), '/');
    webkit_web_view_load_uri(impl->view, (appOrigin + page).c_str());
    gtk_widget_show_all(impl->window);
}

Window::~Window() {
    close();
}

void Window::close() {
    // Destroying the widget emits the signal that runs closed(), which clears `open`; a second
    // call finds it false.
    if (impl->open) gtk_widget_destroy(impl->window);
}

bool Window::isOpen() const {
    return impl->open;
}

void Window::evaluate(const std::string& body,
                      std::function<void(std::optional<std::string> json)> done) {
    // A closed window answers at once, inside this call; otherwise `done` runs later, from the
    // main loop.
    if (!impl->open) return done(std::nullopt);
    using Done = std::function<void(std::optional<std::string>)>;
    // The C callback takes one plain pointer, so the function moves to the heap, and the
    // unique_ptr in the callback frees it.
    auto* pending = new Done(std::move(done));
    webkit_web_view_call_async_javascript_function(
        impl->view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error);
            std::optional<std::string> json;
            if (value) {
                // undefined has no JSON text and is reported as null, while a body of "return 1 +
                // 1" gives "2". A value that yields no text leaves `json` empty, like a throw.
                gchar* text =
                    jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
                if (text) json = text;
                g_free(text);
                g_object_unref(value);
            } else {
                g_error_free(error);
            }
            (*done)(std::move(json));
        },
        pending);
}

void Window::snapshot(const std::filesystem::path& png, std::function<void(bool written)> done) {
    if (!impl->open) return done(false);
    struct Request {
        std::string file;
        std::function<void(bool)> done;
    };
    webkit_web_view_get_snapshot(
        impl->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Request> request(static_cast<Request*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
            bool written = false;
            if (surface) {
                // A view that gave no surface and a file that could not be written both report
                // false.
                written = cairo_surface_write_to_png(surface, request->file.c_str()) ==
                          CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
            } else {
                g_error_free(error);
            }
            request->done(written);
        },
        new Request{png.string(), std::move(done)});
}

void run() {
    start();
    // With no window open, no closing window would end the loop, so it is not entered.
    if (windows().empty()) return;
    running = true;
    gtk_main();
    running = false;
}

void quit() {
    // gtk_main_quit() needs a running loop; outside one this does nothing.
    if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace lumo::webview
