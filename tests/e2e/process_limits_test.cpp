// The built program, headless, under limits its user may set with prlimit or a pids control
// group (systemd's TasksMax). A limit it cannot start under ends it with status 1 and one line
// that names the limit; a limit it meets while running fails the work that meets it, with an
// error reply, and never kills or aborts it.
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/stored_identity.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vanto::test_support::HeadlessProgram;
using vanto::test_support::identity_is_stored;

constexpr auto START_TIME_LIMIT = 60s;
constexpr std::string_view DESCRIPTOR_REASON = "the descriptor limit (ulimit -n) is ";

constexpr std::string_view ADDRESS_SPACE_REASON = "the address-space limit (ulimit -v, in bytes) is ";

constexpr std::string_view TASK_LIMIT_REASON = "(pids.max; TasksMax for a systemd service) is ";

// The line the program prints once SIGTERM asks it to stop rather than ending it at once.
constexpr std::string_view VERSION_LINE = "VANTO Vovodu Zozurez ";

// The start of the one line the program ends with when anything reaches std::terminate: its
// own handler writes it, in place of the runtime's.
constexpr std::string_view TERMINATED_LINE = "VANTO Vovodu Zozurez ended: ";

std::string read_file(fs::path const& path)
{
    std::ifstream input(path);
    return std::string(std::istreambuf_iterator<char>(input), {});
}

// A pids control group of the test's own, with a task limit, for the program to start in: at
// the root of the v2 hierarchy when the pids controller is given to its children there, else in
// v1's pids hierarchy. Making one takes root; where none can be made, `why_not` says why.
class TaskLimitGroup {
public:
    static std::unique_ptr<TaskLimitGroup> make(unsigned limit, std::string& why_not)
    {
        if (::geteuid() != 0) {
            why_not = "making a control group needs root";
            return nullptr;
        }
        auto parent = pids_hierarchy();
        if (!parent) {
            why_not = "no pids control-group hierarchy is mounted with the controller available";
            return nullptr;
        }
        static int made = 0;
        auto folder = *parent / fmt::format("vanto-test-{}-{}", ::getpid(), ++made);
        std::error_code error;
        if (!fs::create_directory(folder, error)) {
            why_not = fmt::format("cannot make {}: {}", folder.string(), error.message());
            return nullptr;
        }
        std::unique_ptr<TaskLimitGroup> group(new TaskLimitGroup(folder));
        std::ofstream(folder / "pids.max") << limit;
        if (read_file(folder / "pids.max") != fmt::format("{}\n", limit)) {
            why_not = fmt::format("cannot set {}", (folder / "pids.max").string());
            return nullptr;
        }
        return group;
    }

    TaskLimitGroup(TaskLimitGroup const&) = delete;
    TaskLimitGroup& operator=(TaskLimitGroup const&) = delete;
    // Called once the program has ended: a group with a task in it cannot be removed.
    ~TaskLimitGroup()
    {
        std::error_code ignored;
        fs::remove(m_folder, ignored);
    }

    fs::path const& folder() const { return m_folder; }

private:
    explicit TaskLimitGroup(fs::path folder)
        : m_folder(std::move(folder))
    {
    }

    static std::optional<fs::path> pids_hierarchy()
    {
        std::ifstream mounts("/proc/self/mountinfo");
        std::optional<fs::path> version_one;
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point, word;
            fields >> id >> parent >> device >> root >> point;
            while (fields >> word && word != "-") { }
            std::string type, source, options;
            fields >> type >> source >> options;
            if (type == "cgroup2"
                && read_file(fs::path(point) / "cgroup.subtree_control").find("pids") != std::string::npos)
                return fs::path(point);
            if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos)
                version_one = fs::path(point);
        }
        return version_one;
    }

    fs::path m_folder;
};

// What the program does with the limit, once started.
enum class Outcome {
    EndsNamingTheDescriptorLimit, // status 1 at start, one line naming the limit
    EndsNamingTheAddressSpaceLimit, // status 1 at start (threads refused), naming the limit, no port advice
    EndsNamingTheTaskLimit, // status 1 at start (threads refused by the control group), naming its pids.max
    EndsNamingTheAddressSpaceLimitOrServes, // status 1 at start naming the limit, or every GET route is answered (or
                                            // its connection closed) and the program serves on
    RefusesWritesPastTheFileSize, // test events store until the database file is full, then fail; so does a large state
                                  // write
    SurvivesLargeBodiesInParallel, // 40 bodies of 1.9 MB at once; every one answered, the program runs on
};

struct LimitCase {
    std::string_view name;
    std::string limit; // prlimit's option; none to start the program itself
    Outcome outcome;
    std::optional<unsigned> tasks {}; // a pids control group's limit to start in
    bool large_bodies = false; // EndsNamingTheAddressSpaceLimitOrServes: then 40 large state bodies at once
};

void PrintTo(LimitCase const& test_case, std::ostream* out) { *out << test_case.name; }

std::string request(std::string_view method, std::string_view target, std::uint16_t port, std::string_view body)
{
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: "
                       "{}\r\nConnection: close\r\n\r\n{}",
        method, target, port, body.size(), body);
}

std::optional<vanto::test_support::HttpReply> send_request(
    std::uint16_t port, std::string const& text, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    return vanto::test_support::parse_http_reply(vanto::test_support::http_exchange(port, text, limit));
}

// Every GET route of the server (src/overlay_server/router.cpp), the file and page routes by
// one name each. None reaches the network: the cloud's address is a closed loopback port and
// the sound proxy is given no address.
constexpr std::string_view GET_ROUTES[] = {
    "/api/state",
    "/api/settings/status",
    "/api/preferences",
    "/api/tiktok/status",
    "/api/tiktok/joins",
    "/api/tiktok/events",
    "/api/tiktok/messages",
    "/api/gifts/catalog",
    "/api/overlay/config",
    "/api/runtime/clients",
    "/api/automation/hotkey-events",
    "/api/automation/overlay-events",
    "/api/song-requests",
    "/api/song-requests/settings",
    "/api/youtube/queue",
    "/api/youtube/player/visuals",
    "/api/game/state",
    "/api/releases/latest",
    "/api/overlay-packages/catalog",
    "/api/overlay-packages/session",
    "/api/notif-sound/proxy",
    "/api/youtube/audio/absent.mp3",
    "/api/youtube/thumb/absent.jpg",
    "/api/overlay-packages/assets/absent/absent.js",
    "/api/uploads/absent.png",
    "/api/static-overlay/asset/absent.js",
    "/overlay/package/absent",
    "/",
};

// A status of a program that ended, as a text: "exit N" or "signal N".
std::string status_text(int status)
{
    if (WIFSIGNALED(status))
        return fmt::format("signal {}", WTERMSIG(status));
    return fmt::format("exit {}", WEXITSTATUS(status));
}

constexpr std::string_view LARGE_TEST_EVENT = R"({"target":"gift-alert","nickname":")";

std::string large_test_event() { return std::string(LARGE_TEST_EVENT) + std::string(400, 'n') + R"("})"; }

// Whether the program's log holds `text`, waiting up to 5 s: the writer logs after it
// answers the caller waiting on its event, so a line may follow the reply.
bool logged(fs::path const& data_dir, std::string_view text)
{
    auto const holds = [&] { return read_file(data_dir / "overlay-server.log").find(text) != std::string::npos; };
    auto const limit = std::chrono::steady_clock::now() + 5s;
    while (!holds() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(20ms);
    return holds();
}

// Test events one after the other until the store refuses one; answers the refusal's body and
// counts the events stored before it.
std::optional<std::string> post_test_events_until_refused(HeadlessProgram& program, std::uint16_t port, int& stored)
{
    auto const body = large_test_event();
    stored = 0;
    for (int index = 0; index < 5000; ++index, ++stored) {
        auto reply = send_request(port, request("POST", "/api/tiktok/test", port, body));
        if (!reply)
            return std::nullopt; // the program is gone; the caller says how it ended
        auto document = nlohmann::json::parse(reply->body, nullptr, false);
        if (reply->status != 200 || !document.is_object() || document.value("ok", false) != true)
            return reply->body;
        if (program.wait_for_end(0ms))
            return std::nullopt;
    }
    return std::nullopt;
}

class ProgramUnderLimit : public ::testing::TestWithParam<LimitCase> { };

TEST_P(ProgramUnderLimit, EndsWithAReasonOrRunsOnWithoutAKill)
{
    auto const& test_case = GetParam();
    std::unique_ptr<TaskLimitGroup> group;
    if (test_case.tasks) {
        std::string why_not;
        group = TaskLimitGroup::make(*test_case.tasks, why_not);
        if (!group)
            GTEST_SKIP() << why_not;
    }
    vanto::test_support::TempDir folder;
    auto const data_dir = folder.path() / "data";
    auto const port = vanto::test_support::reserved_loopback_port();
    bool const under_prlimit = !test_case.limit.empty();
    HeadlessProgram program({ .binary = under_prlimit ? fs::path("/usr/bin/prlimit") : fs::path(VANTO_BINARY),
        .arguments = under_prlimit ? std::vector<std::string> { test_case.limit, VANTO_BINARY, "--headless" }
                                   : std::vector<std::string> { "--headless" },
        .data_dir = data_dir,
        .port = port,
        .environment = { { "VANTO_CLOUD_BASE_URL", "http://127.0.0.1:9" } },
        .control_group = group ? std::optional(group->folder()) : std::nullopt });

    if (test_case.outcome == Outcome::EndsNamingTheAddressSpaceLimitOrServes) {
        // Either the start ends for want of a thread or a buffer, or the server runs whole:
        // never one that answers its pages and refuses every API route as busy.
        if (!program.wait_until_listening(START_TIME_LIMIT)) {
            auto status = program.wait_for_end(START_TIME_LIMIT);
            ASSERT_TRUE(status) << "neither listening nor ended: " << program.output();
            EXPECT_EQ(status_text(*status), "exit 1") << program.output();
            EXPECT_NE(program.output().find(ADDRESS_SPACE_REASON), std::string::npos) << program.output();
            return;
        }
        // Each request is answered, or, when not even the busy reply can be made, its one
        // connection is closed; the program never ends by it. Every route twice, with a test
        // event and a state written between: the second pass meets what the first left.
        auto const answered_or_closed = [&](std::string_view what, std::string const& text) {
            auto answer = vanto::test_support::http_exchange(port, text);
            EXPECT_TRUE(answer.empty() || vanto::test_support::parse_http_reply(answer)) << what << ": " << answer;
            auto ended = program.wait_for_end(0ms);
            ASSERT_FALSE(ended) << what << " ended the program by " << status_text(*ended) << "\n" << program.output();
        };
        for (int pass = 0; pass < 2; ++pass) {
            for (auto target : GET_ROUTES)
                answered_or_closed(target, request("GET", target, port, ""));
            answered_or_closed("a test event", request("POST", "/api/tiktok/test", port, large_test_event()));
            answered_or_closed("a state", request("PUT", "/api/state", port, R"({"notes":"a state"})"));
        }
        if (test_case.large_bodies) {
            // Forty large bodies at once, each a document of small numbers that parses to many
            // times its text: each is stored, answered busy, or, when memory ran out while it was
            // still coming, cut; none ends the program.
            std::string const body = nlohmann::json { { "notes", std::vector<int>(975'000, 7) } }.dump();
            std::vector<std::string> answers(40);
            std::vector<std::thread> senders;
            for (auto& answer : answers) {
                senders.emplace_back([&answer, &body, port] {
                    answer = vanto::test_support::http_exchange(port, request("PUT", "/api/state", port, body), 30s);
                });
            }
            for (auto& sender : senders)
                sender.join();
            auto ended = program.wait_for_end(0ms);
            ASSERT_FALSE(ended) << "large bodies ended the program by " << status_text(*ended) << "\n"
                                << program.output();
            for (auto const& answer : answers) {
                auto reply = vanto::test_support::parse_http_reply(answer);
                EXPECT_TRUE(answer.empty() || (reply && (reply->status == 200 || reply->status == 503))) << answer;
            }
        }
        // And it goes on serving, every API route too.
        for (auto const* target : { "/api/state", "/api/overlay/config", "/api/game/state" }) {
            auto reply = send_request(port, request("GET", target, port, ""));
            ASSERT_TRUE(reply) << target;
            EXPECT_EQ(reply->status, 200) << target << ": " << reply->body;
        }
        EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
        EXPECT_EQ(program.output().find(TERMINATED_LINE), std::string::npos) << program.output();
        return;
    }
    if (test_case.outcome == Outcome::EndsNamingTheDescriptorLimit
        || test_case.outcome == Outcome::EndsNamingTheAddressSpaceLimit
        || test_case.outcome == Outcome::EndsNamingTheTaskLimit) {
        // A start that hangs is what this waits out; one that ends does so at once.
        auto status = program.wait_for_end(START_TIME_LIMIT);
        ASSERT_TRUE(status) << "still running: " << program.output();
        EXPECT_EQ(status_text(*status), "exit 1") << program.output();
        auto const& output = program.output();
        auto const reason = test_case.outcome == Outcome::EndsNamingTheDescriptorLimit ? DESCRIPTOR_REASON
            : test_case.outcome == Outcome::EndsNamingTheAddressSpaceLimit             ? ADDRESS_SPACE_REASON
                                                                                       : TASK_LIMIT_REASON;
        EXPECT_NE(output.find(reason), std::string::npos) << output;
        // The process limit holds no task of root's, and no address-space limit was set.
        if (test_case.outcome == Outcome::EndsNamingTheTaskLimit) {
            EXPECT_EQ(output.find("ulimit"), std::string::npos) << output;
        }
        // Nothing about the port would help.
        EXPECT_EQ(output.find("VANTO_OVERLAY_PORT"), std::string::npos) << output;
        EXPECT_EQ(output.find(TERMINATED_LINE), std::string::npos) << output;
        return;
    }

    ASSERT_TRUE(program.wait_until_listening(START_TIME_LIMIT)) << program.output();
    if (test_case.outcome == Outcome::RefusesWritesPastTheFileSize) {
        int stored = 0;
        auto refusal = post_test_events_until_refused(program, port, stored);
        // A program that stopped answering gets the time to end, so that its status shows.
        auto ended = program.wait_for_end(refusal ? 0ms : 10'000ms);
        ASSERT_FALSE(ended) << "ended by " << status_text(*ended) << "\n" << program.output();
        ASSERT_TRUE(refusal) << "no test event was refused under " << test_case.limit;
        // A write past the limit finds no room, so the page hears at once that the event is
        // not stored, and the store does not keep it to store it behind that answer.
        auto document = nlohmann::json::parse(*refusal, nullptr, false);
        EXPECT_EQ(document.value("error", ""), "test-event-not-stored") << *refusal;
        EXPECT_TRUE(logged(data_dir, "awaited events were not stored")) << read_file(data_dir / "overlay-server.log");
        // The write-ahead log meets the limit long before the database file does (after 9 such
        // events): each time, it is emptied into the file and storing resumes, so that the
        // refusal comes only once the database file itself is at the limit.
        EXPECT_GE(stored, 100) << read_file(data_dir / "overlay-server.log");
        EXPECT_TRUE(logged(data_dir, "write-ahead log was copied into the database file"))
            << read_file(data_dir / "overlay-server.log");
        EXPECT_TRUE(logged(data_dir, "live events are stored again")) << read_file(data_dir / "overlay-server.log");
        // A state document larger than the limit cannot be written whole.
        auto state = send_request(
            port, request("PUT", "/api/state", port, nlohmann::json { { "notes", std::string(400'000, 's') } }.dump()));
        ASSERT_TRUE(state);
        EXPECT_EQ(state->status, 500) << state->body;
    } else {
        std::string const body = nlohmann::json {
            { "namespace", "limits" }, { "key", "large" }, { "value", std::string(1'900'000, 'p') }
        }.dump();
        std::vector<std::optional<int>> statuses(40);
        std::vector<std::thread> senders;
        for (auto& status : statuses) {
            senders.emplace_back([&status, &body, port] {
                // The writes of 40 such bodies take turns on the one writing connection, which
                // on a debug build beside a busy suite can take longer than an ordinary reply's
                // 10 s: the rule here is that each is answered, not how soon.
                if (auto reply = send_request(port, request("PUT", "/api/preferences", port, body), 90s))
                    status = reply->status;
            });
        }
        for (auto& sender : senders)
            sender.join();
        auto ended = program.wait_for_end(0ms);
        ASSERT_FALSE(ended) << "ended by " << status_text(*ended) << "\n" << program.output();
        for (auto const& status : statuses) {
            ASSERT_TRUE(status) << "a body was not answered";
            EXPECT_TRUE(*status == 200 || *status == 500 || *status == 503) << *status;
        }
    }
    auto state = send_request(port, request("GET", "/api/state", port, ""));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
}

// SIGTERM during a start that a task limit cuts short at any thread ends the program, by
// status (0 for the stop, 1 for the limit), never by a kill: no start waits on threads that
// will never do anything. With room for every thread it is an ordinary start, stopped.
TEST(ProgramUnderTaskLimit, SigtermEndsAnyStart)
{
    for (unsigned tasks : { 3U, 5U, 7U, 9U, 11U, 14U, 17U, 20U, 24U, 500U }) {
        SCOPED_TRACE(fmt::format("pids.max {}", tasks));
        std::string why_not;
        auto group = TaskLimitGroup::make(tasks, why_not);
        if (!group)
            GTEST_SKIP() << why_not;
        vanto::test_support::TempDir folder;
        HeadlessProgram program({ .binary = VANTO_BINARY,
            .data_dir = folder.path() / "data",
            .port = vanto::test_support::reserved_loopback_port(),
            .control_group = group->folder() });
        // Printed once the signal asks for a stop rather than ending the program at once.
        if (program.wait_for_output(VERSION_LINE, START_TIME_LIMIT))
            program.send_signal(SIGTERM);
        auto status = program.wait_for_end(START_TIME_LIMIT);
        ASSERT_TRUE(status) << "still running after SIGTERM: " << program.output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) <= 1) << status_text(*status) << "\n"
                                                                     << program.output();
    }
}

// The first settings status of a data folder makes the installation's identity, answers it and
// stores it on a worker that runs already: with the program held to the tasks it has (no
// thread more to be had, as under an address-space limit that leaves no room for a stack), it
// answers the same identity on every call and stores it.
TEST(ProgramUnderTaskLimit, TheSettingsStatusAnswersAndStoresANewIdentityWithNoThreadToSpare)
{
    std::string why_not;
    auto group = TaskLimitGroup::make(500, why_not);
    if (!group)
        GTEST_SKIP() << why_not;
    vanto::test_support::TempDir folder;
    auto const data_dir = folder.path() / "data";
    auto const port = vanto::test_support::reserved_loopback_port();
    HeadlessProgram program({ .binary = VANTO_BINARY,
        .data_dir = data_dir,
        .port = port,
        .environment = { { "VANTO_CLOUD_BASE_URL", "http://127.0.0.1:9" } },
        .control_group = group->folder() });
    ASSERT_TRUE(program.wait_until_listening(START_TIME_LIMIT)) << program.output();
    std::ofstream(group->folder() / "pids.max") << read_file(group->folder() / "pids.current");

    std::string identity;
    for (int call = 0; call < 2; ++call) {
        auto reply = send_request(port, request("GET", "/api/settings/status", port, ""));
        ASSERT_TRUE(reply) << program.output();
        ASSERT_EQ(reply->status, 200) << reply->body;
        auto answered = nlohmann::json::parse(reply->body, nullptr, false)["account"].value("clientUuid", "");
        EXPECT_EQ(answered.size(), 36u) << reply->body;
        if (call == 0)
            identity = answered;
        EXPECT_EQ(answered, identity);
    }
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (!identity_is_stored(data_dir / "vanto.db") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(identity_is_stored(data_dir / "vanto.db")) << read_file(data_dir / "overlay-server.log");
    std::ofstream(group->folder() / "pids.max") << "max";
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
}

// How a start under an address-space limit went, seen by a client that tried the port all along.
struct WatchedStart {
    bool served = false; // answered and went on serving; stopped by the test
    bool answered = false; // any byte came back on the port
    std::string ended; // how it ended by itself ("exit 1"), when it did
    std::string output;
};

WatchedStart start_watched(std::uint64_t limit_bytes)
{
    vanto::test_support::TempDir folder;
    auto const port = vanto::test_support::reserved_loopback_port();
    HeadlessProgram program({ .binary = "/usr/bin/prlimit",
        .arguments = { fmt::format("--as={}", limit_bytes), VANTO_BINARY, "--headless" },
        .data_dir = folder.path() / "data",
        .port = port,
        .environment = { { "VANTO_CLOUD_BASE_URL", "http://127.0.0.1:9" } } });
    std::atomic<bool> answered { false };
    std::atomic<bool> watching { true };
    std::thread client([&] {
        auto const get = request("GET", "/api/state", port, "");
        while (watching.load() && !answered.load()) {
            if (!vanto::test_support::http_exchange(port, get, 1s).empty())
                answered = true;
            else
                std::this_thread::sleep_for(2ms);
        }
    });
    WatchedStart start;
    std::optional<int> status;
    auto const limit = std::chrono::steady_clock::now() + START_TIME_LIMIT;
    while (!(status = program.wait_for_end(20ms)) && !answered.load() && std::chrono::steady_clock::now() < limit) { }
    // A start that answered has to go on serving: one that then ends shows it here.
    if (!status && answered.load())
        status = program.wait_for_end(3s);
    watching = false;
    client.join();
    start.answered = answered.load();
    if (status) {
        start.ended = status_text(*status);
    } else {
        start.served = start.answered;
        program.stop(SIGTERM);
    }
    start.output = program.output();
    return start;
}

// A start that a limit cuts short ends before anything has answered on its port: under the
// address-space limits around the least one the program starts in, where the last threads of
// the start are refused their stacks, a client trying the port all along hears nothing before
// the program ends with status 1 naming the limit. A start that answers serves on.
TEST(ProgramUnderAddressSpaceLimit, AStartThatFailsHasAnsweredNothing)
{
    constexpr std::uint64_t MEGABYTE = 1'000'000;
    auto const check = [](std::uint64_t limit, WatchedStart const& start) {
        SCOPED_TRACE(fmt::format("--as={}", limit));
        if (start.served)
            return;
        EXPECT_EQ(start.ended, "exit 1") << start.output;
        EXPECT_FALSE(start.answered) << "answered before it ended: " << start.output;
        EXPECT_NE(start.output.find(ADDRESS_SPACE_REASON), std::string::npos) << start.output;
    };
    // The least limit it starts in, to 4 MB: it moves with the build and the number of cores.
    std::optional<std::uint64_t> lowest_start;
    for (std::uint64_t limit = 240 * MEGABYTE; limit <= 480 * MEGABYTE; limit += 4 * MEGABYTE) {
        auto start = start_watched(limit);
        check(limit, start);
        if (start.served) {
            lowest_start = limit;
            std::fprintf(
                stderr, "the least limit it starts in is at most %llu bytes\n", static_cast<unsigned long long>(limit));
            break;
        }
    }
    ASSERT_TRUE(lowest_start) << "the program started under no limit up to 480 MB";
    // Just below it, where a start fails last, each limit a few times: which thread is refused
    // varies from start to start.
    for (std::uint64_t below = 3; below >= 1; --below) {
        for (int run = 0; run < 3; ++run)
            check(*lowest_start - below * MEGABYTE, start_watched(*lowest_start - below * MEGABYTE));
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, ProgramUnderLimit,
    ::testing::Values(LimitCase { "Descriptors16", "--nofile=16", Outcome::EndsNamingTheDescriptorLimit },
        LimitCase { "Descriptors32", "--nofile=32", Outcome::EndsNamingTheDescriptorLimit },
        LimitCase { "Descriptors40", "--nofile=40", Outcome::EndsNamingTheDescriptorLimit },
        // Threads refused for want of address space, at the overlay server's start and before
        // it (both builds fail at start under these; which thread fails first varies). At 100 MB
        // the runtime's second worker is refused while its first already runs.
        LimitCase { "AddressSpace100", "--as=100000000", Outcome::EndsNamingTheAddressSpaceLimit },
        LimitCase { "AddressSpace200", "--as=200000000", Outcome::EndsNamingTheAddressSpaceLimit },
        LimitCase { "AddressSpace240", "--as=240000000", Outcome::EndsNamingTheAddressSpaceLimit },
        // Threads refused by a pids control group's task limit, root's as well: wherever the
        // limit falls (the signal's reader, the runtime, the command queues' workers, the
        // store's threads, the server's loops and pools), the start ends at once.
        LimitCase { "Tasks3", "", Outcome::EndsNamingTheTaskLimit, 3 },
        LimitCase { "Tasks6", "", Outcome::EndsNamingTheTaskLimit, 6 },
        LimitCase { "Tasks8", "", Outcome::EndsNamingTheTaskLimit, 8 },
        LimitCase { "Tasks12", "", Outcome::EndsNamingTheTaskLimit, 12 },
        LimitCase { "Tasks16", "", Outcome::EndsNamingTheTaskLimit, 16 },
        // Around the least address space the program starts in, which moves with the number
        // of the server's loops (one a core, 2 to 8).
        LimitCase { "AddressSpace220", "--as=220000000", Outcome::EndsNamingTheAddressSpaceLimitOrServes },
        LimitCase { "AddressSpace250", "--as=250000000", Outcome::EndsNamingTheAddressSpaceLimitOrServes },
        LimitCase { "AddressSpace260", "--as=260000000", Outcome::EndsNamingTheAddressSpaceLimitOrServes },
        LimitCase { "AddressSpace270", "--as=270000000", Outcome::EndsNamingTheAddressSpaceLimitOrServes },
        LimitCase { "AddressSpace290", "--as=290000000", Outcome::EndsNamingTheAddressSpaceLimitOrServes },
        // From 293 MB up the release build starts with 8 loops (the debug build from 297 MB),
        // and a reply as large as the gift catalogue may find no room; nor may large bodies,
        // however many come at once.
        LimitCase { "AddressSpace293", "--as=293000000", Outcome::EndsNamingTheAddressSpaceLimitOrServes, {}, true },
        LimitCase { "AddressSpace295", "--as=295000000", Outcome::EndsNamingTheAddressSpaceLimitOrServes, {}, true },
        LimitCase { "AddressSpace300", "--as=300000000", Outcome::EndsNamingTheAddressSpaceLimitOrServes, {}, true },
        LimitCase { "AddressSpace400", "--as=400000000", Outcome::EndsNamingTheAddressSpaceLimitOrServes, {}, true },
        LimitCase { "FileSize", "--fsize=300000", Outcome::RefusesWritesPastTheFileSize },
        LimitCase { "AddressSpace", "--as=600000000", Outcome::SurvivesLargeBodiesInParallel }),
    [](auto const& info) { return std::string(info.param.name); });

}
