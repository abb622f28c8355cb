// How fast `vanto --headless` answers its first request after exec, with a fresh data folder
// and with one that exists already (median of ROUNDS each), and how much memory it holds once
// idle. Each figure stands beside the same binary's `--version` run in the same loop: the
// floor of loading the program at all.
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vanto::test_support::HeadlessProgram;
using vanto::test_support::ProgramEnd;
using vanto::test_support::ProgramLaunch;
using vanto::test_support::ProgramOutput;
using vanto::test_support::resident_megabytes;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int ROUNDS = 10;
constexpr auto ANSWER_TIME_LIMIT = 30s;
constexpr auto IDLE_WAIT = 5s;

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One GET of /api/state; true when a complete status line came back (any status: the
// program answered).
bool answers(std::uint16_t port)
{
    int socket_fd = vanto::test_support::connect_to(port);
    if (socket_fd < 0)
        return false;
    auto request = fmt::format("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
    (void)::send(socket_fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    while (reply.find("\r\n") == std::string::npos) {
        pollfd wait { socket_fd, POLLIN, 0 };
        if (::poll(&wait, 1, 5'000) <= 0)
            break;
        auto received = ::recv(socket_fd, buffer, sizeof buffer, 0);
        if (received <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(received));
    }
    ::close(socket_fd);
    return reply.starts_with("HTTP/1.1 ");
}

// The program run the way a user starts it headless, on its own data folder and port, with
// no desktop, no keyring and no reachable cloud.
ProgramLaunch launch_of(std::vector<std::string> arguments, fs::path const& data_dir, std::uint16_t port)
{
    return { .binary = VANTO_BINARY,
        .arguments = std::move(arguments),
        .data_dir = data_dir,
        .port = port,
        .environment = { { "VANTO_CLOUD_BASE_URL", "http://127.0.0.1:9" } },
        .display = std::nullopt,
        .output = ProgramOutput::Discard,
        .end = ProgramEnd::Terminate };
}

// The CPU time of every live thread of a process, in milliseconds: on a busy machine the
// wall-clock figures wait for a core, this one does not.
double cpu_milliseconds(pid_t pid)
{
    double total = 0;
    std::error_code error;
    for (auto const& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double nanoseconds = 0;
        if (schedstat >> nanoseconds)
            total += nanoseconds / 1e6;
    }
    return total;
}

struct VersionRun {
    double milliseconds = 0;
    double cpu_milliseconds = 0;
    double peak_rss_megabytes = 0;
};

struct FirstAnswer {
    double milliseconds = 0;
    double cpu_milliseconds = 0;
};

std::optional<VersionRun> run_version(fs::path const& data_dir)
{
    auto start = Clock::now();
    HeadlessProgram program(launch_of({ "--version" }, data_dir, 9));
    rusage usage {};
    auto status = program.wait_for_end(&usage);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return std::nullopt;
    auto cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    // ru_maxrss is in KiB.
    return VersionRun { milliseconds_since(start), std::chrono::duration<double, std::milli>(cpu).count(),
        static_cast<double>(usage.ru_maxrss) * 1024 / 1e6 };
}

// Milliseconds from exec to the first reply (and the CPU time spent until then) of the overlay server; the program
// keeps running in `keep` when it is given, else it is stopped.
std::optional<FirstAnswer> time_to_first_answer(
    fs::path const& data_dir, std::unique_ptr<HeadlessProgram>* keep = nullptr)
{
    auto port = vanto::test_support::reserved_loopback_port();
    auto start = Clock::now();
    auto program = std::make_unique<HeadlessProgram>(launch_of({ "--headless" }, data_dir, port));
    while (Clock::now() - start < ANSWER_TIME_LIMIT) {
        if (answers(port)) {
            FirstAnswer elapsed { milliseconds_since(start), cpu_milliseconds(program->pid()) };
            if (keep)
                *keep = std::move(program);
            return elapsed;
        }
        if (program->wait_for_end(0ms))
            return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

void print_figure(char const* name, double ours, double anchor, char const* unit, char const* anchor_name)
{
    fmt::print("{}: ours {:.1f} {}, anchor {:.1f} {} ({}), ratio {:.2f}\n", name, ours, unit, anchor, unit, anchor_name,
        anchor > 0 ? ours / anchor : 0.0);
}

}

int main()
{
    vanto::test_support::TempDir folder("vanto-bench-startup");
    auto existing_dir = folder.path() / "existing";
    // The existing folder is made by one run before the loop, as a user's second start finds it.
    if (!time_to_first_answer(existing_dir)) {
        fmt::print(stderr, "{} --headless did not answer within {} s\n", VANTO_BINARY, ANSWER_TIME_LIMIT.count());
        return 1;
    }

    std::vector<double> version_times;
    std::vector<double> version_cpu;
    std::vector<double> version_rss;
    std::vector<double> fresh_times;
    std::vector<double> fresh_cpu;
    std::vector<double> existing_times;
    std::vector<double> existing_cpu;
    for (int round = 0; round < ROUNDS; ++round) {
        auto version = run_version(folder.path() / "version");
        auto fresh = time_to_first_answer(folder.path() / fmt::format("fresh-{}", round));
        auto existing = time_to_first_answer(existing_dir);
        if (!version || !fresh || !existing) {
            fmt::print(stderr, "round {}: a run of {} failed\n", round, VANTO_BINARY);
            return 1;
        }
        version_times.push_back(version->milliseconds);
        version_cpu.push_back(version->cpu_milliseconds);
        version_rss.push_back(version->peak_rss_megabytes);
        fresh_times.push_back(fresh->milliseconds);
        fresh_cpu.push_back(fresh->cpu_milliseconds);
        existing_times.push_back(existing->milliseconds);
        existing_cpu.push_back(existing->cpu_milliseconds);
    }

    std::unique_ptr<HeadlessProgram> idle;
    if (!time_to_first_answer(existing_dir, &idle)) {
        fmt::print(stderr, "{} --headless did not answer for the memory figure\n", VANTO_BINARY);
        return 1;
    }
    std::this_thread::sleep_for(IDLE_WAIT);
    auto rss = resident_megabytes(idle->pid());
    idle.reset();
    if (!rss) {
        fmt::print(stderr, "no VmRSS for the idle program\n");
        return 1;
    }

    auto version_time = median(version_times);
    print_figure("startup_first_answer_fresh", median(fresh_times), version_time, "ms", "vanto --version exec to exit");
    print_figure(
        "startup_first_answer_existing", median(existing_times), version_time, "ms", "vanto --version exec to exit");
    auto version_cpu_time = median(version_cpu);
    print_figure(
        "startup_cpu_to_first_answer_fresh", median(fresh_cpu), version_cpu_time, "ms", "vanto --version CPU time");
    print_figure("startup_cpu_to_first_answer_existing", median(existing_cpu), version_cpu_time, "ms",
        "vanto --version CPU time");
    print_figure("startup_idle_rss", *rss, median(version_rss), "MB", "vanto --version peak RSS");
    return 0;
}
