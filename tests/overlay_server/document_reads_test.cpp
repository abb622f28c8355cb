// What reads of a stored document cost the server's body budget, through the real server on a
// loopback port: readers that arrive while the reply is being built wait for that build and are
// charged nothing more, so all of them are answered; however much readers hold, a request with a
// body (a change, a test event) finds room beside them; and a read that finds no room waits its
// turn, which a change gives it once the change is taken, before its store. The states are driven
// in order: the build and the change wait for the test's word, and the test learns that a reader
// has reached the build under way from the version the reply cache asks for.

#include "common/scope_exit.hpp"
#include "overlay_server/held_build_server.hpp"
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

using test_support::reached_within;

struct DocumentReads : test_support::HeldBuildServer {
    void store_large_document()
    {
        ASSERT_TRUE(context.services.shell.store_app_state("large", Json { { "fill", std::string(200'000, 'b') } }));
    }

    // A read of the large document on a connection of its own.
    int send_read() const { return send_get("/api/state?sid=large"); }
};

// Reads sent while the first builds the reply all wait for it and share it: each is answered
// with the document, none busy, and the document is read once.
TEST_F(DocumentReads, ReadersWaitingForOneBuildAreChargedOnceAndAllAnswered)
{
    store_large_document();
    start();
    auto building = entered.get_future();
    int first = send_read();
    ASSERT_EQ(building.wait_for(test_support::HELD_BUILD_LIMIT), std::future_status::ready);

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
    ASSERT_EQ(building.wait_for(test_support::HELD_BUILD_LIMIT), std::future_status::ready);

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
    held_once.store(true); // no build waits for the test's word here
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
        take_word.wait_for(test_support::HELD_BUILD_LIMIT);
        if (taken)
            taken();
        answer_word.wait_for(test_support::HELD_BUILD_LIMIT);
        return Json { { "ok", true }, { "stored", true }, { "kept", false } };
    };
    // However slow the machine, the read's turn comes before its wait ends.
    options.read_turn_wait = test_support::HELD_BUILD_LIMIT;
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
    ASSERT_EQ(patch_entered.get_future().wait_for(test_support::HELD_BUILD_LIMIT), std::future_status::ready);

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
