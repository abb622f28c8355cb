/*
 * Exercises the page that hosts an installed package, from the request through to the token record
 * it leaves in the store. A page load picks a catalog record, stores a fresh token with the
 * session details and puts that token into the returned HTML. The tests read the token back from
 * the page and use it to look up the record or to ask for the runtime configuration. The rest
 * cover limits: text length, token count, expiry and loads running in parallel. Time comes from
 * the harness clock, so expiry is reached by advancing it.
 */
#include "cloud/runtime_config.hpp"
#include "cloud/serving_fixture.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace vanto::cloud {
namespace {

using namespace testing;

// Compared as an exact string, so the order of directives matters. With default-src at 'none', the
// page can load just what the other directives name: a frame from its own origin, inline script
// and style, and the listed connections.
std::string const PAGE_POLICY
    = "default-src 'none'; frame-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
      "connect-src 'self' http://127.0.0.1:18991 http://vanto.localhost:18991;";

// The path is accepted with and without its last slash, and two loads of the same version must not
// share a token.
TEST(PackagePage, OpensASessionWithAFreshTokenPerLoad)
{
    ServingHarness harness;
    auto first = harness.page("/overlay/package/neon-glow/", "version=1.2.0");
    auto second = harness.page("/overlay/package/neon-glow", "version=1.2.0");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(header_of(*first, "Content-Security-Policy"), PAGE_POLICY);
    auto token = token_in(first->body);
    // The checks below search for text built from the token, so a token of the wrong shape stops
    // the test here.
    ASSERT_EQ(token.size(), 48u);
    EXPECT_NE(token, token_in(second->body));
    EXPECT_NE(first->body.find("src=\"/api/overlay-packages/assets/neon-glow/1.2.0/index.html?token=" + token + "\""),
        std::string::npos);
    EXPECT_NE(
        first->body.find(
            "const bootstrap = {\"packageId\":\"neon-glow\",\"runtimeApiVersion\":\"overlay-runtime-v1\",\"token\":\""
            + token + "\",\"version\":\"1.2.0\"};"),
        std::string::npos);
    EXPECT_NE(first->body.find("const previewMode = false;"), std::string::npos);
    EXPECT_EQ(first->body.find("body::before"), std::string::npos);

    auto stored = store::kv_get(harness.store.ref(), PACKAGE_TOKENS_NAMESPACE, token);
    ASSERT_TRUE(stored && *stored);
    // With no query values, sessionId becomes "default" and cfg "current", while the others are
    // empty. The two times differ by 600,000 ms, a token lifetime of ten minutes.
    EXPECT_EQ(**stored,
        (Json { { "packageId", "neon-glow" }, { "version", "1.2.0" }, { "sessionId", "default" }, { "cfg", "current" },
            { "overlayId", "" }, { "themeId", "" }, { "previewMode", false }, { "createdAt", 1'700'000'000'000 },
            { "expiresAt", 1'700'000'600'000 } }));
}

TEST(PackagePage, PicksTheVersionAndEntryAndMarksPreviews)
{
    ServingHarness harness;
    // Without a version, the first listed record.
    auto latest = harness.page("/overlay/package/neon-glow", "preview=true&sid=s1&cfg=c&overlayId=o&theme=neon");
    ASSERT_TRUE(latest);
    EXPECT_NE(latest->body.find("/neon-glow/1.2.0/index.html?token="), std::string::npos);
    EXPECT_NE(latest->body.find("body::before{"), std::string::npos);
    EXPECT_NE(latest->body.find("const previewMode = true;"), std::string::npos);
    auto stored = **store::kv_get(harness.store.ref(), PACKAGE_TOKENS_NAMESPACE, token_in(latest->body));
    EXPECT_EQ(stored["sessionId"], "s1");
    EXPECT_EQ(stored["cfg"], "c");
    EXPECT_EQ(stored["overlayId"], "o");
    EXPECT_EQ(stored["themeId"], "neon");
    EXPECT_EQ(stored["previewMode"], true);

    // Preview mode depends on the exact text: "true" turns it on, while "yes" and "TRUE" leave it
    // off.
    auto second = harness.page("/overlay/package/neon-glow", "version=2.0.0&preview=yes");
    EXPECT_NE(second->body.find("/neon-glow/2.0.0/pages/main.html?token="), std::string::npos);
    EXPECT_NE(second->body.find("const previewMode = false;"), std::string::npos);
    EXPECT_NE(harness.page("/overlay/package/neon-glow", "preview=TRUE")->body.find("const previewMode = false;"),
        std::string::npos);

    // Paths under /overlay/package/ are answered here even if nothing matches, with a 404. The two
    // paths after the loop lie outside that prefix and give no response at all, which leaves them
    // to other handlers.
    for (auto [path, query] : { std::pair { "/overlay/package/", "" },
             std::pair { "/overlay/package/neon-glow", "version=9" }, std::pair { "/overlay/package/nope", "" } }) {
        auto missing = harness.page(path, query);
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->status, 404);
        EXPECT_EQ(missing->body, R"({"error":"overlay-package-not-installed","ok":false})");
    }
    EXPECT_FALSE(harness.page("/overlay/packag"));
    EXPECT_FALSE(harness.page("/overlay/other/neon-glow"));
}

TEST(PackagePage, EscapesWhatThePackageAndCacheSupply)
{
    ServingHarness harness;
    harness.add_record(Json {
        { "packageId", "x" }, { "version", "1</script><b>" }, { "entry", "a\"><script>alert(1)</script>.html" } });
    // An entry that climbs out of the package is replaced by index.html, as the last check shows.
    harness.add_record(Json { { "packageId", "y" }, { "version", "1" }, { "entry", "../x.html" } });
    auto page = harness.page("/overlay/package/x");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body.find("<b>"), std::string::npos);
    EXPECT_EQ(page->body.find("alert(1)</script>"), std::string::npos);
    EXPECT_NE(page->body.find("src=\"/api/overlay-packages/assets/x/1%3C/script%3E%3Cb%3E/"
                              "a%22%3E%3Cscript%3Ealert%281%29%3C/script%3E.html?token="),
        std::string::npos);
    EXPECT_NE(page->body.find("\"version\":\"1\\u003c/script\\u003e\\u003cb\\u003e\""), std::string::npos);
    EXPECT_NE(harness.page("/overlay/package/y")->body.find("/y/1/index.html?token="), std::string::npos);
}

// Counts rows directly, so expired records that have not been removed yet are included.
std::int64_t token_count(ServingHarness& harness)
{
    return harness.store.count(
        std::string("SELECT COUNT(*) FROM kv WHERE namespace = '") + PACKAGE_TOKENS_NAMESPACE + "'");
}

// Each of the four texts is tried at the bound and just above it. The refusal names the query
// parameter, which can differ from the stored member, as with "theme" and "themeId".
TEST(PackagePage, RefusesQueryTextsOverTheBoundAndStoresNothing)
{
    ServingHarness harness;
    std::string const longest(PACKAGE_TOKEN_TEXT_MAX_BYTES, 'a');
    std::string const over(PACKAGE_TOKEN_TEXT_MAX_BYTES + 1, 'a');
    struct Case {
        char const* param;
        char const* stored_as;
    };
    for (auto [param, stored_as] : { Case { "sid", "sessionId" }, Case { "cfg", "cfg" },
             Case { "overlayId", "overlayId" }, Case { "theme", "themeId" } }) {
        auto accepted = harness.page("/overlay/package/neon-glow", std::string(param) + "=" + longest);
        ASSERT_TRUE(accepted);
        ASSERT_EQ(accepted->status, 200) << param;
        auto stored = store::kv_get(harness.store.ref(), PACKAGE_TOKENS_NAMESPACE, token_in(accepted->body));
        ASSERT_TRUE(stored && *stored) << param;
        EXPECT_EQ((**stored)[stored_as], longest) << param;

        // Counted after the accepted load, so the refused ones must add nothing to it.
        auto before = token_count(harness);
        // The bound is in bytes of the decoded text: 256 characters, one of them three bytes.
        for (auto const& query :
            { std::string(param) + "=" + over, std::string(param) + "=" + std::string(255, 'x') + "%E2%82%AC&sid=s" }) {
            // In the second query, 255 letters and a three-byte character make 258 bytes. The
            // short sid at its end must not hide the long value, even when sid is the parameter
            // under test and so appears twice.
            auto refused = harness.page("/overlay/package/neon-glow", query);
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 400) << query;
            EXPECT_EQ(
                body_of(*refused), (Json { { "error", PACKAGE_PARAM_TOO_LONG }, { "ok", false }, { "param", param } }))
                << query;
        }
        EXPECT_EQ(token_count(harness), before) << param;
    }
}

// Adds the write-ahead log to the main file, since recent writes may still sit there. The
// error_code form does not throw when a file is absent, and the value it returns then is not a
// size, so 0 is used instead.
std::uintmax_t database_bytes(ServingHarness& harness)
{
    std::uintmax_t total = 0;
    for (auto suffix : { "", "-wal" }) {
        std::error_code missing;
        auto size = std::filesystem::file_size(harness.store.database_path().string() + suffix, missing);
        total += missing ? 0 : size;
    }
    return total;
}

TEST(PackagePage, ManyLoadsWithLongTextsKeepTheDatabaseSmall)
{
    ServingHarness harness;
    // Both sizes are taken right after a reopen, so they compare the database in like states.
    harness.store.reopen();
    auto const start = database_bytes(harness);

    std::string const longest(PACKAGE_TOKEN_TEXT_MAX_BYTES, 'q');
    std::string const huge(600 * 1024, 'q');
    auto const at_bound = "sid=" + longest + "&cfg=" + longest + "&overlayId=" + longest + "&theme=" + longest;
    std::vector<std::string> tokens;
    // Loads 0, 10, 20 and so on are refused, which leaves 900 tokens. The clock moves 1 ms per
    // load, giving each token its own creation time. That is one second in total, far below the
    // ten-minute lifetime, so it is the cap that removes tokens here, not expiry.
    for (int load = 0; load < 1000; ++load) {
        harness.store.clock.advance(std::chrono::milliseconds(1));
        if (load % 10 == 0) {
            auto refused
                = harness.page("/overlay/package/neon-glow", "sid=" + huge + "&cfg=" + huge + "&theme=" + huge);
            ASSERT_EQ(refused->status, 400);
            continue;
        }
        auto page = harness.page("/overlay/package/neon-glow", at_bound);
        ASSERT_EQ(page->status, 200);
        tokens.push_back(token_in(page->body));
    }
    EXPECT_EQ(token_count(harness), static_cast<std::int64_t>(PACKAGE_TOKENS_MAX));

    // The newest loads still open their sessions; the ones before them are gone.
    auto context = harness.context();
    // The last index and the oldest one that should survive. With 900 tokens and a cap of N,
    // indexes 900 - N to 899 remain and 899 - N is gone. The subtraction is unsigned, so the loop
    // must produce more tokens than the cap.
    for (auto index : { tokens.size() - 1, tokens.size() - PACKAGE_TOKENS_MAX })
        EXPECT_EQ(package_runtime_config(context, "token=" + tokens[index]).status, 200) << index;
    auto dropped = package_runtime_config(context, "token=" + tokens[tokens.size() - PACKAGE_TOKENS_MAX - 1]);
    EXPECT_EQ(body_of(dropped)["error"], TOKEN_NOT_FOUND);

    harness.store.reopen();
    // The min keeps the unsigned subtraction from wrapping if the database shrank: from 100 to 80
    // bytes gives 80 - 80, which is 0.
    auto const grown = database_bytes(harness) - std::min(database_bytes(harness), start);
    // A single stored 600 KiB text would already exceed this limit.
    EXPECT_LT(grown, 512u * 1024) << "from " << start << " bytes";
}

// Loads at the same time prune and store their tokens one after another, never interleaved:
// however many arrive together, the cap holds.
TEST(PackagePage, ParallelLoadsNeverLeaveMoreTokensThanTheCap)
{
    ServingHarness harness;
    // Stops eight tokens short of the cap, so the first parallel round crosses it while later
    // rounds start at it. Adding 8 on the left avoids an unsigned subtraction.
    for (std::size_t load = 0; load + 8 < PACKAGE_TOKENS_MAX; ++load)
        ASSERT_EQ(harness.page("/overlay/package/neon-glow")->status, 200);
    for (int round = 0; round < 6; ++round) {
        auto const loads = round % 2 ? 64 : 48;
        std::atomic<int> ready = 0;
        std::atomic<int> served = 0;
        std::vector<std::thread> pages;
        for (int page = 0; page < loads; ++page) {
            pages.emplace_back([&] {
                ++ready;
                // Each thread waits until all of the round have started, so that the loads really
                // overlap.
                while (ready < loads)
                    std::this_thread::yield();
                auto reply = harness.page("/overlay/package/neon-glow");
                served += reply && reply->status == 200;
            });
        }
        // The threads use the round's local variables by reference, so they must all end before
        // those go out of scope. Joining also makes the counts below final.
        for (auto& page : pages)
            page.join();
        EXPECT_EQ(served.load(), loads) << "round " << round;
        EXPECT_EQ(token_count(harness), static_cast<std::int64_t>(PACKAGE_TOKENS_MAX)) << "round " << round;
    }
}

TEST(PackagePage, ALoadRemovesExpiredTokenRecords)
{
    ServingHarness harness;
    auto const first = token_in(harness.page("/overlay/package/neon-glow")->body);
    // One millisecond before the first token expires, so both records are still due to be kept.
    harness.store.clock.advance(std::chrono::milliseconds(PACKAGE_TOKEN_LIFETIME_MS - 1));
    auto const second = token_in(harness.page("/overlay/package/neon-glow")->body);
    EXPECT_EQ(token_count(harness), 2);

    // The first record has just expired: the next load removes it and keeps the second.
    harness.store.clock.advance(std::chrono::milliseconds(1));
    auto const third = token_in(harness.page("/overlay/package/neon-glow")->body);
    // Still two, but a different two: the second and the third. A record counts as expired at the
    // very millisecond of its expiry.
    EXPECT_EQ(token_count(harness), 2);
    // The outer dereference opens the result of the read, and what is tested is whether a value
    // was found.
    EXPECT_FALSE(*store::kv_get(harness.store.ref(), PACKAGE_TOKENS_NAMESPACE, first));
    EXPECT_TRUE(*store::kv_get(harness.store.ref(), PACKAGE_TOKENS_NAMESPACE, second));
    EXPECT_EQ(package_runtime_config(harness.context(), "token=" + third).status, 200);
}

}
}
