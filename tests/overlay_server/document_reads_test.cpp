// What reads of a stored document cost the server's body budget, through the real server on a
// loopback port: readers that arrive while the reply is being built wait for that build and are
// charged nothing more, so all of them are answered; however much readers hold, a request with a
// body (a change, a test event) finds room beside them; and a read that finds no room waits its
// turn, which a change gives it once the change is taken, before its store. The states are driven
// in order: the build and the change wait for the test's word, and the test learns that a reader
// has reached the build under way from the version the reply cache asks for.

#include "common/scope_exit.hpp"
#include "fakes/overlay/stand_in_services.hpp"
#include "overlay_server/server.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vanto;
using namespace vanto::overlay;
using namespace std::chrono_literals;

namespace {

using test_support::status_line;

// Long enough for any machine; a build that waits this long was never let go.
constexpr auto NO_ANSWER_WITHIN = 60s;

template<class Predicate> bool reached_within(Predicate predicate, std::chrono::milliseconds limit = NO_ANSWER_WITHIN)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return predicate();
}

struct DocumentReads : ::testing::Test {
    test_support::TempDir dir;
    OverlayContext context;
    OverlayServerOptions options;
    std::unique_ptr<OverlayServer> server;
    std::uint16_t port = 0;

    // The first read of the document signals `entered` and waits for `release`.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> builds { 0 };
    // How often the reply cache asked for the documents' version: twice per read that reaches a
    // worker (once on the loop, once where the reply is built or shared).
    std::atomic<int> version_asks { 0 };

    DocumentReads()
    {
        context.data_dir = dir.path();
        context.services = fakes::stand_in_services(
            { .data_dir = dir.path(), .now_ms = [] { return system_clock()->unix_ms(); }, .kv = {} });
        auto& shell = context.services.shell;
        shell.load_app_state = [this, load = shell.load_app_state](OptionalText const& sid) {
            if (builds.fetch_add(1) == 0) {
                entered.set_value();
                released.wait_for(NO_ANSWER_WITHIN);
            }
            return load(sid);
        };
        auto& kv = context.services.kv;
        kv.version = [this, version = kv.version] {
            version_asks.fetch_add(1);
            return version();
        };
        options.port = 0;
        // A large document's read (20 times its size, as the stand-in parses it) passes only
        // alone.
        options.body_budget_bytes = 1024 * 1024;
    }

    ~DocumentReads() override
    {
        try {
            release.set_value();
        } catch (std::future_error const&) {
        }
    }

    void start()
    {
        server = std::make_unique<OverlayServer>(context, options);
        ASSERT_TRUE(server->start());
        port = server->port();
    }

    void store_large_document()
    {
        ASSERT_TRUE(context.services.shell.store_app_state("large", Json { { "fill", std::string(200'000, 'b') } }));
    }

    // A read on a connection of its own; its reply is read once the test asks for it.
    int send_read()
    {
        int fd = test_support::connect_to(port);
        test_support::send_text(
            fd, fmt::format("GET /api/state?sid=large HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
        return fd;
    }

    std::string reply_of(int fd)
    {
        auto reply = test_support::read_until_closed(fd, NO_ANSWER_WITHIN);
        ::close(fd);
        return reply;
    }
};

// Reads sent while the first builds the reply all wait for it and share it: each is answered
// with the document, none busy, and the document is read once.
TEST_F(DocumentReads, ReadersWaitingForOneBuildAreChargedOnceAndAllAnswered)
{
    store_large_document();
    start();
    auto building = entered.get_future();
    int first = send_read();
    ASSERT_EQ(building.wait_for(NO_ANSWER_WITHIN), std::future_status::ready);

    constexpr int WAITING = 9;
    auto const asked_before = version_asks.load();
    std::vector<int> waiting;
    for (int i = 0; i < WAITING; ++i)
        waiting.push_back(send_read());
    // Each has reached the build under way (or been answered, busy, before it could).
    ASSERT_TRUE(reached_within([&] { return version_asks.load() >= asked_before + 2 * WAITING; }));
    release.set_value();

    auto const whole = reply_of(first);
    EXPECT_EQ(status_line(whole), "HTTP/1.1 200 OK");
    for (int fd : waiting) {
        auto reply = reply_of(fd);
        EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << test_support::body_of(reply);
        EXPECT_EQ(test_support::body_of(reply), test_support::body_of(whole));
    }
    EXPECT_EQ(builds.load(), 1);
}

// A read that passes alone holds far more than the readers' share while it is built; a change, a
// test event and a whole document sent meanwhile are handled beside it, never answered busy.
TEST_F(DocumentReads, NoReaderTurnsARequestWithABodyIntoBusy)
{
    store_large_document();
    start();
    auto building = entered.get_future();
    int reader = send_read();
    ASSERT_EQ(building.wait_for(NO_ANSWER_WITHIN), std::future_status::ready);

    struct Case {
        char const* method;
        char const* target;
        std::string body;
    };
    std::vector<Case> const cases {
        { "PATCH", "/api/state?sid=small", R"({"page":"p","seq":1,"patch":{"title":"new"}})" },
        { "POST", "/api/tiktok/test", R"({"target":"chat-box","type":"chat"})" },
        { "PUT", "/api/state?sid=small", R"({"title":"whole","fill":")" + std::string(100'000, 'c') + R"("})" },
    };
    for (auto const& row : cases) {
        auto reply = test_support::http_exchange(port,
            fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                        "Content-Length: {}\r\n\r\n{}",
                row.method, row.target, port, row.body.size(), row.body));
        EXPECT_NE(status_line(reply), "HTTP/1.1 503 Service Unavailable")
            << row.method << " " << row.target << ": " << test_support::body_of(reply);
    }
    release.set_value();
    EXPECT_EQ(status_line(reply_of(reader)), "HTTP/1.1 200 OK");
}

// A change whose parsed body holds more of the budget than the bodies' quarter is being taken; a
// read of a large document sent meanwhile waits its turn instead of being answered busy, and is
// answered once the change is taken, while the change still waits for its store.
TEST_F(DocumentReads, AReadWaitsForAChangeToBeTakenNotForItsStore)
{
    store_large_document();
    builds.store(1); // no build waits for the test's word here
    std::promise<void> patch_entered;
    std::promise<void> take;
    std::promise<void> answer;
    std::shared_future<void> take_word = take.get_future().share();
    std::shared_future<void> answer_word = answer.get_future().share();
    ScopeExit let_go([&] {
        for (auto* word : { &take, &answer }) {
            try {
                word->set_value();
            } catch (std::future_error const&) {
            }
        }
    });
    context.services.shell.patch_app_state
        = [&](OptionalText const&, Json, std::function<void()> const& taken) -> JsonResult {
        patch_entered.set_value();
        take_word.wait_for(NO_ANSWER_WITHIN);
        if (taken)
            taken();
        answer_word.wait_for(NO_ANSWER_WITHIN);
        return Json { { "ok", true }, { "stored", true }, { "kept", false } };
    };
    // However slow the machine, the read's turn comes before its wait ends.
    options.read_turn_wait = NO_ANSWER_WITHIN;
    start();

    // Many small values: parsing them is charged far more than the budget's quarter (a body alone
    // passes), the text itself far less.
    std::string values = "[1";
    for (int i = 1; i < 20'000; ++i)
        values += ",1";
    values += "]";
    auto const body = fmt::format(R"({{"page":"p","seq":1,"patch":{{"list":{}}}}})", values);
    int change = test_support::connect_to(port);
    test_support::send_text(change,
        fmt::format("PATCH /api/state?sid=large HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n{}",
            port, body.size(), body));
    ASSERT_EQ(patch_entered.get_future().wait_for(NO_ANSWER_WITHIN), std::future_status::ready);

    auto const asked_before = version_asks.load();
    int reader = send_read();
    // It has reached its build, where it waits for room.
    ASSERT_TRUE(reached_within([&] { return version_asks.load() >= asked_before + 2; }));
    take.set_value();
    auto const read = reply_of(reader);
    EXPECT_EQ(status_line(read), "HTTP/1.1 200 OK") << test_support::body_of(read);

    answer.set_value();
    EXPECT_EQ(status_line(reply_of(change)), "HTTP/1.1 200 OK");
}

}
