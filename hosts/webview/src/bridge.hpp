// The transport of one window: the page posts messages to a script message handler with reply,
// and native code answers in those replies where it can, through evaluate_javascript otherwise.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "lumo/host.hpp"

namespace lumo_webview {

class Bridge {
public:
    // Adds the page script and the handler to `manager`, which must belong to `view` alone.
    Bridge(WebKitWebView* view, WebKitUserContentManager* manager, lumo::ConnectionLimits limits);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    ~Bridge();

    // Closes every connection of the page (a new document, the window closed).
    void closeAll();

    struct Channel;

private:
    static gboolean onMessage(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self);
    void receive(JSCValue* value, WebKitScriptMessageReply* reply);
    void open(const std::string& key, WebKitScriptMessageReply* reply);
    void close(const std::string& key);
    void flush(Channel& channel, WebKitScriptMessageReply* reply);
    static gboolean flushLater(gpointer channel);
    void answer(WebKitScriptMessageReply* reply, const std::string* text);

    WebKitWebView* view;
    WebKitUserContentManager* manager;
    gulong handler = 0;
    lumo::ConnectionLimits limits;
    // Only the page script of the application's pages knows it.
    std::string key;
    JSCContext* values = nullptr;
    std::map<std::string, std::shared_ptr<Channel>> channels;
};

// Whether `uri` is a page of the application's scheme.
bool isAppUri(const char* uri);

}  // namespace lumo_webview
