/*
 * Listens on one TCP port, answers GET requests with files from the root folder, and turns upgrade
 * requests at /lumo into WebSockets that carry a lumo::Connection. An accepted socket starts as an
 * HttpSession, which checks the host and, for an upgrade, path, token and origin before it hands
 * the socket to a SocketSession. Incoming messages go straight to the connection; its replies are
 * posted to the socket's strand and written from one queue. Sessions live as long as a pending
 * handler holds them, and use the server's Shared through a plain pointer, so Shared must outlive
 * them.
 */
#include "web_transport.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <lumo/static_files.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/random_bytes.hpp"

namespace lumo_serve {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Room above the connection's own limit, so that it answers a message slightly too large
// with an "error" message; one larger still ends the socket with 1009.
constexpr std::size_t messageSlack = 64 * 1024;
// Written as hex by hexOf, 32 bytes make a token of 64 characters.
constexpr std::size_t tokenBytes = 32;

// High half first: the byte 0x2f becomes "2f". The loop variable is unsigned so that bytes from
// 0x80 up can't give a negative index.
std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Takes as long for every text of the token's length, wherever they differ.
bool sameSecret(std::string_view given, std::string_view expected) {
    // A wrong length is recorded here instead of returned, and missing characters count as 0
    // below. Text beyond the expected length is never looked at, so this is what refuses it.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t at = 0; at < expected.size(); ++at) {
        const unsigned char mine = at < given.size() ? static_cast<unsigned char>(given[at]) : 0;
        // Differences are gathered with OR, so a later match can't clear an earlier mismatch, and
        // there is no early exit to tell where it was.
        difference |= mine ^ static_cast<unsigned char>(expected[at]);
    }
    return difference == 0;
}

// Changes ASCII letters alone, whatever the locale.
std::string lowered(std::string_view text) {
    std::string result(text);
    for (auto& letter : result) {
        if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
    }
    return result;
}

// Finds the first `name=value` pair: for "/lumo?x=1&token=ab" and "token" it passes over "x=1" and
// returns "ab". "token=" gives an empty value, "token" without '=' counts as absent. Nothing is
// percent-decoded, and the result points into `target`, which must outlive it.
std::optional<std::string_view> queryValue(std::string_view target, std::string_view name) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    auto query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=') {
            return pair.substr(name.size() + 1);
        }
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return std::nullopt;
}

}  // namespace

// What the server and its sessions share. The constructor fills in settings, token, port and lists
// before the first accept, and they are read without a lock afterwards; `connections` and
// `nextConnection` change while sessions come and go and need connectionsMutex.
struct WebServer::Shared {
    WebSettings settings;
    std::string token;
    unsigned short port = 0;
    std::vector<std::string> hosts;
    std::vector<std::string> origins;
    std::string policy;
    std::string shownHost;

    std::mutex connectionsMutex;
    std::uint64_t nextConnection = 0;
    // Weak, so that the map keeps no connection alive. An empty pointer holds the place of a
    // socket that is admitted but has no connection yet.
    std::map<std::uint64_t, std::weak_ptr<lumo::Connection>> connections;

    // Last, so that the sessions its queue still holds go while the rest is there.
    net::io_context io;
    tcp::acceptor acceptor{io};

    // Compares the whole Host text, port included, so a page reached under a foreign name that
    // resolves to this machine is refused. The entries are lower case already, as are those of
    // `origins`.
    bool allowedHost(std::string_view host) const {
        const auto wanted = lowered(host);
        for (const auto& each : hosts) {
            if (each == wanted) return true;
        }
        return false;
    }
    bool allowedOrigin(std::string_view origin) const {
        const auto wanted = lowered(origin);
        for (const auto& each : origins) {
            if (each == wanted) return true;
        }
        return false;
    }
};

namespace {

using Shared = WebServer::Shared;

template <class Body>
void secureHeaders(http::response<Body>& response, const Shared& shared) {
    response.set("Content-Security-Policy", shared.policy);
    for (const auto& header : lumo::staticResponseHeaders())
        response.set(header.name, header.value);
}

// One WebSocket after the HTTP checks. Its handlers run on the socket's strand, so the queue and
// the flags need no lock; whatever comes from other threads has to be posted there first.
class SocketSession : public std::enable_shared_from_this<SocketSession> {
public:
    SocketSession(tcp::socket socket, Shared* shared) : ws(std::move(socket)), shared(shared) {}

    ~SocketSession() {
        if (connection) connection->close();
        std::lock_guard<std::mutex> lock(shared->connectionsMutex);
        // A refused session still has id 0, which may be the first admitted session's key;
        // `registered` keeps it from erasing that entry.
        if (registered) shared->connections.erase(id);
    }

    void start(http::request<http::string_body> request) {
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.read_message_max(shared->settings.limits.maxMessageBytes + messageSlack);
        // After a failed handshake nothing else is pending, so the session goes with this handler,
        // and the socket with it.
        ws.async_accept(request, [self = shared_from_this()](beast::error_code failed) {
            if (!failed) self->accepted();
        });
    }

private:
    // What a connection's sends go through: they may come from pool threads after the session
    // went, and must then only be dropped.
    struct Outbox {
        net::any_io_executor strand;
        // Weak because the session owns the connection, which owns the sender that holds this
        // outbox; a strong pointer would close that circle and neither would be freed.
        std::weak_ptr<SocketSession> session;
    };

    // Counts and takes the place under one lock, so that two sockets can't both get the last one.
    // The connection itself is made outside the lock and put in the place afterwards.
    void accepted() {
        bool admitted = false;
        {
            std::lock_guard<std::mutex> lock(shared->connectionsMutex);
            if (shared->connections.size() < shared->settings.maxConnections) {
                id = shared->nextConnection++;
                shared->connections.emplace(id, std::weak_ptr<lumo::Connection>());
                registered = true;
                admitted = true;
            }
        }
        if (!admitted) {
            queue(nlohmann::json{
                {"type", "error"},
                {"message", "too many connections (at most " +
                                std::to_string(shared->settings.maxConnections) + ")"}}
                      .dump());
            // Setting this after queue() is early enough: the write's handler can't run before
            // this function returns. No read is started and `connection` stays null, which is why
            // other methods test it.
            closeWhenSent = websocket::close_code::try_again_later;
            return;
        }
        auto outbox = std::make_shared<Outbox>(Outbox{ws.get_executor(), weak_from_this()});
        connection = lumo::Connection::create(
            [outbox](std::string message) {
                // Posting brings the message onto the strand, and keeps queue() from running
                // inside the connection's own call to the sender.
                net::post(outbox->strand, [outbox, message = std::move(message)]() mutable {
                    if (auto self = outbox->session.lock()) self->queue(std::move(message));
                });
            },
            shared->settings.limits);
        {
            std::lock_guard<std::mutex> lock(shared->connectionsMutex);
            shared->connections[id] = connection;
        }
        read();
    }

    // The next read starts after receive() has returned, so messages reach the connection one at a
    // time and in order.
    void read() {
        ws.async_read(incoming, [self = shared_from_this()](beast::error_code failed, std::size_t) {
            if (failed) return self->ended();
            // A flat_buffer keeps the message in one piece, so it can be passed as a view without
            // a copy. That view ends with the consume() below.
            const auto data = self->incoming.cdata();
            self->connection->receive(
                std::string_view(static_cast<const char*>(data.data()), data.size()));
            self->incoming.consume(self->incoming.size());
            self->read();
        });
    }

    void ended() {
        // Set before close(), so that whatever the connection still sends is dropped by queue().
        ending = true;
        connection->close();
        // A write in flight still reads its message.
        if (!writing) outgoing.clear();
    }

    // Runs on the strand. Appends a message and starts a write if none is in flight; otherwise
    // written() gets to it in turn.
    void queue(std::string message) {
        if (ending) return;
        // The message being written is counted until it is done. With a limit of 16 MiB the bound
        // is 64 MiB plus 64 KiB, and the message that passes it is not queued.
        queuedBytes += message.size();
        // A peer that reads nothing must not make the server hold without bound.
        if (queuedBytes > 4 * shared->settings.limits.maxMessageBytes + messageSlack) {
            ending = true;
            if (connection) connection->close();
            // Closing the socket under the WebSocket makes the pending read and write fail, and
            // their handlers then let go of the session.
            beast::get_lowest_layer(ws).close();
            return;
        }
        outgoing.push_back(std::move(message));
        if (!writing) writeNext();
    }

    void writeNext() {
        writing = true;
        ws.text(true);
        // The stream allows one write at a time, and the buffer refers to the string in the queue.
        // It must stay at the front until written(); appending to a deque does not move it.
        ws.async_write(net::buffer(outgoing.front()),
                       [self = shared_from_this()](beast::error_code failed, std::size_t) {
                           self->written(failed);
                       });
    }

    void written(beast::error_code failed) {
        writing = false;
        // After a failure, or once the session is ending, the rest of the queue is dropped. A
        // refused socket goes on instead, until its error message is out and the close with 1013
        // can follow.
        if (failed || (ending && !closeWhenSent)) {
            if (connection) connection->close();
            outgoing.clear();
            return;
        }
        queuedBytes -= outgoing.front().size();
        outgoing.pop_front();
        if (!outgoing.empty()) return writeNext();
        if (closeWhenSent) {
            ending = true;
            ws.async_close(*closeWhenSent, [self = shared_from_this()](beast::error_code) {});
        }
    }

    websocket::stream<beast::tcp_stream> ws;
    Shared* shared;
    std::shared_ptr<lumo::Connection> connection;
    beast::flat_buffer incoming;
    std::deque<std::string> outgoing;
    // Bytes in `outgoing`, the message in flight included.
    std::size_t queuedBytes = 0;
    bool writing = false;
    bool ending = false;
    std::optional<websocket::close_code> closeWhenSent;
    std::uint64_t id = 0;
    bool registered = false;
};

// One TCP connection in its HTTP phase. It alternates between reading a request and writing the
// response, so a single parser and buffer are enough; an upgrade takes the socket away and ends
// it.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, Shared* shared) : stream(std::move(socket)), shared(shared) {}

    void read() {
        // A parser serves for one message, so each request gets a new one. `buffer` is kept, as it
        // may already hold the start of the next request.
        parser.emplace();
        parser->header_limit(16 * 1024);
        parser->body_limit(64 * 1024);
        // One deadline for the request and its response, since send() does not renew it. It also
        // ends a kept-open connection that stays idle for 30 seconds.
        stream.expires_after(std::chrono::seconds(30));
        http::async_read(stream, buffer, *parser,
                         [self = shared_from_this()](beast::error_code failed, std::size_t) {
                             if (failed) return self->shutdown();
                             self->handle(self->parser->release());
                         });
    }

private:
    // The host is checked first, for files and upgrades alike. The upgrade comes before the method
    // and file rules, because /lumo is no file.
    void handle(http::request<http::string_body> request) {
        if (!shared->allowedHost(request[http::field::host])) {
            return answer(request, http::status::forbidden, "foreign host\n");
        }
        if (websocket::is_upgrade(request)) return upgrade(std::move(request));
        if (request.method() != http::verb::get) {
            return answer(request, http::status::method_not_allowed, "only GET\n");
        }
        auto file = lumo::readStaticFile(shared->settings.root, request.target());
        if (!file) return answer(request, http::status::not_found, "not found\n");
        auto response = std::make_shared<http::response<http::string_body>>(
            http::status::ok, request.version(), std::move(file->content));
        response->set(http::field::content_type, file->mimeType);
        send(request, response);
    }

    // Path and token are views into the request, so it may be moved away only in the last step.
    // "/lumo?token=ab" gives the path "/lumo" and the token "ab".
    void upgrade(http::request<http::string_body> request) {
        const std::string_view target = request.target();
        const auto path = target.substr(0, target.find('?'));
        const auto token = queryValue(target, "token");
        if (path != "/lumo") return answer(request, http::status::not_found, "not found\n");
        if (!token || !sameSecret(*token, shared->token)) {
            return answer(request, http::status::forbidden, "wrong token\n");
        }
        if (!shared->allowedOrigin(request[http::field::origin])) {
            return answer(request, http::status::forbidden, "foreign origin\n");
        }
        // The 30 second deadline must not reach into the WebSocket's life, which has its own
        // timeouts from SocketSession::start().
        stream.expires_never();
        std::make_shared<SocketSession>(stream.release_socket(), shared)->start(std::move(request));
    }

    void answer(const http::request<http::string_body>& request, http::status status,
                std::string text) {
        auto response = std::make_shared<http::response<http::string_body>>(
            status, request.version(), std::move(text));
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        send(request, response);
    }

    // The handler holds `response` because the write refers to it until it is done. Any status but
    // 200 closes the connection afterwards.
    void send(const http::request<http::string_body>& request,
              std::shared_ptr<http::response<http::string_body>> response) {
        secureHeaders(*response, *shared);
        // A refused socket is not kept open for another try.
        response->keep_alive(request.keep_alive() && response->result() == http::status::ok);
        // Sets Content-Length from the body, by which the client finds the end of a response on a
        // connection that stays open.
        response->prepare_payload();
        http::async_write(
            stream, *response,
            [self = shared_from_this(), response](beast::error_code failed, std::size_t) {
                if (failed || !response->keep_alive()) return self->shutdown();
                self->read();
            });
    }

    // Ends the sending side; the socket itself closes when the last handler lets go of the
    // session. The peer may be gone already, so an error means nothing here.
    void shutdown() {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream stream;
    Shared* shared;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
};

// Keeps one accept pending and gives each socket a strand of its own. An aborted accept ends the
// chain; after other errors it goes on with the next.
void acceptNext(Shared* shared) {
    shared->acceptor.async_accept(
        net::make_strand(shared->io), [shared](beast::error_code failed, tcp::socket socket) {
            if (failed == net::error::operation_aborted) return;
            if (!failed) std::make_shared<HttpSession>(std::move(socket), shared)->read();
            acceptNext(shared);
        });
}

}  // namespace

WebServer::WebServer(WebSettings settings) : shared(std::make_unique<Shared>()) {
    shared->settings = std::move(settings);
    shared->token = hexOf(lumo::detail::platform::randomBytes(tokenBytes));
    beast::error_code failed;
    const auto address = net::ip::make_address(shared->settings.bind, failed);
    if (failed) throw std::runtime_error("not an address: " + shared->settings.bind);
    const tcp::endpoint endpoint(address, shared->settings.port);
    auto& acceptor = shared->acceptor;
    acceptor.open(endpoint.protocol(), failed);
    // Must come before bind() to have an effect. Each step runs only if the ones before it
    // succeeded, so `failed` keeps the first error for the message.
    if (!failed) acceptor.set_option(net::socket_base::reuse_address(true), failed);
    if (!failed) acceptor.bind(endpoint, failed);
    if (!failed) acceptor.listen(net::socket_base::max_listen_connections, failed);
    if (failed) {
        throw std::runtime_error("cannot listen on " + shared->settings.bind + ":" +
                                 std::to_string(shared->settings.port) + ": " + failed.message());
    }
    shared->port = acceptor.local_endpoint().port();

    const std::string port = std::to_string(shared->port);
    std::vector<std::string> names = {"127.0.0.1", "localhost"};
    shared->shownHost = "127.0.0.1";
    if (!address.is_loopback() && !address.is_unspecified()) {
        // An IPv6 address needs brackets in a URL, or its colons would run into the port's.
        const auto shown = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        names.push_back(shown);
        shared->shownHost = shown;
    }
    std::vector<std::string> sockets;
    for (const auto& name : names) {
        shared->hosts.push_back(name + ":" + port);
        shared->origins.push_back("http://" + name + ":" + port);
        sockets.push_back("ws://" + name + ":" + port);
    }
    for (const auto& origin : shared->settings.allowedOrigins) {
        shared->origins.push_back(lowered(origin));
    }
    shared->policy = lumo::staticContentSecurityPolicy(sockets);
    // Comes last because sessions read everything set above. It just queues the accept; no handler
    // runs before run().
    acceptNext(shared.get());
}

// run() must have returned, since Shared goes with the server. Connections are collected under the
// lock and closed without it; places that are empty or whose connection is gone are skipped.
WebServer::~WebServer() {
    stop();
    // A connection sends through the io context's queue until close() returns.
    std::vector<std::shared_ptr<lumo::Connection>> open;
    {
        std::lock_guard<std::mutex> lock(shared->connectionsMutex);
        for (auto& [id, connection] : shared->connections) {
            if (auto alive = connection.lock()) open.push_back(std::move(alive));
        }
    }
    for (auto& connection : open) connection->close();
}

unsigned short WebServer::port() const {
    return shared->port;
}

const std::string& WebServer::token() const {
    return shared->token;
}

std::string WebServer::url() const {
    return "http://" + shared->shownHost + ":" + std::to_string(shared->port) +
           "/#token=" + shared->token;
}

// A stopped io_context stays stopped, so a stop() that comes before run() makes it return at once,
// and a server can't serve a second time.
void WebServer::run() {
    shared->io.run();
}

void WebServer::stop() {
    shared->io.stop();
}

// Counts places in the map: one is taken at admission and given back when the session is
// destroyed, not when its connection closes.
std::size_t WebServer::openConnections() const {
    std::lock_guard<std::mutex> lock(shared->connectionsMutex);
    return shared->connections.size();
}

}  // namespace lumo_serve
