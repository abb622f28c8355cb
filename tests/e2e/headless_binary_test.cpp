// Starts the built program headless on a temporary data directory and a free port, talks to
// its overlay server over HTTP, and stops it with SIGTERM.
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto START_TIME_LIMIT = 60s;

using TempDir = vanto::test_support::TempDir;

std::uint16_t free_port()
{
    int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(socket_fd);
    return ntohs(address.sin_port);
}

using vanto::test_support::HttpReply;

std::optional<HttpReply> http_get(std::uint16_t port, std::string const& path)
{
    return vanto::test_support::parse_http_reply(vanto::test_support::http_get(port, path, "Connection: close\r\n"));
}

// The program as a child process with its standard output on a pipe.
class Program {
public:
    Program(fs::path const& data_dir, std::uint16_t port)
    {
        int pipe_fds[2];
        EXPECT_EQ(::pipe(pipe_fds), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(pipe_fds[1], STDOUT_FILENO);
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
            ::setenv("VANTO_APP_DATA_DIR", data_dir.c_str(), 1);
            ::setenv("VANTO_OVERLAY_PORT", std::to_string(port).c_str(), 1);
            // No desktop, and no keyring of the user running the tests.
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::execl(VANTO_BINARY, VANTO_BINARY, "--headless", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        m_output = pipe_fds[0];
    }

    ~Program()
    {
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_output);
    }

    // Reads the output until a line contains `text`; the output read so far otherwise.
    bool wait_for_output(std::string const& text, std::chrono::seconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_seen.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd wait { m_output, POLLIN, 0 };
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buffer[1024];
            auto received = ::read(m_output, buffer, sizeof buffer);
            if (received <= 0)
                return false;
            m_seen.append(buffer, static_cast<std::size_t>(received));
        }
        return true;
    }

    // Sends the signal and answers the exit status, or nothing when it does not end in time.
    std::optional<int> stop(int signal_number)
    {
        ::kill(m_pid, signal_number);
        for (int attempt = 0; attempt < 200; ++attempt) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(50'000);
        }
        return std::nullopt;
    }

    std::string const& output() const { return m_seen; }

private:
    pid_t m_pid = -1;
    int m_output = -1;
    bool m_exited = false;
    std::string m_seen;
};

TEST(HeadlessProgram, ServesTheOverlayApiAndPagesUntilSigterm)
{
    TempDir folder;
    auto data_dir = folder.path() / "data";
    auto port = free_port();
    Program program(data_dir, port);
    auto listening = "Overlay server listening on http://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_TRUE(program.wait_for_output(listening, START_TIME_LIMIT)) << program.output();

    auto state = http_get(port, "/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200) << state->head;
    auto document = nlohmann::json::parse(state->body, nullptr, false);
    ASSERT_TRUE(document.is_object()) << state->body;
    EXPECT_EQ(document["tiktok"]["status"], "disconnected");
    EXPECT_EQ(document["activity"], nlohmann::json::array({ "Desktop local state initialized" }));

    auto page = http_get(port, "/overlay/chat");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << page->head;
    EXPECT_NE(page->head.find("text/html"), std::string::npos) << page->head;
    EXPECT_FALSE(page->body.empty());

    auto status = http_get(port, "/api/settings/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200) << status->head;
    auto settings = nlohmann::json::parse(status->body, nullptr, false);
    EXPECT_EQ(settings["account"]["clientUuid"].get<std::string>().size(), 36u) << status->body;

    EXPECT_TRUE(fs::is_regular_file(data_dir / "vanto.db"));
    EXPECT_TRUE(fs::is_regular_file(data_dir / "secret" / "vanto-local.key.dpapi"));
    EXPECT_EQ(program.stop(SIGTERM), 0);
}

}
