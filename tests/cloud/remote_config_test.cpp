/*
 * Runs the remote configuration sync against a fake cloud and compares the summary it returns with
 * what the key-value store then holds. A test usually sets the reply for the config path, calls
 * the sync, then reads the stored document or the fake cloud's request log. A reply goes on
 * answering later requests until another is set for that path, so the order of replies and syncs
 * matters. Time comes from a clock the tests control, which lets them hit the throttle limit to
 * the millisecond.
 */
#include "cloud/remote_services_fixture.hpp"

#include <gtest/gtest.h>

namespace vanto::cloud {
namespace {

using namespace testing;

using fakes::FakeCloudReply;
using fakes::ReplyDelivery;

TEST_F(RemoteConfigTest, StoresTheDocumentWithItsTagTimeAndChecksum)
{
    // One theme is an object and the other a bare number, so the count of 2 shows that entries are
    // counted and handed on without a check of their shape.
    publish(Json { { "configVersion", "7" }, { "themeManifestVersion", "t3" },
        { "themes", Json::array({ Json { { "id", "a" } }, 2 }) }, { "extra", Json { { "kept", true } } },
        { "checksum", "from-the-server" } });
    auto result = sync(false);
    ASSERT_TRUE(result) << result.error().text();
    // Comparing dumped text also checks the order of the keys, and parsing the literal first drops
    // its line breaks. The next check is 1700000000000 + 1800000 = 1700001800000.
    EXPECT_EQ(result->dump(),
        OrderedJson::parse(R"({"checked":true,"changed":true,"source":"remote","config_version":"7",
        "theme_manifest_version":"t3","last_checked_at":1700000000000,"next_check_after":1700001800000,"theme_count":2})")
            .dump());
    auto document = stored();
    EXPECT_EQ(document["etag"], "\"v1\"");
    EXPECT_EQ(document["lastCheckedAt"], NOW);
    EXPECT_EQ(document["extra"], Json({ { "kept", true } }));
    // The digest covers the compact text with the server's own "checksum" still in place.
    auto hashed = document;
    // Only the checksum is put back, so the hashed text must already hold the added etag and
    // lastCheckedAt.
    hashed["checksum"] = "from-the-server";
    EXPECT_EQ(document["checksum"], sha256_of(hashed.dump()));

    auto snapshot = get_theme_catalog_body(harness.store.ref());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->dump(),
        R"({"last_checked_at":1700000000000,"config_version":"7","theme_manifest_version":"t3","themes":[{"id":"a"},2]})");
}

TEST_F(RemoteConfigTest, AnUnchangedDocumentIsAskedForWithItsTagAndNotSentAgain)
{
    publish(Json { { "configVersion", "7" }, { "themes", Json::array({ 1 }) } });
    ASSERT_TRUE(sync(false));
    auto first = stored();
    // One minute past the thirty-minute throttle, so the unforced sync really sends a request.
    harness.store.clock.advance(std::chrono::minutes(31));
    harness.reply(CONFIG_PATH, reply_of(304, ""));
    auto result = sync(false);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->at("source"), "not-modified");
    EXPECT_EQ(result->at("checked"), true);
    EXPECT_EQ(result->at("changed"), false);
    EXPECT_EQ(result->at("config_version"), "7");
    EXPECT_EQ(result->at("theme_count"), 1);
    EXPECT_EQ(result->at("last_checked_at"), NOW + 31 * MINUTE);
    auto requests = harness.cloud.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("If-None-Match"));
    EXPECT_EQ(requests[1].header("If-None-Match"), "\"v1\"");
    auto after = stored();
    EXPECT_EQ(after["lastCheckedAt"], NOW + 31 * MINUTE);
    // With the old time copied back the documents must be equal, so a 304 rewrites lastCheckedAt
    // alone and leaves even the checksum as it was.
    after["lastCheckedAt"] = first["lastCheckedAt"];
    EXPECT_EQ(after, first);
}

TEST_F(RemoteConfigTest, ThrottlesUnforcedSyncsForThirtyMinutes)
{
    struct Case {
        std::int64_t last;
        bool force;
        char const* source;
    };
    // The sync is throttled while now minus last is below 1'800'000 ms. An age of 1'799'999 is
    // throttled and exactly 1'800'000 is not; a time five minutes ahead gives a negative age and
    // is throttled too. Force skips the test.
    for (auto const& [last, force, source] : std::vector<Case> { { NOW - 29 * MINUTE, false, "cache-throttled" },
             { NOW - 1'800'000 + 1, false, "cache-throttled" }, { NOW + 5 * MINUTE, false, "cache-throttled" },
             { NOW - 1'800'000, false, "remote" }, { NOW - 29 * MINUTE, true, "remote" } }) {
        SCOPED_TRACE(last - NOW);
        ASSERT_TRUE(store::kv_put(harness.store.ref(), REMOTE_CONFIG_NAMESPACE, REMOTE_CONFIG_KEY,
            Json { { "lastCheckedAt", last }, { "configVersion", "old" }, { "themes", Json::array({ 1, 2 }) } }));
        publish(Json { { "configVersion", "old" } });
        auto before = harness.cloud.requests().size();
        auto result = sync(force);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->at("source"), source);
        if (std::string(source) == "cache-throttled") {
            // An unchanged request count proves that the answer came from the store, although a
            // fresh reply was waiting.
            EXPECT_EQ(harness.cloud.requests().size(), before);
            EXPECT_EQ(result->at("next_check_after"), last + 1'800'000);
            EXPECT_EQ(result->at("theme_count"), 2);
        } else {
            EXPECT_EQ(harness.cloud.requests().size(), before + 1);
            EXPECT_EQ(result->at("changed"), false);
        }
    }
}

TEST_F(RemoteConfigTest, WithoutAnAddressNothingIsAskedOrStored)
{
    // Empty, blank and unset addresses must behave alike, and even a forced sync sends nothing.
    for (char const* value : std::initializer_list<char const*> { "", "  \t ", nullptr }) {
        if (value)
            point_at(value);
        else
            ::unsetenv(REMOTE_CONFIG_URL_VARIABLE);
        auto result = sync(true);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->dump(),
            OrderedJson::parse(R"({"checked":false,"changed":false,"source":"no-endpoint","config_version":"",
            "theme_manifest_version":"","last_checked_at":0,"next_check_after":1700001800000,"theme_count":0})")
                .dump());
    }
    EXPECT_TRUE(harness.cloud.requests().empty());
    EXPECT_TRUE(stored().is_null());
}

TEST_F(RemoteConfigTest, ChangedFollowsTheTwoVersionsOnly)
{
    publish(Json { { "configVersion", "1" }, { "themeManifestVersion", "a" }, { "themes", Json::array() } });
    ASSERT_TRUE(sync(true));
    // The themes grow from none to three while both versions stay, so this must not count as a
    // change.
    publish(Json { { "configVersion", "1" }, { "themeManifestVersion", "a" }, { "themes", Json::array({ 1, 2, 3 }) } });
    EXPECT_EQ(sync(true)->at("changed"), false);
    publish(Json { { "configVersion", "1" }, { "themeManifestVersion", "b" } });
    EXPECT_EQ(sync(true)->at("changed"), true);
    // A tag holding a byte outside printable ASCII is not kept, and an empty stored tag is
    // still sent.
    publish(Json { { "configVersion", "1" }, { "themeManifestVersion", "b" } }, "\"caf\xC3\xA9\"");
    ASSERT_TRUE(sync(true));
    EXPECT_EQ(stored()["etag"], "");
    ASSERT_TRUE(sync(true));
    EXPECT_EQ(harness.cloud.requests().back().header("If-None-Match"), "");
}

TEST_F(RemoteConfigTest, FailuresLeaveTheStoredDocumentAlone)
{
    publish(Json { { "configVersion", "1" } });
    ASSERT_TRUE(sync(true));
    auto before = stored();
    harness.reply(CONFIG_PATH, reply_of(500, "{}"));
    auto failed = sync(true);
    ASSERT_FALSE(failed);
    // The fake reply carries the reason "X", so the words after 500 come from the status code and
    // not from the server.
    EXPECT_EQ(failed.error().text(), "Remote config failed: 500 Internal Server Error");
    harness.reply(CONFIG_PATH, reply_of(299, "{}"));
    harness.reply(CONFIG_PATH, reply_of(200, "{not json"));
    EXPECT_FALSE(sync(true));
    // Valid JSON that is not an object is refused just like broken JSON.
    harness.reply(CONFIG_PATH, reply_of(200, "[1,2]"));
    EXPECT_FALSE(sync(true));
    harness.reply(CONFIG_PATH, reply_of(599, ""));
    EXPECT_EQ(sync(true).error().text(), "Remote config failed: 599 <unknown status code>");
    EXPECT_EQ(stored(), before);
    // A null document counts as an empty one.
    harness.reply(CONFIG_PATH, reply_of(200, "null"));
    auto emptied = sync(true);
    ASSERT_TRUE(emptied);
    // The version goes from "1" to empty, which counts as a change.
    EXPECT_EQ(emptied->at("changed"), true);
    EXPECT_EQ(emptied->at("config_version"), "");
}

TEST_F(RemoteConfigTest, AStalledHostFailsTheSyncInsteadOfBlockingIt)
{
    // The host never completes its answer, so this test ends only if the sync gives up by itself.
    harness.reply(CONFIG_PATH, FakeCloudReply { .response = {}, .delivery = ReplyDelivery::Stall });
    auto result = sync(true);
    ASSERT_FALSE(result);
    EXPECT_TRUE(stored().is_null());
}

}
}
