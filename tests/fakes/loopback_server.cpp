/*
 * Accepts loopback connections and runs a handler for each on its own thread, hiding from it
 * whether the bytes travel plain or through TLS. The accept thread registers each stream before
 * starting its thread, so stopping can reach connections still in their handshake or handler.
 * Stopping shuts the sockets down to end blocked calls, then joins the accept thread before the
 * connection threads.
 */
#include "fakes/loopback_server.hpp"

#include <sys/socket.h>

namespace vanto::fakes {

FakeStream::FakeStream(tcp::socket socket, asio::ssl::context* tls)
{
    // Exactly one of the two optionals is filled, and the other methods pick their path by testing
    // m_tls.
    if (tls)
        m_tls.emplace(std::move(socket), *tls);
    else
        m_plain.emplace(std::move(socket));
}

tcp::socket& FakeStream::socket() { return m_tls ? m_tls->next_layer() : *m_plain; }

bool FakeStream::handshake()
{
    if (!m_tls)
        return true;
    boost::system::error_code error;
    m_tls->handshake(asio::ssl::stream_base::server, error);
    return !error;
}

bool FakeStream::fill()
{
    char chunk[16 * 1024];
    boost::system::error_code error;
    std::size_t count
        = m_tls ? m_tls->read_some(asio::buffer(chunk), error) : m_plain->read_some(asio::buffer(chunk), error);
    if (error || count == 0)
        return false;
    m_buffer.append(chunk, count);
    return true;
}

std::optional<std::string> FakeStream::read_until(std::string_view delimiter, std::size_t limit)
{
    while (true) {
        if (auto at = m_buffer.find(delimiter); at != std::string::npos) {
            auto result = m_buffer.substr(0, at + delimiter.size());
            m_buffer.erase(0, at + delimiter.size());
            return result;
        }
        // The limit is tested only after the search fails, so a delimiter already buffered is
        // returned even beyond it. With 65536 bytes buffered and the default limit, one more read
        // of up to 16 KiB still happens.
        if (m_buffer.size() > limit || !fill())
            return std::nullopt;
    }
}

bool FakeStream::write(std::string_view bytes)
{
    boost::system::error_code error;
    if (m_tls)
        asio::write(*m_tls, asio::buffer(bytes.data(), bytes.size()), error);
    else
        asio::write(*m_plain, asio::buffer(bytes.data(), bytes.size()), error);
    return !error;
}

void FakeStream::reset()
{
    std::lock_guard lock(m_close_mutex);
    boost::system::error_code ignored;
    // A linger time of zero makes close send a reset instead of the normal FIN.
    socket().set_option(asio::socket_base::linger(true, 0), ignored);
    socket().close(ignored);
    m_closed = true;
}

void FakeStream::shut_down()
{
    std::lock_guard lock(m_close_mutex);
    // After reset() the descriptor is closed and its number may belong to another socket, hence
    // the check under the same mutex.
    if (!m_closed)
        ::shutdown(socket().native_handle(), SHUT_RDWR);
}

LoopbackServer::LoopbackServer(UseTls tls, TestCertificates const* certificates, Handler handler)
    : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    , m_handler(std::move(handler))
{
    if (tls == UseTls::Yes) {
        m_tls.emplace(asio::ssl::context::tls_server);
        m_tls->use_certificate_chain_file(certificates->certificate_file());
        m_tls->use_private_key_file(certificates->key_file(), asio::ssl::context::pem);
    }
    // Port 0 in the bind let the system choose, so the real number is read back here, before the
    // accept thread starts.
    m_port = m_acceptor.local_endpoint().port();
    m_accept_thread = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

std::size_t LoopbackServer::connection_count() const
{
    std::lock_guard lock(m_mutex);
    return m_streams.size();
}

void LoopbackServer::accept_loop()
{
    while (true) {
        boost::system::error_code error;
        tcp::socket socket(m_io);
        m_acceptor.accept(socket, error);
        std::lock_guard lock(m_mutex);
        // Checked under the lock that stop() takes: a connection is either registered in time to
        // be shut down there, or dropped here.
        if (m_stopping)
            return;
        if (error)
            continue;
        auto stream = std::make_shared<FakeStream>(std::move(socket), m_tls ? &*m_tls : nullptr);
        auto index = m_streams.size();
        m_streams.push_back(stream);
        m_threads.emplace_back([this, stream, index] {
            if (stream->handshake())
                m_handler(*stream, index);
            stream->shut_down();
        });
    }
}

void LoopbackServer::stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
        ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
        for (auto& stream : m_streams)
            stream->shut_down();
    }
    // Joined with the mutex released, because accept_loop needs it to see m_stopping. Once this
    // thread has ended, m_threads can no longer grow during the loop below.
    if (m_accept_thread.joinable())
        m_accept_thread.join();
    for (auto& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
}

}
