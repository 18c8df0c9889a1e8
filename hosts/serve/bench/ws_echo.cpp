// The WebSocket anchor: a thread per socket reading call messages and writing for each the answer
// lumo-serve --web gives. Prints its address, then serves until killed.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "answer.hpp"

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

void serve(tcp::socket socket) {
    try {
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.accept();
        ws.text(true);
        ws.write(net::buffer(std::string(lumo_serve_bench::hello())));
        boost::beast::flat_buffer buffer;
        std::string answer;
        for (;;) {
            ws.read(buffer);
            const auto data = buffer.cdata();
            lumo_serve_bench::answerSum(
                std::string_view(static_cast<const char*>(data.data()), data.size()), answer);
            buffer.consume(buffer.size());
            ws.write(net::buffer(answer));
        }
    } catch (const std::exception&) {
        // the page went away
    }
}

}  // namespace

int main() {
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    std::printf("ws://127.0.0.1:%u/\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket);
        std::thread(serve, std::move(socket)).detach();
    }
}
