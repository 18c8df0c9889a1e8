/*
 * Carries text messages between one web view and the connections its page opens. A post arrives in
 * onMessage(), is checked and split by receive(), and opens, closes or feeds a channel. What a
 * connection sends back is queued in the channel's outbox from any thread, and flush() sends the
 * queue from the main thread as one batch, in a script message reply if one is at hand, else by
 * running script in the page. Each reply is referenced on arrival and must be answered exactly
 * once, which releases it.
 */
#include "bridge.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "lumo/webview.hpp"

namespace lumo_webview {

namespace {

constexpr const char* handlerName = "lumo";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Put into the top frame of the application's pages only: a frame of another origin sees the
// handler but not the key, so the native side refuses what it posts.
std::string pageScript(const std::string& key) {
    // json::dump() turns the key into a quoted JavaScript literal. It stays inside the closure and
    // is no property of lumoWebview, whose frozen object keeps page code from swapping the
    // functions.
    return "(() => {\n"
           "  const handler = window.webkit.messageHandlers.lumo;\n"
           "  const key = " +
           lumo::json(key).dump() +
           ";\n"
           "  const listeners = new Set();\n"
           "  Object.defineProperty(window, 'lumoWebview', { value: Object.freeze({\n"
           "    post: (kind, text) => handler.postMessage(key + kind + text),\n"
           "    listen: (fn) => { listeners.add(fn); return () => listeners.delete(fn); },\n"
           "    deliver: (batch) => { for (const fn of listeners) fn(batch); },\n"
           "  }) });\n"
           "})();\n";
}

}  // namespace

bool isAppUri(const char* uri) {
    // The slash ends the host: without it, a host that merely begins with app, such as apps, would
    // match too.
    return uri && startsWith(uri, std::string(lumo::webview::appOrigin) + "/");
}

// One connection of the page. The fields above the mutex belong to the main thread; the outbox and
// the flag are shared with the sending threads and need the mutex.
struct Bridge::Channel {
    std::string key;
    Bridge* bridge = nullptr;  // main thread, while open
    std::shared_ptr<lumo::Connection> connection;
    std::uint64_t sequence = 0;
    // Replies of the page's posts not answered yet, oldest first.
    std::deque<WebKitScriptMessageReply*> held;

    std::mutex mutex;
    std::vector<std::string> outbox;
    bool scheduled = false;
};

Bridge::Bridge(WebKitWebView* webView, WebKitUserContentManager* contentManager,
               lumo::ConnectionLimits connectionLimits)
    : view(webView),
      manager(contentManager),
      limits(connectionLimits),
      key(lumo::unguessableHostText("lumo-webview:")) {
    const std::string allowed = std::string(lumo::webview::appOrigin) + "/*";
    const char* const allowList[] = {allowed.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(pageScript(key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message arrives while nobody listens.
    handler = g_signal_connect(manager, "script-message-with-reply-received::lumo",
                               G_CALLBACK(onMessage), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, handlerName,
                                                                           nullptr);
}

Bridge::~Bridge() {
    // Comes first, while `values` still exists: closing answers the held replies with values made
    // in that context.
    closeAll();
    g_signal_handler_disconnect(manager, handler);
    webkit_user_content_manager_unregister_script_message_handler(manager, handlerName);
    if (values) g_object_unref(values);
}

void Bridge::closeAll() {
    while (!channels.empty()) close(channels.begin()->first);
}

gboolean Bridge::onMessage(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) {
    // The reference keeps the reply usable after this handler returns, since a call may be
    // answered later.
    webkit_script_message_reply_ref(reply);
    static_cast<Bridge*>(self)->receive(value, reply);
    return TRUE;
}

// KEY, KIND, CONNECTION, ' ', MESSAGE, with no separator before the space; KIND is c (open),
// h (a call, which may be answered in its reply), n (no answer of its own) or x (close).
void Bridge::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(value);
    // answer() needs a JavaScript context to make its values in, so that of the latest message is
    // kept.
    if (context != values) {
        if (values) g_object_unref(values);
        values = JSC_CONTEXT(g_object_ref(context));
    }
    std::string text;
    if (jsc_value_is_string(value)) {
        gchar* chars = jsc_value_to_string(value);
        text = chars;
        g_free(chars);
    }
    // The space must leave room for the kind and at least one character of the connection's name.
    // With a key of 20 characters, the kind is at 20, a name "7" at 21 and the space at 22, the
    // smallest position accepted. A value that is no string left the text empty and is refused
    // here too.
    const std::size_t space = text.find(' ', key.size());
    if (!startsWith(text, key) || space == std::string::npos || space < key.size() + 2 ||
        !isAppUri(webkit_web_view_get_uri(view))) {
        webkit_script_message_reply_return_error_message(
            reply, "lumo: refused a message from outside the application's pages");
        webkit_script_message_reply_unref(reply);
        return;
    }
    const char kind = text[key.size()];
    const std::string connection = text.substr(key.size() + 1, space - key.size() - 1);
    if (kind == 'c') return open(connection, reply);
    if (kind == 'x') {
        close(connection);
        return answer(reply, nullptr);
    }
    const auto found = channels.find(connection);
    if (found == channels.end() || (kind != 'h' && kind != 'n')) {
        webkit_script_message_reply_return_error_message(reply, "lumo: no such connection");
        webkit_script_message_reply_unref(reply);
        return;
    }
    auto channel = found->second;
    // Held before the message is handed over, so that an answer queued during receive() can
    // already travel in a held reply. A post of kind n gives its own reply to flush(), which
    // answers it at once, with null if nothing is queued.
    if (kind == 'h') channel->held.push_back(reply);
    channel->connection->receive(std::string_view(text).substr(space + 1));
    flush(*channel, kind == 'h' ? nullptr : reply);
}

void Bridge::open(const std::string& name, WebKitScriptMessageReply* reply) {
    if (channels.count(name)) {
        webkit_script_message_reply_return_error_message(reply, "lumo: the connection is open");
        webkit_script_message_reply_unref(reply);
        return;
    }
    auto channel = std::make_shared<Channel>();
    channel->key = name;
    channel->bridge = this;
    // Any thread, one message at a time: queued for the main loop, which sends what queued up.
    channel->connection = lumo::Connection::create(
        [weak = std::weak_ptr<Channel>(channel)](std::string message) {
            // The channel owns the connection, so this callback holds the channel weakly: a strong
            // pointer would make a cycle and neither would be freed.
            const auto target = weak.lock();
            if (!target) return;
            bool schedule = false;
            {
                std::lock_guard<std::mutex> lock(target->mutex);
                target->outbox.push_back(std::move(message));
                // The old value of the flag decides: of several messages queued before a flush,
                // only the first adds a source.
                schedule = !std::exchange(target->scheduled, true);
            }
            if (!schedule) return;
            GSource* source = g_idle_source_new();
            // Idle sources have a lower priority by default and would wait behind redrawing.
            g_source_set_priority(source, G_PRIORITY_DEFAULT);
            g_source_set_callback(
                source, flushLater, new std::weak_ptr<Channel>(target),
                [](gpointer data) { delete static_cast<std::weak_ptr<Channel>*>(data); });
            g_source_attach(source, g_main_context_default());
            g_source_unref(source);
        },
        limits);
    channels.emplace(name, channel);
    flush(*channel, reply);
}

void Bridge::close(const std::string& name) {
    const auto found = channels.find(name);
    if (found == channels.end()) return;
    auto channel = found->second;
    // `name` may refer to the key inside the map, as it does from closeAll(), so it must not be
    // read after this.
    channels.erase(found);
    // After this no outcome reaches the channel.
    channel->connection->close();
    // A flushLater() still pending finds null here and does nothing.
    channel->bridge = nullptr;
    for (WebKitScriptMessageReply* reply : channel->held) answer(reply, nullptr);
    channel->held.clear();
}

gboolean Bridge::flushLater(gpointer data) {
    const auto channel = static_cast<std::weak_ptr<Channel>*>(data)->lock();
    if (channel && channel->bridge) channel->bridge->flush(*channel, nullptr);
    return G_SOURCE_REMOVE;
}

// Sends what queued up as one batch: in `reply` when given, else in the oldest held reply, else
// through the page's deliver(). A batch of N messages answers as many held replies (the others
// with null), so that the replies held stay about as many as the calls in flight.
void Bridge::flush(Channel& channel, WebKitScriptMessageReply* reply) {
    std::vector<std::string> batch;
    {
        // Emptying the outbox and clearing the flag under one lock makes a message that comes
        // later schedule its own flush, so none is stranded.
        std::lock_guard<std::mutex> lock(channel.mutex);
        batch.swap(channel.outbox);
        channel.scheduled = false;
    }
    if (batch.empty()) {
        if (reply) answer(reply, nullptr);
        return;
    }
    // The first line holds the connection's name and the batch number, then come the messages,
    // each after a line break: A and B as the first batch of connection 7 give "7 0", "A", "B". An
    // empty batch uses up no number.
    std::string text = channel.key + ' ' + std::to_string(channel.sequence++);
    for (const std::string& message : batch) {
        text += '\n';
        text += message;
    }
    // Three messages with two replies held: the older reply carries the batch, spare is 2, and the
    // loop below answers the other with null, then stops because none is left.
    std::size_t spare = batch.size() - 1;
    if (!reply && !channel.held.empty()) {
        reply = channel.held.front();
        channel.held.pop_front();
    }
    if (reply) {
        answer(reply, &text);
    } else {
        // Invalid UTF-8 is replaced, since json::dump() would otherwise throw.
        const std::string script =
            "window.lumoWebview.deliver(" +
            lumo::json(text).dump(-1, ' ', false, lumo::json::error_handler_t::replace) + ")";
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    for (; spare > 0 && !channel.held.empty(); --spare) {
        answer(channel.held.front(), nullptr);
        channel.held.pop_front();
    }
}

// Gives up the reference taken in onMessage(), so the reply must not be used afterwards.
void Bridge::answer(WebKitScriptMessageReply* reply, const std::string* text) {
    JSCValue* value =
        text ? jsc_value_new_string(values, text->c_str()) : jsc_value_new_null(values);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
}

}  // namespace lumo_webview
