// The reply cache's charge to the body budget: a shared body holds its bytes there for as long
// as anything holds it, kept or being written, and gives them back once, with the last holder.

#include "fakes/overlay/stand_in_services.hpp"
#include "overlay_server/reply_cache.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace vanto;
using namespace vanto::overlay;

namespace {

struct ReplyCacheCharge : ::testing::Test {
    test_support::TempDir dir;
    OverlayServices services = fakes::stand_in_services(
        { .data_dir = dir.path(), .now_ms = [] { return system_clock()->unix_ms(); }, .kv = {} });
    overlay::detail::BodyBudget budget;
    ReplyCache cache { budget };
    int builds = 0;

    static OverlayRequest read_of(std::string const& sid)
    {
        OverlayRequest request;
        request.method = "GET";
        set_origin_form_target(request, "/api/state?sid=" + sid);
        return request;
    }

    std::optional<OverlayResponse> answer(
        std::string const& sid, OverlayResponse built, ReplyCache::NewEntry new_entry = ReplyCache::NewEntry::Allowed)
    {
        return cache.answer(services, read_of(sid), new_entry, [&]() -> std::optional<OverlayResponse> {
            ++builds;
            return built;
        });
    }

    // A write of the store: every kept document reply is of an older version from here.
    void write_something() { ASSERT_TRUE(services.kv.put("test", "write", Json(1))); }
};

OverlayResponse json_of(std::size_t bytes) { return json_text_response(200, "OK", std::string(bytes, 'x')); }

TEST_F(ReplyCacheCharge, ASharedBodyIsChargedUntilItsLastHolderLetsGo)
{
    auto first = answer("a", json_of(1000));
    ASSERT_TRUE(first && first->shared_body);
    EXPECT_EQ(budget.held(), 1000u);
    EXPECT_GT(cache.kept_bytes(), 1000u);

    // Shared, not built again nor charged twice.
    auto second = answer("a", json_of(1000));
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(second->shared_body, first->shared_body);
    EXPECT_EQ(budget.held(), 1000u);

    // Kept after its replies have gone.
    first.reset();
    second.reset();
    EXPECT_EQ(budget.held(), 1000u);

    // A reply being written keeps its body charged after the cache has let go of it.
    auto held_reply = answer("a", json_of(1000));
    write_something();
    auto newer = answer("b", json_of(2000));
    // The older version's entry is gone from the count.
    EXPECT_GT(cache.kept_bytes(), 2000u);
    EXPECT_LT(cache.kept_bytes(), 3000u);
    EXPECT_EQ(budget.held(), 3000u);
    held_reply.reset();
    EXPECT_EQ(budget.held(), 2000u);

    // Larger than the cache holds: shared while answered, charged while held, never kept.
    auto kept_before = cache.kept_bytes();
    auto large = answer("large", json_of(ReplyCache::MAX_BYTES + 1));
    ASSERT_TRUE(large && large->shared_body);
    EXPECT_EQ(budget.held(), 2000u + ReplyCache::MAX_BYTES + 1);
    EXPECT_EQ(cache.kept_bytes(), kept_before);
    large.reset();
    EXPECT_EQ(budget.held(), 2000u);
    EXPECT_EQ(builds, 3);
    answer("large", json_of(ReplyCache::MAX_BYTES + 1));
    EXPECT_EQ(builds, 4);
    EXPECT_EQ(budget.held(), 2000u);
}

// Only a reply that is shared is charged here: any other goes back as it was built, and the
// connection charges its bytes while it writes them.
TEST_F(ReplyCacheCharge, OnlySharedRepliesAreCharged)
{
    struct Case {
        char const* name;
        OverlayResponse built;
        ReplyCache::NewEntry new_entry;
        bool shared;
    };
    Case const cases[] = {
        { "a 200 JSON reply", json_of(500), ReplyCache::NewEntry::Allowed, true },
        { "a failure", error_reply(500, "failed"), ReplyCache::NewEntry::Allowed, false },
        { "a refusal", error_reply(404, "config-not-found"), ReplyCache::NewEntry::Allowed, false },
        { "a foreign page's read", json_of(500), ReplyCache::NewEntry::Refused, false },
    };
    for (auto const& row : cases) {
        write_something();
        auto reply = answer("a", row.built, row.new_entry);
        ASSERT_TRUE(reply) << row.name;
        EXPECT_EQ(reply->shared_body != nullptr, row.shared) << row.name;
        EXPECT_EQ(budget.held(), row.shared ? 500u : 0u) << row.name;
        EXPECT_EQ(reply->status, row.built.status) << row.name;
        reply.reset();
        // Every row's reply is of a version the next row's write leaves behind.
        EXPECT_EQ(cache.kept_bytes() > 0, row.shared) << row.name;
    }
}

}
