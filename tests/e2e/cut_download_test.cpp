// Downloads cut short against the built program: a client that takes the first kilobyte of a
// file reply and then closes or resets its connection costs only that connection. The
// program is a real process here because the fault lives in its signal disposition, which a
// test process of its own would hide.
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vanto::test_support::HeadlessProgram;

// Large enough that the reply is far from sent when the client goes: the client's small
// receive window and the socket buffers hold a few hundred kilobytes at most.
constexpr std::uintmax_t FILE_BYTES = 8 * 1024 * 1024;

void write_sparse_file(fs::path const& path)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "ID3";
    fs::resize_file(path, FILE_BYTES);
}

enum class Cut { Close, Reset };

// Asks for `target`, takes about a kilobyte of the reply and goes away.
std::string take_a_kilobyte_and_go(std::uint16_t port, std::string const& target, Cut cut)
{
    int fd = vanto::test_support::connect_to(port, 4096);
    if (fd < 0)
        return {};
    vanto::test_support::send_text(
        fd, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port));
    std::string received;
    char buffer[1024];
    while (received.size() < 1024) {
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    if (cut == Cut::Reset) {
        linger abort_on_close { .l_onoff = 1, .l_linger = 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    ::close(fd);
    return received;
}

int state_status(std::uint16_t port)
{
    auto reply = vanto::test_support::parse_http_reply(vanto::test_support::http_get(port, "/api/state"));
    return reply ? reply->status : 0;
}

int open_connections(std::uint16_t port)
{
    auto reply = vanto::test_support::parse_http_reply(vanto::test_support::http_get(port, "/api/runtime/clients"));
    if (!reply || reply->status != 200)
        return -1;
    return nlohmann::json::parse(reply->body, nullptr, false).value("activeConnections", -1);
}

void wait_until_alone_or_ended(std::uint16_t port, HeadlessProgram& program)
{
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (open_connections(port) == 1 || program.wait_for_end(0ms))
            return;
        std::this_thread::sleep_for(10ms);
    }
}

TEST(CutDownloads, EveryFileRouteSurvivesAClientThatLeavesMidReply)
{
    vanto::test_support::TempDir folder;
    auto data_dir = folder.path() / "data";
    write_sparse_file(data_dir / "cache" / "youtube" / "audio" / "song.mp3");
    write_sparse_file(data_dir / "cache" / "youtube" / "thumbs" / "cover.jpg");
    write_sparse_file(data_dir / "assets" / "upload.png");
    write_sparse_file(data_dir / "static-overlays" / "banner.webm");
    auto port = vanto::test_support::reserved_loopback_port();
    HeadlessProgram program({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = port });
    ASSERT_TRUE(program.wait_until_listening(60s)) << program.output();

    // Uploads are served as static-overlay items whose file lies in the uploads folder.
    nlohmann::json state { { "staticOverlay",
        { { "items",
            nlohmann::json::array({
                { { "id", "upload" }, { "sourcePath", (data_dir / "assets" / "upload.png").string() } },
                { { "id", "banner" }, { "sourcePath", (data_dir / "static-overlays" / "banner.webm").string() } },
            }) } } } };
    auto stored = vanto::test_support::parse_http_reply(vanto::test_support::http_exchange(port,
        fmt::format("PUT /api/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n{}",
            port, state.dump().size(), state.dump())));
    ASSERT_TRUE(stored && stored->status == 200) << (stored ? stored->head + stored->body : "no reply");

    std::string const routes[] = {
        "/api/youtube/audio/song.mp3",
        "/api/youtube/thumb/cover.jpg",
        "/api/static-overlay/asset/upload",
        "/api/static-overlay/asset/banner",
    };
    for (auto const& route : routes) {
        for (auto cut : { Cut::Close, Cut::Reset }) {
            auto row = fmt::format("{} cut by {}", route, cut == Cut::Close ? "close" : "reset");
            auto received = take_a_kilobyte_and_go(port, route, cut);
            ASSERT_TRUE(received.starts_with("HTTP/1.1 200")) << row << ": " << received.substr(0, 200);
            // The server finds the peer gone at its next write, which the freed window
            // allows at once: the cut connection's place is back (the poll that asks holds
            // the one left), or the program that write killed has ended.
            wait_until_alone_or_ended(port, program);
            auto ended = program.wait_for_end(0ms);
            ASSERT_FALSE(ended) << row << ": the program ended, "
                                << (WIFSIGNALED(*ended) ? fmt::format("killed by signal {}", WTERMSIG(*ended))
                                                        : fmt::format("status {}", WEXITSTATUS(*ended)));
            EXPECT_EQ(state_status(port), 200) << row;
        }
    }
    EXPECT_EQ(program.stop(SIGTERM), 0);
}

}
