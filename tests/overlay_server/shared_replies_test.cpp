// The replies the server keeps and shares for the polls and the stored-document reads, through
// the real server on a loopback port: an entry is made for what the route reads of a request,
// never for a query it ignores; a foreign page's read shares what is kept but makes no entry;
// and what is kept stays within its bound, the oldest let go of first.

#include "fakes/overlay/stand_in_services.hpp"
#include "overlay_server/reply_cache.hpp"
#include "overlay_server/server.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>

using namespace vanto;
using namespace vanto::overlay;

namespace {

using test_support::body_of;
using test_support::http_get;
using test_support::status_line;

struct SharedReplies : ::testing::Test {
    test_support::TempDir dir;
    OverlayContext context;
    OverlayServerOptions options;
    std::unique_ptr<OverlayServer> server;
    std::uint16_t port = 0;
    // Replies built by the routes, rather than shared.
    std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> live_changes = std::make_shared<std::atomic<std::uint64_t>>(0);

    SharedReplies()
    {
        context.data_dir = dir.path();
        context.services = fakes::stand_in_services(
            { .data_dir = dir.path(), .now_ms = [] { return system_clock()->unix_ms(); }, .kv = {} });
        auto& shell = context.services.shell;
        shell.load_app_state
            = [builds = builds, load = shell.load_app_state](StoredReadPermit const& permit, OptionalText const& sid) {
                  builds->fetch_add(1);
                  return load(permit, sid);
              };
        auto& live = context.services.live;
        live.get_tiktok_joins = [builds = builds, joins = live.get_tiktok_joins](std::optional<std::int64_t> since) {
            builds->fetch_add(1);
            return joins(since);
        };
        live.poll_version
            = [changes = live_changes] { return PollVersion { .live_state = changes->load(), .store = 0 }; };
        options.port = 0;
    }

    void start()
    {
        server = std::make_unique<OverlayServer>(context, options);
        ASSERT_TRUE(server->start());
        port = server->port();
    }

    // What every reply kept so far shows is older from here on.
    void change_everything()
    {
        ASSERT_TRUE(context.services.kv.put("test", "write", Json(1)));
        live_changes->fetch_add(1);
    }

    // The body of a read that must answer 200, and whether a route built it.
    std::pair<std::string, bool> read(std::string const& target, std::string const& extra_headers = {})
    {
        auto before = builds->load();
        auto reply = http_get(port, target, extra_headers);
        EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << target;
        return { body_of(reply), builds->load() != before };
    }
};

TEST_F(SharedReplies, AnEntryIsMadeForWhatTheRouteReads)
{
    struct Case {
        char const* first;
        char const* second;
        bool second_built;
    };
    Case const cases[] = {
        { "/api/state?sid=a", "/api/state?sid=a&n=1", false },
        { "/api/state?sid=a&n=1", "/api/state?n=2&sid=a", false },
        { "/api/state?sid=ab", "/api/state?sid=a%62", false },
        { "/api/state?sid=a", "/api/state?sid=b", true },
        { "/api/state", "/api/state?sid=", true },
        { "/api/tiktok/joins?since=1", "/api/tiktok/joins?since=1&cursor=9", false },
        { "/api/tiktok/joins?since=1", "/api/tiktok/joins?since=2", true },
        // A since that is not a number reads as none.
        { "/api/tiktok/joins", "/api/tiktok/joins?since=soon", false },
    };
    start();
    ASSERT_TRUE(context.services.shell.store_app_state("a", Json { { "who", "a" } }));
    ASSERT_TRUE(context.services.shell.store_app_state("b", Json { { "who", "b" } }));
    for (auto const& row : cases) {
        change_everything();
        auto [first_body, first_built] = read(row.first);
        EXPECT_TRUE(first_built) << row.first;
        auto [second_body, second_built] = read(row.second);
        EXPECT_EQ(second_built, row.second_built) << row.first << " then " << row.second;
        if (!row.second_built) {
            EXPECT_EQ(second_body, first_body) << row.first << " then " << row.second;
        }
    }
}

// An <img> on any web page sends Sec-Fetch-Site and no Origin: a poll is answered, from what is
// kept when there is something, but what it builds is not kept, so such pages cannot fill the
// cache; a stored document is not read for it at all.
TEST_F(SharedReplies, AForeignPagesReadMakesNoEntry)
{
    struct Case {
        char const* name;
        std::string headers;
        bool makes_entry;
    };
    start();
    auto const own_origin = fmt::format("Origin: http://127.0.0.1:{}\r\n", port);
    Case const cases[] = {
        { "no fetch metadata", "", true },
        { "same origin", "Sec-Fetch-Site: same-origin\r\n", true },
        { "cross-site", "Sec-Fetch-Site: cross-site\r\n", false },
        { "same-site", "Sec-Fetch-Site: same-site\r\n", false },
        { "cross-site from our page", "Sec-Fetch-Site: cross-site\r\n" + own_origin, true },
        { "cross-site from the shell", "Sec-Fetch-Site: cross-site\r\nOrigin: vanto://localhost\r\n", true },
    };
    for (auto const& row : cases) {
        for (auto const* target : { "/api/state?sid=a", "/api/tiktok/joins?since=3" }) {
            // Such a page may not read a stored document at all, kept or not, and builds nothing.
            if (!row.makes_entry && std::string_view(target).starts_with("/api/state")) {
                change_everything();
                auto before = builds->load();
                auto refused = http_get(port, target, row.headers);
                EXPECT_EQ(status_line(refused), "HTTP/1.1 403 Forbidden") << row.name << " " << target;
                EXPECT_EQ(body_of(refused), R"({"error":"cross-site-request","ok":false})") << row.name;
                (void)read(target);
                EXPECT_EQ(status_line(http_get(port, target, row.headers)), "HTTP/1.1 403 Forbidden") << row.name;
                EXPECT_EQ(builds->load(), before + 1) << row.name << " " << target;
                continue;
            }
            change_everything();
            EXPECT_TRUE(read(target, row.headers).second) << row.name << " " << target;
            EXPECT_EQ(read(target, row.headers).second, !row.makes_entry) << row.name << " " << target;

            // What is kept is shared with it all the same.
            change_everything();
            auto [kept_body, built] = read(target);
            auto [foreign_body, foreign_built] = read(target, row.headers);
            EXPECT_FALSE(foreign_built) << row.name << " " << target;
            EXPECT_EQ(foreign_body, kept_body) << row.name << " " << target;
        }
    }
}

// Documents of 1.5 MB: two are kept and a third pushes the oldest out; one larger than the whole
// bound is answered each time and pushes nothing out.
TEST_F(SharedReplies, KeptRepliesStayWithinTheirBound)
{
    // Room to read the largest document while the others are kept.
    options.body_budget_bytes = 512ULL * 1024 * 1024;
    constexpr std::size_t DOCUMENT_BYTES = 1'500'000;
    static_assert(2 * DOCUMENT_BYTES < ReplyCache::MAX_BYTES && 3 * DOCUMENT_BYTES > ReplyCache::MAX_BYTES);
    for (auto const* sid : { "a", "b", "c" })
        ASSERT_TRUE(
            context.services.shell.store_app_state(sid, Json { { "fill", std::string(DOCUMENT_BYTES, *sid) } }));
    ASSERT_TRUE(context.services.shell.store_app_state(
        "huge", Json { { "fill", std::string(ReplyCache::MAX_BYTES + 1, 'h') } }));
    start();

    struct Step {
        char const* target;
        bool built;
    };
    Step const steps[] = {
        { "/api/state?sid=a", true },
        { "/api/state?sid=a&n=1", false },
        { "/api/state?sid=b", true },
        { "/api/state?sid=c", true },
        { "/api/state?sid=b", false },
        { "/api/state?sid=a", true },
        { "/api/state?sid=c", false },
        { "/api/state?sid=huge", true },
        { "/api/state?sid=huge&n=2", true },
        { "/api/state?sid=c", false },
        { "/api/state?sid=a", false },
        { "/api/state?sid=b", true },
    };
    for (auto const& step : steps) {
        auto [body, built] = read(step.target);
        EXPECT_EQ(built, step.built) << step.target;
        EXPECT_GT(body.size(), DOCUMENT_BYTES) << step.target;
    }
}

}
