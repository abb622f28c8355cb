// What the keeper of dashboard changes costs while another process holds the database (a
// database browser with an open write transaction), measured on `vanto --headless`:
// - the resident memory 16 MB of 1 MB changes add while they are kept and while they are stored
//   once the database frees (anchor: the 150 MB they may cost at most);
// - whether a program started under an address-space limit starts again under it with the
//   journal those changes left;
// - with one small change kept for each of 400 sessions, how long a whole-document write takes
//   to be answered (anchor: its stated 5 s wait for the database) and how long SIGTERM takes to
//   end the program (anchor: the 3 s a quit waits for kept changes);
// - whether one change of a list of 330,000 empty records, stored with the database free under
//   a 400 MB address-space limit, leaves the program running.
// The first argument, when given, is the program to measure instead of the one built here; a
// second one, "memory", stops after the first two measures.
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vanto::test_support::HeadlessProgram;
using vanto::test_support::HttpReply;
using vanto::test_support::ProgramLaunch;
using vanto::test_support::resident_megabytes;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto START_LIMIT = 60s;
constexpr int LARGE_CHANGES = 20;
constexpr std::size_t LARGE_CHANGE_TEXT = 1'000'000;
constexpr int SESSIONS = 400;
constexpr char const* AS_LIMIT_RESTART = "1000000000";
constexpr char const* AS_LIMIT_LARGE_LIST = "400000000";

std::string g_binary = VANTO_BINARY;

// Another connection holding the file's write lock until it goes.
class WriteHold {
public:
    explicit WriteHold(fs::path const& file)
    {
        if (sqlite3_open_v2(file.c_str(), &m_connection, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK
            || sqlite3_exec(m_connection, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("the database could not be held");
    }
    WriteHold(WriteHold const&) = delete;
    WriteHold& operator=(WriteHold const&) = delete;
    ~WriteHold() { release(); }

    void release()
    {
        if (!m_connection)
            return;
        sqlite3_exec(m_connection, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_connection);
        m_connection = nullptr;
    }

private:
    sqlite3* m_connection = nullptr;
};

std::optional<HttpReply> exchange(std::uint16_t port, std::string_view method, std::string_view target,
    std::string_view body = {}, std::chrono::milliseconds limit = 200s)
{
    return vanto::test_support::parse_http_reply(vanto::test_support::http_exchange(port,
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: "
                    "{}\r\nConnection: close\r\n\r\n{}",
            method, target, port, body.size(), body),
        limit));
}

int status_of(std::optional<HttpReply> const& reply) { return reply ? reply->status : 0; }

std::unique_ptr<HeadlessProgram> start_program(
    fs::path const& data_dir, std::uint16_t port, std::optional<std::string> address_space = {})
{
    ProgramLaunch launch { .binary = g_binary, .data_dir = data_dir, .port = port };
    if (address_space) {
        launch.binary = "/usr/bin/prlimit";
        launch.arguments = { "--as=" + *address_space, g_binary, "--headless" };
    }
    auto program = std::make_unique<HeadlessProgram>(std::move(launch));
    if (!program->wait_until_listening(START_LIMIT))
        return nullptr;
    return program;
}

bool alive(HeadlessProgram& program) { return !program.wait_for_end(0ms); }

// The highest resident memory of the process while it runs, sampled every 10 ms.
class PeakSampler {
public:
    explicit PeakSampler(pid_t pid)
        : m_thread([this, pid] {
            while (!m_stop) {
                if (auto now = resident_megabytes(pid))
                    m_peak = std::max(m_peak.load(), *now);
                std::this_thread::sleep_for(10ms);
            }
        })
    {
    }
    PeakSampler(PeakSampler const&) = delete;
    PeakSampler& operator=(PeakSampler const&) = delete;
    ~PeakSampler() { finish(); }

    double finish()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_peak;
    }

private:
    std::atomic<bool> m_stop { false };
    std::atomic<double> m_peak { 0 };
    std::thread m_thread;
};

// A change of about 1 MB of many small records, the costliest text to hold parsed.
std::string large_change(int seq)
{
    std::string list = fmt::format(R"([{{"k":{}}})", seq);
    while (list.size() + 10 < LARGE_CHANGE_TEXT)
        list += R"(,{"k":1})";
    list += "]";
    return fmt::format(R"({{"page":"bench","seq":{},"patch":{{"list":{}}}}})", seq, list);
}

int kept_of(std::uint16_t port, std::string_view session)
{
    auto reply = exchange(port, "GET", fmt::format("/api/state/kept?sid={}", session));
    if (!reply)
        return -1;
    auto at = reply->body.find("\"kept\":");
    return at == std::string::npos ? -1 : std::atoi(reply->body.c_str() + at + 7);
}

// Sends the large changes with the database held; answers how many were taken (202).
int send_large_changes(std::uint16_t port)
{
    int taken = 0;
    for (int seq = 1; seq <= LARGE_CHANGES; ++seq)
        taken += status_of(exchange(port, "PATCH", "/api/state?sid=bench", large_change(seq))) == 202 ? 1 : 0;
    return taken;
}

bool measure_memory()
{
    vanto::test_support::TempDir folder;
    auto data_dir = folder.path() / "data";
    auto port = vanto::test_support::reserved_loopback_port();
    auto program = start_program(data_dir, port);
    if (!program) {
        fmt::print(stderr, "the program did not start\n");
        return false;
    }
    exchange(port, "PUT", "/api/state?sid=bench", R"({"title":"bench"})");
    std::this_thread::sleep_for(3s);
    auto const idle = resident_megabytes(program->pid()).value_or(0);

    double held_peak = 0;
    int taken = 0;
    {
        WriteHold hold(data_dir / "vanto.db");
        PeakSampler sampler(program->pid());
        taken = send_large_changes(port);
        // A read while they are kept applies every one of them.
        exchange(port, "GET", "/api/state?sid=bench");
        held_peak = sampler.finish();
    }
    auto journal_megabytes = fs::exists(data_dir / "state-journal")
        ? static_cast<double>(fs::file_size(data_dir / "state-journal")) / 1e6
        : 0.0;
    PeakSampler sampler(program->pid());
    auto deadline = SteadyClock::now() + 120s;
    while (kept_of(port, "bench") != 0 && SteadyClock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    auto const storing_peak = sampler.finish();
    fmt::print("kept_changes_rss_while_held: ours {:.1f} MB over idle ({} of {} changes of 1 MB taken, journal "
               "{:.1f} MB, idle {:.1f} MB), anchor 150.0 MB (the bound), ratio {:.2f}\n",
        held_peak - idle, taken, LARGE_CHANGES, journal_megabytes, idle, (held_peak - idle) / 150.0);
    fmt::print("kept_changes_rss_while_storing: ours {:.1f} MB over idle, anchor 150.0 MB (the bound), ratio {:.2f}\n",
        storing_peak - idle, (storing_peak - idle) / 150.0);
    return alive(*program);
}

bool measure_restart_under_limit()
{
    vanto::test_support::TempDir folder;
    auto data_dir = folder.path() / "data";
    auto port = vanto::test_support::reserved_loopback_port();
    int taken = 0;
    bool survived = false;
    {
        auto program = start_program(data_dir, port, AS_LIMIT_RESTART);
        if (!program) {
            fmt::print(stderr, "the program did not start under --as={}\n", AS_LIMIT_RESTART);
            return false;
        }
        WriteHold hold(data_dir / "vanto.db");
        taken = send_large_changes(port);
        survived = alive(*program);
        program->stop(SIGTERM, 30s);
    }
    auto journal_megabytes = fs::exists(data_dir / "state-journal")
        ? static_cast<double>(fs::file_size(data_dir / "state-journal")) / 1e6
        : 0.0;
    auto again = start_program(data_dir, port, AS_LIMIT_RESTART);
    bool const restarted = again && kept_of(port, "bench") >= 0;
    fmt::print("kept_changes_restart_under_as_limit: ours {} (started again with a journal of {:.1f} MB; {} of {} "
               "changes taken, program {} them), anchor 1 (started again), ratio {}\n",
        restarted ? 1 : 0, journal_megabytes, taken, LARGE_CHANGES, survived ? "survived" : "ended by",
        restarted ? 1 : 0);
    return restarted && survived;
}

bool measure_many_sessions()
{
    vanto::test_support::TempDir folder;
    auto data_dir = folder.path() / "data";
    auto port = vanto::test_support::reserved_loopback_port();
    auto program = start_program(data_dir, port);
    if (!program)
        return false;
    WriteHold hold(data_dir / "vanto.db");
    std::atomic<int> next { 0 };
    std::atomic<int> kept { 0 };
    std::vector<std::thread> senders;
    for (int sender = 0; sender < 16; ++sender) {
        senders.emplace_back([&] {
            for (int session = next++; session < SESSIONS; session = next++) {
                auto reply = exchange(port, "PATCH", fmt::format("/api/state?sid=s{}", session),
                    fmt::format(R"({{"page":"p{}","seq":1,"patch":{{"title":"kept {}"}}}})", session, session));
                kept += status_of(reply) == 202 ? 1 : 0;
            }
        });
    }
    for (auto& sender : senders)
        sender.join();

    auto started = SteadyClock::now();
    auto put = exchange(port, "PUT", "/api/state?sid=whole", R"({"title":"whole"})", 130s);
    auto const put_seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    started = SteadyClock::now();
    auto ended = program->stop(SIGTERM, 200s);
    auto const quit_seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    fmt::print("kept_changes_put_with_400_sessions_kept: ours {:.2f} s (answered {}; {} of {} sessions kept), anchor "
               "5.00 s (a write's wait for the database), ratio {:.2f}\n",
        put_seconds, status_of(put), kept.load(), SESSIONS, put_seconds / 5.0);
    fmt::print("kept_changes_sigterm_with_400_sessions_kept: ours {:.2f} s ({}), anchor 3.00 s (a quit's wait for kept "
               "changes), ratio {:.2f}\n",
        quit_seconds, ended ? fmt::format("status {}", *ended) : "still running", quit_seconds / 3.0);
    return ended.has_value();
}

bool measure_large_list()
{
    vanto::test_support::TempDir folder;
    auto data_dir = folder.path() / "data";
    auto port = vanto::test_support::reserved_loopback_port();
    auto program = start_program(data_dir, port, AS_LIMIT_LARGE_LIST);
    if (!program) {
        fmt::print(stderr, "the program did not start under --as={}\n", AS_LIMIT_LARGE_LIST);
        return false;
    }
    std::string list = "[";
    for (int record = 0; record < 330'000; ++record)
        list += record == 0 ? "{}" : ",{}";
    list += "]";
    auto reply = exchange(
        port, "PATCH", "/api/state?sid=list", fmt::format(R"({{"page":"list","seq":1,"patch":{{"list":{}}}}})", list));
    std::this_thread::sleep_for(5s);
    bool const running = alive(*program) && status_of(exchange(port, "GET", "/api/tiktok/status")) == 200;
    fmt::print("kept_changes_large_list_under_as_400mb: ours {} (answered {}, program {}), anchor 1 (running), ratio "
               "{}\n",
        running ? 1 : 0, status_of(reply), running ? "running" : "ended", running ? 1 : 0);
    return running;
}

}

int main(int argc, char** argv)
{
    if (argc > 1)
        g_binary = argv[1];
    // "memory" as the second argument: the first two measures only.
    bool const memory_only = argc > 2 && std::string_view(argv[2]) == "memory";
    try {
        bool passed = measure_memory();
        passed = measure_restart_under_limit() && passed;
        if (memory_only)
            return passed ? 0 : 1;
        passed = measure_many_sessions() && passed;
        passed = measure_large_list() && passed;
        return passed ? 0 : 1;
    } catch (std::exception const& error) {
        fmt::print(stderr, "the benchmark could not run: {}\n", error.what());
        return 1;
    }
}
