// The built program, headless, is told to end while its work waits on the outside world: a
// yt-dlp that never ends, a cloud that accepts and never answers, a sound host that does the
// same. Whatever waits, it must end at once with status 0 and leave no process it started.
#include "common/process_stop.hpp"
#include "fakes/loopback_server.hpp"
#include "live_session/hotkeys.hpp"
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HeadlessProgram;

// The target is 2 s; the bound leaves room for a busy machine and still fails a stop that
// waits for a yt-dlp time-out (120 s), a cloud time-out (30 s) or a connection drain (15 s).
constexpr auto STOP_BOUND = 5s;
constexpr std::string_view MARK_VARIABLE = "VANTO_QUIT_TEST_MARK";
// RFC 8032's first test key: any well-formed key lets a sync go as far as the cloud.
constexpr std::string_view PACKAGE_KEY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Every yt-dlp launcher the program may try (the configured path, "yt-dlp" and "python3" on
// PATH) is this script: it notes its process id and name, starts a child of its own as yt-dlp
// may (an extractor, ffmpeg) and notes that child's id, then hangs.
constexpr std::string_view HANGING_YTDLP = R"(#!/bin/sh
PATH=/usr/bin:/bin
printf '%s %s\n' "$$" "${0##*/}" >> "${0%/*}/../started"
sleep 300 &
printf '%s\n' "$!" >> "${0%/*}/../grandchildren"
exec sleep 300
)";

// A yt-dlp that starts a daemon, which leaves yt-dlp's process group and session, and then
// exits or hangs as its first argument to `sh -c` says; the daemon notes its id.
std::string ytdlp_leaving_a_daemon(std::string_view then)
{
    return fmt::format(R"(#!/bin/sh
PATH=/usr/bin:/bin
setsid -f sh -c 'echo $$ >> "$0"; exec sleep 903' "${{0%/*}}/../daemons" </dev/null >/dev/null 2>&1
while [ ! -s "${{0%/*}}/../daemons" ]; do sleep 0.01; done
{}
)",
        then);
}

// A plain HTTP listener that reads whatever comes and never answers.
fakes::LoopbackServer silent_listener()
{
    return fakes::LoopbackServer(fakes::UseTls::No, nullptr, [](fakes::FakeStream& stream, std::size_t) {
        while (stream.fill()) { }
    });
}

void write_executable(fs::path const& file, std::string_view text)
{
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_all);
}

std::vector<std::string> lines_of(fs::path const& file)
{
    std::vector<std::string> lines;
    std::ifstream input(file);
    for (std::string line; std::getline(input, line);)
        lines.push_back(line);
    return lines;
}

bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Whether the process is alive; a zombie counts as gone.
bool process_running(std::string const& pid)
{
    std::ifstream status("/proc/" + pid + "/stat");
    std::string stat_line;
    if (!std::getline(status, stat_line))
        return false;
    auto state_at = stat_line.rfind(')');
    return state_at != std::string::npos && state_at + 2 < stat_line.size() && stat_line[state_at + 2] != 'Z';
}

// Processes still alive (zombies count as gone) whose environment holds `mark`, but `except`:
// the program hands its environment to every child, and the children to theirs.
std::vector<std::string> processes_marked(std::string const& mark, pid_t except = 0)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator("/proc", error)) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream environment(entry.path() / "environ");
        std::stringstream bytes;
        bytes << environment.rdbuf();
        if (bytes.str().find(mark) == std::string::npos || !process_running(name) || name == std::to_string(except))
            continue;
        std::ifstream command(entry.path() / "cmdline");
        std::string command_line;
        std::getline(command, command_line, '\0');
        found.push_back(fmt::format("{} {}", name, command_line));
    }
    return found;
}

std::string request(std::string_view method, std::string_view target, std::uint16_t port, std::string_view body)
{
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: "
                       "{}\r\nConnection: close\r\n\r\n{}",
        method, target, port, body.size(), body);
}

enum class Outside { HangingYtdlp, SilentCloud, SilentSoundHost };

struct QuitCase {
    std::string_view name;
    Outside outside;
    int signal_number;
};

void PrintTo(QuitCase const& test_case, std::ostream* out) { *out << test_case.name; }

// The program on a fresh data folder whose every outside service is one of these loopback
// stand-ins, with callers whose requests wait on them.
class WaitingProgram {
public:
    explicit WaitingProgram(std::string_view mark, std::string_view ytdlp = HANGING_YTDLP)
    {
        fs::create_directories(m_folder.path() / "bin");
        for (auto const* name : { "yt-dlp", "python3" })
            write_executable(m_folder.path() / "bin" / name, ytdlp);
        write_executable(m_folder.path() / "bin" / "configured-yt-dlp", ytdlp);
        m_program.emplace(test_support::ProgramLaunch {
            .binary = VANTO_BINARY,
            .data_dir = m_folder.path() / "data",
            .port = m_port,
            .environment = {
                { "PATH", (m_folder.path() / "bin").string() },
                { "VANTO_YTDLP_PATH", (m_folder.path() / "bin" / "configured-yt-dlp").string() },
                { "VANTO_CLOUD_BASE_URL", fmt::format("http://127.0.0.1:{}", m_silent.port()) },
                { "VANTO_PACKAGE_PUBLIC_KEY", std::string(PACKAGE_KEY) },
                { std::string(MARK_VARIABLE), std::string(mark) },
            },
        });
    }

    ~WaitingProgram()
    {
        m_program.reset();
        m_silent.stop();
        for (auto& caller : m_callers)
            caller.join();
    }

    WaitingProgram(WaitingProgram const&) = delete;
    WaitingProgram& operator=(WaitingProgram const&) = delete;

    HeadlessProgram& program() { return *m_program; }

    // Sends the request on a thread of its own, which waits for whatever answer comes.
    void call(std::string text)
    {
        m_callers.emplace_back([this, text = std::move(text)] {
            int fd = test_support::connect_to(m_port);
            if (fd < 0)
                return;
            test_support::send_text(fd, text);
            auto reply = test_support::read_until_closed(fd, 60s);
            ::close(fd);
            std::lock_guard lock(m_replies_mutex);
            m_replies.push_back(std::move(reply));
        });
    }

    // What every caller was answered, once each has seen its connection end.
    std::vector<std::string> replies()
    {
        for (auto& caller : m_callers)
            caller.join();
        m_callers.clear();
        std::lock_guard lock(m_replies_mutex);
        return m_replies;
    }

    // Connections the program holds open, as it reports them (the asking one included).
    int open_connections() const
    {
        auto reply = test_support::http_get(m_port, "/api/runtime/clients");
        auto body = reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4));
        return nlohmann::json::parse(body, nullptr, false).value("activeConnections", -1);
    }

    std::uint16_t port() const { return m_port; }
    std::uint16_t silent_port() const { return m_silent.port(); }

    // Starts work that waits on `outside` and answers once it waits there.
    bool start_waiting_work(Outside outside)
    {
        switch (outside) {
        case Outside::HangingYtdlp:
            for (auto const* title : { "lagu satu", "lagu dua", "lagu tiga" })
                call(request("POST", "/api/youtube/queue", m_port, fmt::format(R"({{"query":"{}"}})", title)));
            return wait_until([&] { return started_ytdlp().size() >= 3; }, 30s);
        case Outside::SilentCloud:
            for (int index = 0; index < 50; ++index)
                call(request("POST", "/api/overlay-packages/sync", m_port, R"({"force":true})"));
            // The syncs run one at a time: one waits at the cloud, the others for their turn.
            return wait_until([&] { return m_silent.connection_count() >= 1; }, 30s);
        case Outside::SilentSoundHost:
            for (int index = 0; index < 4; ++index) {
                auto target = fmt::format(
                    "/api/notif-sound/proxy?url=http%3A%2F%2F127.0.0.1%3A{}%2Fding{}.mp3", m_silent.port(), index);
                call(request("GET", target, m_port, ""));
            }
            return wait_until([&] { return m_silent.connection_count() >= 4; }, 30s);
        }
        return false;
    }

    // "<pid> <launcher name>" of every yt-dlp the program started.
    std::vector<std::string> started_ytdlp() const { return lines_of(m_folder.path() / "started"); }
    // The process id of the child that each of those started.
    std::vector<std::string> ytdlp_children() const { return lines_of(m_folder.path() / "grandchildren"); }
    // The process id of each daemon a yt-dlp started.
    std::vector<std::string> daemons() const { return lines_of(m_folder.path() / "daemons"); }

private:
    test_support::TempDir m_folder;
    std::uint16_t m_port = test_support::reserved_loopback_port();
    fakes::LoopbackServer m_silent = silent_listener();
    std::optional<HeadlessProgram> m_program;
    std::vector<std::thread> m_callers;
    std::mutex m_replies_mutex;
    std::vector<std::string> m_replies;
};

std::string unique_mark()
{
    return fmt::format("{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
}

class QuitWhileWaiting : public ::testing::TestWithParam<QuitCase> { };

TEST_P(QuitWhileWaiting, EndsAtOnceWithStatusZeroAndLeavesNoProcess)
{
    auto const& test_case = GetParam();
    auto mark = unique_mark();
    WaitingProgram waiting(mark);
    auto& program = waiting.program();
    ASSERT_TRUE(program.wait_until_listening(60s)) << program.output();
    ASSERT_TRUE(waiting.start_waiting_work(test_case.outside)) << program.output();
    // Let the rest of the callers reach the program and queue behind the first.
    std::this_thread::sleep_for(300ms);

    auto const signalled = std::chrono::steady_clock::now();
    program.send_signal(test_case.signal_number);
    auto status = program.wait_for_end(STOP_BOUND);
    auto const took
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    std::printf("[ measured ] %s: ended %lld ms after the signal\n", std::string(test_case.name).c_str(),
        static_cast<long long>(took.count()));
    RecordProperty("stop_ms", static_cast<int>(took.count()));

    ASSERT_TRUE(status.has_value()) << "still running " << STOP_BOUND.count() << " s after the signal\n"
                                    << program.output();
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
                                    << program.output();
    EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0) << program.output();
    auto left = processes_marked(fmt::format("{}={}", MARK_VARIABLE, mark));
    EXPECT_TRUE(left.empty()) << "still running: " << ::testing::PrintToString(left);
    if (test_case.outside == Outside::HangingYtdlp) {
        // One run per addition: the stop tried no further launcher.
        auto started = waiting.started_ytdlp();
        EXPECT_EQ(started.size(), 3u) << ::testing::PrintToString(started);
        for (auto const& line : started)
            EXPECT_TRUE(line.ends_with(" configured-yt-dlp")) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Outside, QuitWhileWaiting,
    ::testing::Values(QuitCase { "HangingYtdlpTerm", Outside::HangingYtdlp, SIGTERM },
        QuitCase { "HangingYtdlpInterrupt", Outside::HangingYtdlp, SIGINT },
        QuitCase { "HangingYtdlpHangup", Outside::HangingYtdlp, SIGHUP },
        QuitCase { "SilentCloudTerm", Outside::SilentCloud, SIGTERM },
        QuitCase { "SilentSoundHostTerm", Outside::SilentSoundHost, SIGTERM }),
    [](auto const& info) { return std::string(info.param.name); });

// Eleven callers wait on the program when it is told to end: song requests behind a hanging
// yt-dlp (three runs, the rest sharing them) and sound downloads from a host that never
// answers. Each gets a whole error reply before the program ends, the song requests saying
// that the application is ending and the downloads that the sound failed; none sees its
// connection closed bare.
TEST(QuitWhileWaiting, EveryWaitingRequestIsAnsweredThatTheApplicationIsEnding)
{
    WaitingProgram waiting(unique_mark());
    auto& program = waiting.program();
    ASSERT_TRUE(program.wait_until_listening(60s)) << program.output();
    char const* const titles[] = { "lagu satu", "lagu dua", "lagu tiga" };
    for (int index = 0; index < 8; ++index)
        waiting.call(request(
            "POST", "/api/youtube/queue", waiting.port(), fmt::format(R"({{"query":"{}"}})", titles[index % 3])));
    for (int index = 0; index < 3; ++index) {
        auto target = fmt::format(
            "/api/notif-sound/proxy?url=http%3A%2F%2F127.0.0.1%3A{}%2Fding{}.mp3", waiting.silent_port(), index);
        waiting.call(request("GET", target, waiting.port(), ""));
    }
    ASSERT_TRUE(wait_until([&] { return waiting.started_ytdlp().size() >= 3; }, 30s)) << program.output();
    // All eleven are in and waiting (the twelfth connection is the one that asks).
    ASSERT_TRUE(wait_until([&] { return waiting.open_connections() == 12; }, 30s)) << waiting.open_connections();

    program.send_signal(SIGTERM);
    auto status = program.wait_for_end(STOP_BOUND);
    ASSERT_TRUE(status.has_value()) << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
    auto replies = waiting.replies();
    ASSERT_EQ(replies.size(), 11u);
    int bare = 0;
    int ending = 0;
    int sound_failed = 0;
    for (auto const& reply : replies) {
        bare += reply.empty() ? 1 : 0;
        ending += reply.find(std::string(APPLICATION_ENDING_TEXT)) != std::string::npos ? 1 : 0;
        sound_failed += reply.starts_with("HTTP/1.1 502 ") && reply.ends_with(R"({"error":"sound-failed","ok":false})");
    }
    EXPECT_EQ(bare, 0);
    EXPECT_EQ(ending, 8) << ::testing::PrintToString(replies);
    EXPECT_EQ(sound_failed, 3) << ::testing::PrintToString(replies);
    std::printf("[ measured ] %d of 11 waiting callers closed bare\n", bare);
}

// Killed outright, the program runs no code of its own: the kernel must end its yt-dlp runs,
// and what each yt-dlp started goes with it.
TEST(QuitWhileWaiting, AKilledProgramLeavesNoYtdlpRunning)
{
    auto mark = unique_mark();
    WaitingProgram waiting(mark);
    auto& program = waiting.program();
    ASSERT_TRUE(program.wait_until_listening(60s)) << program.output();
    ASSERT_TRUE(waiting.start_waiting_work(Outside::HangingYtdlp)) << program.output();
    ASSERT_TRUE(wait_until([&] { return waiting.ytdlp_children().size() >= 3; }, 30s)) << program.output();

    program.kill_now();
    auto marked = fmt::format("{}={}", MARK_VARIABLE, mark);
    wait_until([&] { return processes_marked(marked).empty(); }, 5s);
    EXPECT_TRUE(processes_marked(marked).empty())
        << "still running: " << ::testing::PrintToString(processes_marked(marked));
    for (auto const& child : waiting.ytdlp_children())
        EXPECT_FALSE(process_running(child)) << "yt-dlp's child " << child << " outlived the killed program";
}

// A process that yt-dlp starts and that leaves its group and session (a daemon, by setsid) is
// still the program's: it ends with the run that started it, and one still running when the
// program quits ends with the program.
TEST(QuitWhileWaiting, ADaemonYtdlpStartedEndsWithItsRunAndWithTheProgram)
{
    {
        SCOPED_TRACE("yt-dlp exits");
        auto mark = unique_mark();
        WaitingProgram waiting(mark, ytdlp_leaving_a_daemon("exit 1"));
        auto& program = waiting.program();
        ASSERT_TRUE(program.wait_until_listening(60s)) << program.output();
        auto reply = test_support::http_exchange(
            waiting.port(), request("POST", "/api/youtube/queue", waiting.port(), R"({"query":"lagu satu"})"));
        EXPECT_FALSE(reply.empty());
        ASSERT_FALSE(waiting.daemons().empty()) << program.output();
        // The run is over once its reply is out: nothing it started may be left by then.
        auto left = processes_marked(fmt::format("{}={}", MARK_VARIABLE, mark), program.pid());
        EXPECT_TRUE(left.empty()) << "still running after the request: " << ::testing::PrintToString(left);
        EXPECT_EQ(program.stop(SIGTERM), 0);
    }
    {
        SCOPED_TRACE("the program quits while yt-dlp runs");
        auto mark = unique_mark();
        WaitingProgram waiting(mark, ytdlp_leaving_a_daemon("exec sleep 300"));
        auto& program = waiting.program();
        ASSERT_TRUE(program.wait_until_listening(60s)) << program.output();
        waiting.call(request("POST", "/api/youtube/queue", waiting.port(), R"({"query":"lagu dua"})"));
        ASSERT_TRUE(wait_until([&] { return !waiting.daemons().empty(); }, 30s)) << program.output();
        EXPECT_EQ(program.stop(SIGTERM, STOP_BOUND), 0) << program.output();
        auto left = processes_marked(fmt::format("{}={}", MARK_VARIABLE, mark));
        EXPECT_TRUE(left.empty()) << "still running after the program: " << ::testing::PrintToString(left);
    }
}

// A key press runs in a process of the program's file. On a display that accepts and never
// answers, the application's stop (or the press's own time limit) ends it, and the reason a
// press could not happen comes back from that process.
TEST(QuitWhileWaiting, AKeyPressOnAHungDisplayEndsAtTheStop)
{
    auto silent = silent_listener();
    ASSERT_GT(silent.port(), 6000);
    test_support::ScopedEnv display("DISPLAY", fmt::format("127.0.0.1:{}", silent.port() - 6000));
    std::stop_source stop;
    std::thread stopper([&] {
        wait_until([&] { return silent.connection_count() >= 1; }, 30s);
        stop.request_stop();
    });
    auto const started = std::chrono::steady_clock::now();
    auto const stopped = live_session::platform_key_presser(VANTO_BINARY, stop.get_token(), 60s)({ 65 });
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().text(), live_session::KEY_PRESSER_STOPPED_TEXT);

    auto const timed_out = live_session::platform_key_presser(VANTO_BINARY, std::stop_token(), 300ms)({ 65 });
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().text(), live_session::KEY_PRESSER_TIMEOUT_TEXT);

    test_support::ScopedEnv no_display("DISPLAY", std::nullopt);
    auto const nowhere = live_session::platform_key_presser(VANTO_BINARY, std::stop_token(), 30s)({ 65 });
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(
        nowhere.error().text(), "No X display is available for key presses (DISPLAY is unset or cannot be opened).");
}

}
}
