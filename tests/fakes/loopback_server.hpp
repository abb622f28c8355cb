#pragma once

#include "fakes/test_ca.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vanto::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One accepted connection of a fake server, TLS or plain, used with blocking calls from the
// connection's own thread. Bytes read past what a caller asked for stay buffered.
class FakeStream {
public:
    FakeStream(tcp::socket socket, asio::ssl::context* tls);

    bool handshake();
    // Reads until `delimiter` (included in the answer); nothing on EOF, error or over `limit`.
    std::optional<std::string> read_until(std::string_view delimiter, std::size_t limit = 64 * 1024);
    // Reads at least one byte more into the buffer; false on EOF or error.
    bool fill();
    std::string& buffer() { return m_buffer; }
    bool write(std::string_view bytes);
    // Aborts the connection with a TCP reset.
    void reset();
    // Wakes blocked reads and writes; used when the server stops.
    void shut_down();
    tcp::socket& socket();

private:
    std::optional<tcp::socket> m_plain;
    std::optional<asio::ssl::stream<tcp::socket>> m_tls;
    std::string m_buffer;
    std::mutex m_close_mutex;
    bool m_closed = false;
};

enum class UseTls { Yes, No };

// Listens on 127.0.0.1 with a port the system picks and runs the handler on a thread per
// connection. Stopping wakes every blocked call and joins the threads.
class LoopbackServer {
public:
    using Handler = std::function<void(FakeStream& stream, std::size_t connection_index)>;

    LoopbackServer(UseTls tls, TestCertificates const* certificates, Handler handler);
    ~LoopbackServer();
    LoopbackServer(LoopbackServer const&) = delete;
    LoopbackServer& operator=(LoopbackServer const&) = delete;

    std::uint16_t port() const { return m_port; }
    std::size_t connection_count() const;
    void stop();

private:
    void accept_loop();

    asio::io_context m_io;
    std::optional<asio::ssl::context> m_tls;
    tcp::acceptor m_acceptor;
    std::uint16_t m_port = 0;
    Handler m_handler;
    mutable std::mutex m_mutex;
    bool m_stopping = false;
    std::vector<std::shared_ptr<FakeStream>> m_streams;
    std::vector<std::thread> m_threads;
    std::thread m_accept_thread;
};

}
