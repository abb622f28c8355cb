// A static overlay's item is found in the dashboard document, through the real server on a
// loopback port: its reads share the document's reply with the document's own readers (one build
// for all that wait for it, charged once) and are refused for room as those readers are. The
// states are driven in order: the document's first build waits for the test's word, and the test
// learns that a reader has reached the build under way from the version the reply cache asks for.

#include "overlay_server/held_build_server.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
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

using test_support::body_of;
using test_support::status_line;

constexpr char const* ITEM_PICTURE = "PNG-BYTES";

struct StaticItemReads : test_support::HeldBuildServer {
    StaticItemReads() { held_session = "large"; }

    // A document of `session` large enough that its read passes only alone, with one picture.
    void store_document(std::string const& session)
    {
        auto const picture = dir.path() / "static-overlays" / "logo.png";
        std::filesystem::create_directories(picture.parent_path());
        std::ofstream(picture, std::ios::binary) << ITEM_PICTURE;
        Json items = Json::array({ Json { { "id", "logo" }, { "sourcePath", picture.string() } } });
        ASSERT_TRUE(context.services.shell.store_app_state(
            session, Json { { "fill", std::string(200'000, 'b') }, { "staticOverlay", { { "items", items } } } }));
    }
};

// Item reads sent while the document's own read builds its reply wait for that build: each is
// served its picture, none is answered busy, and the document is built once for all of them.
TEST_F(StaticItemReads, ItemReadsShareTheDocumentsBuildWithItsReaders)
{
    store_document("large");
    start();
    auto building = entered.get_future();
    int reader = send_get("/api/state?sid=large");
    ASSERT_EQ(building.wait_for(test_support::HELD_BUILD_LIMIT), std::future_status::ready);

    constexpr int WAITING = 6;
    auto const asked_before = version_asks.load();
    std::vector<int> waiting;
    for (int i = 0; i < WAITING; ++i)
        waiting.push_back(send_get("/api/static-overlay/asset/logo?sid=large"));
    // Each has reached the build under way, where it asks for the documents' version.
    ASSERT_TRUE(test_support::reached_within([&] { return version_asks.load() >= asked_before + WAITING; }));
    release.set_value();

    EXPECT_EQ(status_line(reply_of(reader)), "HTTP/1.1 200 OK");
    for (int fd : waiting) {
        auto reply = reply_of(fd);
        EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << body_of(reply);
        EXPECT_EQ(body_of(reply), ITEM_PICTURE);
    }
    EXPECT_EQ(builds.load(), 1);
}

// While another document's read holds the readers' share, an item read that would build its
// document is answered busy, exactly as that document's own read is; once the share is free it is
// served, and an item the document does not name is not found.
TEST_F(StaticItemReads, ItemReadIsRefusedForRoomAsItsDocumentsReadIs)
{
    store_document("large");
    store_document("other");
    start();
    auto building = entered.get_future();
    int holder = send_get("/api/state?sid=large");
    ASSERT_EQ(building.wait_for(test_support::HELD_BUILD_LIMIT), std::future_status::ready);

    struct Case {
        char const* target;
        char const* status;
    };
    Case const while_held[] = {
        { "/api/state?sid=other", "HTTP/1.1 503 Service Unavailable" },
        { "/api/static-overlay/asset/logo?sid=other", "HTTP/1.1 503 Service Unavailable" },
    };
    for (auto const& row : while_held) {
        auto reply = reply_of(send_get(row.target));
        EXPECT_EQ(status_line(reply), row.status) << row.target << ": " << body_of(reply);
        EXPECT_NE(body_of(reply).find("overlay-server-busy"), std::string::npos) << row.target;
    }
    release.set_value();
    EXPECT_EQ(status_line(reply_of(holder)), "HTTP/1.1 200 OK");

    Case const once_free[] = {
        { "/api/static-overlay/asset/logo?sid=other", "HTTP/1.1 200 OK" },
        { "/api/static-overlay/asset/missing?sid=other", "HTTP/1.1 404 Not Found" },
        { "/api/static-overlay/asset/logo?sid=nobody", "HTTP/1.1 404 Not Found" },
    };
    for (auto const& row : once_free)
        EXPECT_EQ(status_line(reply_of(send_get(row.target))), row.status) << row.target;
}

}
