// Starts the built program headless on a temporary data directory and a free port, talks to
// its overlay server over HTTP, and stops it with SIGTERM.
#include "app_context/config.hpp"
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto START_TIME_LIMIT = 60s;

using TempDir = vanto::test_support::TempDir;

using vanto::test_support::HeadlessProgram;
using vanto::test_support::HttpReply;
using vanto::test_support::overlay_listening_line;

// The files a running process has mapped, one path each.
std::vector<std::string> mapped_files(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> files;
    std::string line;
    while (std::getline(maps, line)) {
        auto slash = line.find('/');
        if (slash != std::string::npos)
            files.push_back(line.substr(slash));
    }
    return files;
}

// The mapped files that belong to the desktop shell: its module and the toolkit libraries
// that only the module may bring in.
std::vector<std::string> desktop_libraries_in(std::vector<std::string> const& files)
{
    constexpr std::string_view DESKTOP_LIBRARIES[] = { "vanto-shell-gtk", "libgtk-", "libgdk-", "libwebkit2gtk",
        "libjavascriptcoregtk", "libayatana-appindicator", "libsoup" };
    std::vector<std::string> found;
    for (auto const& file : files) {
        auto name = fs::path(file).filename().string();
        for (auto library : DESKTOP_LIBRARIES) {
            if (name.starts_with(library))
                found.push_back(file);
        }
    }
    return found;
}

std::string joined(std::vector<std::string> const& lines)
{
    std::string text;
    for (auto const& line : lines)
        text += line + "\n";
    return text;
}

std::optional<HttpReply> http_get(std::uint16_t port, std::string const& path)
{
    return vanto::test_support::parse_http_reply(vanto::test_support::http_get(port, path, "Connection: close\r\n"));
}

TEST(HeadlessProgram, ServesTheOverlayApiAndPagesUntilSigterm)
{
    TempDir folder;
    auto data_dir = folder.path() / "data";
    auto port = vanto::test_support::reserved_loopback_port();
    HeadlessProgram program({ .binary = VANTO_BINARY, .data_dir = data_dir, .port = port });
    ASSERT_TRUE(program.wait_until_listening(START_TIME_LIMIT)) << program.output();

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

// Whether a socket without SO_REUSEADDR, as another test's pick of a port or an outgoing
// connection's own port, may bind 127.0.0.1:port.
bool plain_bind_succeeds(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The tests tell the program its port before it starts; the port is held for them from the
// pick on, before the program listens, while it does and after it ends, and the program
// listens on it all the same.
TEST(HeadlessProgram, ListensOnAPortTheTestsHoldWhichNothingElseTakes)
{
    TempDir folder;
    auto port = vanto::test_support::reserved_loopback_port();
    EXPECT_FALSE(plain_bind_succeeds(port)) << "picked, not yet told";
    for (auto run : { "first", "restart" }) {
        SCOPED_TRACE(run);
        HeadlessProgram program({ .binary = VANTO_BINARY, .data_dir = folder.path() / "data", .port = port });
        ASSERT_TRUE(program.wait_until_listening(START_TIME_LIMIT)) << program.output();
        auto state = http_get(port, "/api/state");
        ASSERT_TRUE(state);
        EXPECT_EQ(state->status, 200) << state->head;
        EXPECT_FALSE(plain_bind_succeeds(port)) << "while the program listens";
        EXPECT_EQ(program.stop(SIGTERM), 0);
        EXPECT_FALSE(plain_bind_succeeds(port)) << "after the program ended";
    }
}

TEST(HeadlessProgram, NeverMapsTheDesktopModuleOrItsToolkit)
{
    // The module is built beside the program, so only the program's choice keeps it out.
    ASSERT_TRUE(fs::is_regular_file(fs::path(VANTO_BINARY).parent_path() / "vanto-shell-gtk.so"));
    TempDir folder;
    auto port = vanto::test_support::reserved_loopback_port();
    HeadlessProgram program({ .binary = VANTO_BINARY, .data_dir = folder.path() / "data", .port = port });
    ASSERT_TRUE(program.wait_until_listening(START_TIME_LIMIT)) << program.output();

    auto files = mapped_files(program.pid());
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(joined(desktop_libraries_in(files)), "");
    // The check itself recognises the libraries it looks for.
    std::vector<std::string> const desktop
        = { "/usr/lib/x86_64-linux-gnu/libgtk-3.so.0.2406.32", "/opt/vanto/vanto-shell-gtk.so" };
    EXPECT_EQ(desktop_libraries_in(desktop).size(), 2u);
    EXPECT_EQ(program.stop(SIGTERM), 0);
}

// A program whose desktop module is missing or broken runs headless on a display, and says why.
TEST(HeadlessProgram, FallsBackToHeadlessWhenTheDesktopModuleCannotLoad)
{
    struct Case {
        char const* name;
        std::optional<std::string> module_bytes;
        char const* reason;
    };
    Case const cases[] = {
        { "missing", std::nullopt, "is missing" },
        { "broken", std::string("not a shared library\n"), "could not be loaded" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        TempDir folder;
        // A copy of the program in a folder of its own, where its module is as the case says.
        auto binary = folder.path() / "vanto";
        std::error_code error;
        fs::create_hard_link(VANTO_BINARY, binary, error);
        if (error) {
            ASSERT_TRUE(fs::copy_file(VANTO_BINARY, binary));
        }
        auto module = folder.path() / "vanto-shell-gtk.so";
        if (test_case.module_bytes)
            std::ofstream(module) << *test_case.module_bytes;

        auto port = vanto::test_support::reserved_loopback_port();
        // Not told to stay headless, and offered a display it never reaches.
        HeadlessProgram program(
            { .binary = binary, .arguments = {}, .data_dir = folder.path() / "data", .port = port, .display = ":97" });
        auto listening = overlay_listening_line(port);
        // The last line of the start-up report.
        ASSERT_TRUE(program.wait_for_output("Running headless; stop with Ctrl+C.", START_TIME_LIMIT))
            << program.output();
        EXPECT_NE(program.output().find(listening), std::string::npos) << program.output();
        auto expected
            = "The desktop shell could not start (the desktop module " + module.string() + " " + test_case.reason;
        EXPECT_NE(program.output().find(expected), std::string::npos) << program.output();
        EXPECT_NE(program.output().find("); running headless."), std::string::npos) << program.output();

        auto state = http_get(port, "/api/state");
        ASSERT_TRUE(state);
        EXPECT_EQ(state->status, 200) << state->head;
        EXPECT_EQ(joined(desktop_libraries_in(mapped_files(program.pid()))), "");
        EXPECT_EQ(program.stop(SIGTERM), 0);
    }
}

// A headless program is only its overlay server: with its port held by another process it ends
// at once with status 1 and says which port and how to choose another.
TEST(HeadlessProgram, EndsWithStatusOneWhenItsPortIsTaken)
{
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto port = ntohs(address.sin_port);

    TempDir folder;
    HeadlessProgram program({ .binary = VANTO_BINARY, .data_dir = folder.path() / "data", .port = port });
    auto status = program.wait_for_end(START_TIME_LIMIT);
    ::close(holder);
    ASSERT_TRUE(status) << "still running with its port taken: " << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << program.output();
    auto expected = "Overlay server could not listen on port " + std::to_string(port) + ": Address already in use.";
    EXPECT_NE(program.output().find(expected), std::string::npos) << program.output();
    EXPECT_NE(program.output().find("VANTO_OVERLAY_PORT"), std::string::npos) << program.output();
    EXPECT_EQ(program.output().find("Running headless"), std::string::npos) << program.output();
}

// Desktop sessions often start programs with a soft limit of 1,024 descriptors, below what a
// thousand connections beside the database and children need. The program raises the soft
// limit to the hard one, and the server sizes its connection bound by what it got, leaving
// room for the rest; both are in the server's log.
TEST(HeadlessProgram, RaisesItsDescriptorLimitAndSizesItsConnectionsByIt)
{
    rlimit own {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    struct Case {
        std::string limits; // soft:hard, as prlimit takes them
        std::uint64_t limit; // the soft limit the program then has
    };
    std::vector<Case> cases { { "1024:1024", 1024 } };
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max >= 2048)
        cases.push_back({ fmt::format("1024:{}", own.rlim_max), own.rlim_max });
    std::regex const logged(R"( descriptor limit (\d+) with (\d+) open: at most (\d+) connections open\n)");
    for (auto const& c : cases) {
        TempDir folder;
        auto data_dir = folder.path() / "data";
        auto port = vanto::test_support::reserved_loopback_port();
        HeadlessProgram program({ .binary = "/usr/bin/prlimit",
            .arguments = { "--nofile=" + c.limits, VANTO_BINARY, "--headless" },
            .data_dir = data_dir,
            .port = port });
        ASSERT_TRUE(program.wait_until_listening(START_TIME_LIMIT)) << c.limits << "\n" << program.output();
        std::ifstream log(data_dir / "overlay-server.log");
        std::string lines(std::istreambuf_iterator<char>(log), {});
        std::smatch found;
        ASSERT_TRUE(std::regex_search(lines, found, logged)) << c.limits << "\n" << lines;
        auto open = std::stoull(found[2]);
        // What the program holds, less a sixteenth for later needs and one for draining.
        auto sixteenth
            = std::clamp<std::uint64_t>(c.limit / 16, 4, 128) + std::clamp<std::uint64_t>(c.limit / 16, 2, 256);
        EXPECT_EQ(std::stoull(found[1]), c.limit) << lines;
        EXPECT_EQ(std::stoull(found[3]), std::min<std::uint64_t>(1024, c.limit - open - sixteenth)) << lines;
        EXPECT_LT(open, 128u) << "an idle program holds a few dozen descriptors\n" << lines;
        EXPECT_EQ(program.stop(SIGTERM), 0) << c.limits;
    }
}

// --version answers at once, without a data folder, a port or a shell.
TEST(HeadlessProgram, VersionPrintsTheProductVersionAndTouchesNothing)
{
    TempDir folder;
    auto data_dir = folder.path() / "data";
    auto command = "VANTO_APP_DATA_DIR='" + data_dir.string() + "' '" + VANTO_BINARY + "' --version";
    auto* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (auto count = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, count);
    auto status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(output, std::string(vanto::PRODUCT_NAME) + " " + std::string(vanto::PRODUCT_VERSION) + "\n");
    EXPECT_FALSE(fs::exists(data_dir));
}

}
