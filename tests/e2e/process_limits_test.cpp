// The built program, headless, under limits its user may set with prlimit. A limit it cannot
// start under ends it with status 1 and one line that names the limit; a limit it meets while
// running fails the work that meets it, with an error reply, and never kills or aborts it.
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
#include <optional>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vanto::test_support::HeadlessProgram;

constexpr auto START_TIME_LIMIT = 60s;
constexpr std::string_view DESCRIPTOR_REASON = "the descriptor limit (ulimit -n) is ";

constexpr std::string_view ADDRESS_SPACE_REASON = "the address-space limit (ulimit -v, in bytes) is ";

// What the program does with the limit, once started.
enum class Outcome {
    EndsNamingTheDescriptorLimit, // status 1 at start, one line naming the limit
    EndsNamingTheAddressSpaceLimit, // status 1 at start (threads refused), naming the limit, no port advice
    RefusesWritesPastTheFileSize, // test events store until the database file is full, then fail; so does a large state
                                  // write
    SurvivesLargeBodiesInParallel, // 40 bodies of 1.9 MB at once; every one answered, the program runs on
};

struct LimitCase {
    std::string_view name;
    std::string limit; // prlimit's option
    Outcome outcome;
};

void PrintTo(LimitCase const& test_case, std::ostream* out) { *out << test_case.name; }

std::string request(std::string_view method, std::string_view target, std::uint16_t port, std::string_view body)
{
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: "
                       "{}\r\nConnection: close\r\n\r\n{}",
        method, target, port, body.size(), body);
}

std::optional<vanto::test_support::HttpReply> send_request(std::uint16_t port, std::string const& text)
{
    return vanto::test_support::parse_http_reply(vanto::test_support::http_exchange(port, text));
}

std::string read_file(fs::path const& path)
{
    std::ifstream input(path);
    return std::string(std::istreambuf_iterator<char>(input), {});
}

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
    vanto::test_support::TempDir folder;
    auto const data_dir = folder.path() / "data";
    auto const port = vanto::test_support::free_loopback_port();
    HeadlessProgram program({ .binary = "/usr/bin/prlimit",
        .arguments = { test_case.limit, VANTO_BINARY, "--headless" },
        .data_dir = data_dir,
        .port = port });

    if (test_case.outcome == Outcome::EndsNamingTheDescriptorLimit
        || test_case.outcome == Outcome::EndsNamingTheAddressSpaceLimit) {
        auto status = program.wait_for_end(START_TIME_LIMIT);
        ASSERT_TRUE(status) << "still running: " << program.output();
        EXPECT_EQ(status_text(*status), "exit 1") << program.output();
        auto const& output = program.output();
        auto const reason
            = test_case.outcome == Outcome::EndsNamingTheDescriptorLimit ? DESCRIPTOR_REASON : ADDRESS_SPACE_REASON;
        EXPECT_NE(output.find(reason), std::string::npos) << output;
        // Nothing about the port would help.
        EXPECT_EQ(output.find("VANTO_OVERLAY_PORT"), std::string::npos) << output;
        EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;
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
                if (auto reply = send_request(port, request("PUT", "/api/preferences", port, body)))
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
        LimitCase { "FileSize", "--fsize=300000", Outcome::RefusesWritesPastTheFileSize },
        LimitCase { "AddressSpace", "--as=600000000", Outcome::SurvivesLargeBodiesInParallel }),
    [](auto const& info) { return std::string(info.param.name); });

}
