/*
 * Tests the remote configuration sync, the update check, the notification sound download and the
 * start-up task that chains several of them, against a fake cloud and a clock the tests control.
 * Each fixture owns its own harness, so stored values and request logs do not carry over between
 * tests. A test sets replies by request target, runs one service, then checks its result along
 * with the store, the request log or the cache folder. A reply keeps answering until another is
 * set for its target, and a target without one gets a 404, so a wrongly built query shows up as a
 * failure.
 */
#include "cloud/cloud_harness.hpp"
#include "cloud/notif_sound.hpp"
#include "cloud/remote_config.hpp"
#include "cloud/running_platform.hpp"
#include "cloud/startup_sync.hpp"
#include "cloud/update_check.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace vanto::cloud {
namespace {

using namespace testing;
using fakes::FakeCloudReply;
using fakes::FakeHttpResponse;
using fakes::ReplyDelivery;

// Milliseconds since the epoch, matching the time the harness clock gives before a test advances
// it.
constexpr std::int64_t NOW = 1'700'000'000'000;
constexpr std::int64_t MINUTE = 60'000;
constexpr char const* CONFIG_PATH = "/remote/config.json";

// What this build runs on, known here without asking the code under test.
constexpr char const* BUILT_FOR_ARCH =
#if defined(__x86_64__)
    "x64";
#elif defined(__aarch64__)
    "arm64";
#else
    "";
#endif

// The update check that names nothing but the version asks for this machine's build.
std::string default_update_target(std::string const& version = "0.1.15")
{
    // The fake cloud matches the whole target, so the order of the query parameters matters here
    // as much as their values.
    return "/api/releases/latest?currentVersion=" + version + "&platform=linux&arch=" + running_arch_name();
}

// The reason is a dummy "X", which lets the error tests show that the service does not repeat the
// server's own wording.
FakeCloudReply reply_of(int status, std::string body, std::vector<HttpHeader> headers = {})
{
    return FakeCloudReply { .response = FakeHttpResponse { .status = status, .reason = "X", .headers = std::move(headers), .body = std::move(body) } };
}

// The remote configuration address is read from the environment on every sync.
struct RemoteConfigTest : ::testing::Test {
    void SetUp() override { point_at(harness.cloud.base_url() + CONFIG_PATH); }
    // The environment belongs to the whole process, so the address would otherwise reach tests
    // that run later.
    void TearDown() override { ::unsetenv(REMOTE_CONFIG_URL_VARIABLE); }

    // The last argument makes setenv overwrite, which a test needs when it replaces the address
    // that SetUp put there.
    static void point_at(std::string const& url) { ::setenv(REMOTE_CONFIG_URL_VARIABLE, url.c_str(), 1); }

    Result<OrderedJson> sync(bool force) { return sync_remote_config_body(harness.context(), force); }

    // Null stands both for a missing entry and for a failed read, so a null result alone does not
    // tell the two apart.
    Json stored()
    {
        auto value = store::kv_get(harness.store.ref(), REMOTE_CONFIG_NAMESPACE, REMOTE_CONFIG_KEY);
        return value && *value ? **value : Json();
    }

    // The tag is the same by default for each document, so tests that publish twice tell the
    // documents apart by content, not by tag.
    void publish(Json const& document, std::string etag = "\"v1\"")
    {
        harness.reply(CONFIG_PATH, reply_of(200, document.dump(), { { "ETag", std::move(etag) } }));
    }

    CloudHarness harness;
};

TEST_F(RemoteConfigTest, StoresTheDocumentWithItsTagTimeAndChecksum)
{
    // The server's own checksum must be replaced and the unknown "extra" member kept; the two
    // theme entries differ in shape yet both count.
    publish(Json { { "configVersion", "7" }, { "themeManifestVersion", "t3" }, { "themes", Json::array({ Json { { "id", "a" } }, 2 }) },
        { "extra", Json { { "kept", true } } }, { "checksum", "from-the-server" } });
    auto result = sync(false);
    ASSERT_TRUE(result) << result.error().text();
    // Both sides are compared as text so that key order counts too; reparsing the literal only
    // removes its line breaks.
    EXPECT_EQ(result->dump(), OrderedJson::parse(R"({"checked":true,"changed":true,"source":"remote","config_version":"7",
        "theme_manifest_version":"t3","last_checked_at":1700000000000,"next_check_after":1700001800000,"theme_count":2})")
                                  .dump());
    auto document = stored();
    EXPECT_EQ(document["etag"], "\"v1\"");
    EXPECT_EQ(document["lastCheckedAt"], NOW);
    EXPECT_EQ(document["extra"], Json({ { "kept", true } }));
    // The digest covers the compact text with the server's own "checksum" still in place.
    auto hashed = document;
    // Undoing the one field written after hashing rebuilds the hashed text, which therefore
    // includes etag and lastCheckedAt.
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
    // Thirty-one minutes clears the throttle; without this step the second sync would answer from
    // the store and never see the 304.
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
    // Nothing is stored before the first sync, so there is no tag to send.
    EXPECT_FALSE(requests[0].header("If-None-Match"));
    EXPECT_EQ(requests[1].header("If-None-Match"), "\"v1\"");
    auto after = stored();
    EXPECT_EQ(after["lastCheckedAt"], NOW + 31 * MINUTE);
    // Levelling the one field allowed to differ turns the next comparison into a check that
    // nothing else moved, the checksum included.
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
    // Ages below 1'800'000 ms are throttled: 1'799'999 is, 1'800'000 is not. A stored time in the
    // future has a negative age and also waits, while force ignores the age.
    for (auto const& [last, force, source] : std::vector<Case> { { NOW - 29 * MINUTE, false, "cache-throttled" },
             { NOW - 1'800'000 + 1, false, "cache-throttled" }, { NOW + 5 * MINUTE, false, "cache-throttled" },
             { NOW - 1'800'000, false, "remote" }, { NOW - 29 * MINUTE, true, "remote" } }) {
        SCOPED_TRACE(last - NOW);
        // Overwrites what the previous round stored, so each case starts from its own last check
        // time.
        ASSERT_TRUE(store::kv_put(harness.store.ref(), REMOTE_CONFIG_NAMESPACE, REMOTE_CONFIG_KEY,
            Json { { "lastCheckedAt", last }, { "configVersion", "old" }, { "themes", Json::array({ 1, 2 }) } }));
        publish(Json { { "configVersion", "old" } });
        auto before = harness.cloud.requests().size();
        auto result = sync(force);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->at("source"), source);
        if (std::string(source) == "cache-throttled") {
            EXPECT_EQ(harness.cloud.requests().size(), before);
            // The next check is counted from the stored time, not from now: for a check 29 minutes
            // ago it falls one minute ahead.
            EXPECT_EQ(result->at("next_check_after"), last + 1'800'000);
            EXPECT_EQ(result->at("theme_count"), 2);
        } else {
            EXPECT_EQ(harness.cloud.requests().size(), before + 1);
            // Both documents have version "old" and neither has a theme manifest version, so a
            // real fetch still reports no change.
            EXPECT_EQ(result->at("changed"), false);
        }
    }
}

TEST_F(RemoteConfigTest, WithoutAnAddressNothingIsAskedOrStored)
{
    // The null entry stands for an unset variable, and the blank one shows that the address is
    // trimmed before it is tested for being empty.
    for (char const* value : std::initializer_list<char const*> { "", "  \t ", nullptr }) {
        if (value)
            point_at(value);
        else
            ::unsetenv(REMOTE_CONFIG_URL_VARIABLE);
        auto result = sync(true);
        ASSERT_TRUE(result) << result.error().text();
        // Without an address the last check stays 0, yet the next one is still set thirty minutes
        // from now.
        EXPECT_EQ(result->dump(), OrderedJson::parse(R"({"checked":false,"changed":false,"source":"no-endpoint","config_version":"",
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
    // Three themes replace an empty list under the same two versions, so the content changes but
    // the flag must stay false.
    publish(Json { { "configVersion", "1" }, { "themeManifestVersion", "a" }, { "themes", Json::array({ 1, 2, 3 }) } });
    EXPECT_EQ(sync(true)->at("changed"), false);
    publish(Json { { "configVersion", "1" }, { "themeManifestVersion", "b" } });
    EXPECT_EQ(sync(true)->at("changed"), true);
    // A tag holding a byte outside printable ASCII is not kept, and an empty stored tag is
    // still sent.
    publish(Json { { "configVersion", "1" }, { "themeManifestVersion", "b" } }, "\"caf\xC3\xA9\"");
    ASSERT_TRUE(sync(true));
    EXPECT_EQ(stored()["etag"], "");
    // This second sync is what sends the tag stored by the one before it, here the empty one.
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
    // The reply's reason was "X", so this text is looked up from the status code; 599 below has no
    // known text and gets a placeholder.
    EXPECT_EQ(failed.error().text(), "Remote config failed: 500 Internal Server Error");
    harness.reply(CONFIG_PATH, reply_of(299, "{}"));
    harness.reply(CONFIG_PATH, reply_of(200, "{not json"));
    EXPECT_FALSE(sync(true));
    // An array parses but is not an object, so it must not replace the stored document.
    harness.reply(CONFIG_PATH, reply_of(200, "[1,2]"));
    EXPECT_FALSE(sync(true));
    harness.reply(CONFIG_PATH, reply_of(599, ""));
    EXPECT_EQ(sync(true).error().text(), "Remote config failed: 599 <unknown status code>");
    EXPECT_EQ(stored(), before);
    // A null document counts as an empty one.
    harness.reply(CONFIG_PATH, reply_of(200, "null"));
    auto emptied = sync(true);
    ASSERT_TRUE(emptied);
    EXPECT_EQ(emptied->at("changed"), true);
    EXPECT_EQ(emptied->at("config_version"), "");
}

TEST_F(RemoteConfigTest, AStalledHostFailsTheSyncInsteadOfBlockingIt)
{
    // No full answer ever arrives, so the sync has to end through a time limit of its own.
    harness.reply(CONFIG_PATH, FakeCloudReply { .response = {}, .delivery = ReplyDelivery::Stall });
    auto result = sync(true);
    ASSERT_FALSE(result);
    EXPECT_TRUE(stored().is_null());
}

struct UpdateCheckTest : ::testing::Test {
    Result<Json> check(std::optional<std::string> version = {}, std::optional<std::string> platform = {},
        std::optional<std::string> arch = {})
    {
        return check_app_update_body(harness.context(), version, platform, arch);
    }
    CloudHarness harness;
};

TEST_F(UpdateCheckTest, AsksForTheTrimmedOrDefaultValuesAndStoresTheAnswerWithThem)
{
    // Outer blanks are trimmed and the inner one is sent as a plus sign, so " 0.2.0 " and "linux
    // arm" give exactly this target.
    auto const target = "/api/releases/latest?currentVersion=0.2.0&platform=linux+arm&arch=x64";
    // The platform and checkedAt sent by the server must lose to the values asked with and the
    // local clock, while unknown members such as notes pass through.
    harness.reply(target, reply_of(200, R"({"available":true,"platform":"theirs","checkedAt":1,"notes":"ok"})"));
    auto info = check(" 0.2.0 ", "linux arm", " x64  ");
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(*info, Json::parse(R"({"available":true,"platform":"linux arm","checkedAt":1700000000000,"notes":"ok",
        "currentVersion":"0.2.0","arch":"x64"})"));
    auto stored = store::kv_get(harness.store.ref(), APP_UPDATE_NAMESPACE, APP_UPDATE_KEY);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, *info);
    // No throttle: every call asks; no User-Agent of our own on the cloud client.
    ASSERT_TRUE(check(" 0.2.0", "linux arm", "x64"));
    EXPECT_EQ(harness.cloud.count_of(target), 2u);
    EXPECT_FALSE(harness.cloud.requests()[0].header("User-Agent"));

    // Blank values count as not given, and a null body is treated as an empty object that still
    // gets the request's values added.
    harness.reply(default_update_target(), reply_of(200, "null"));
    auto defaults = check("  ", "  ", "");
    ASSERT_TRUE(defaults) << defaults.error().text();
    EXPECT_EQ(defaults->at("currentVersion"), "0.1.15");
}

TEST_F(UpdateCheckTest, WithoutPlatformOrArchAsksForThisMachinesBuild)
{
    // The expected name comes from the preprocessor, so on other architectures there is nothing
    // independent to compare with.
    if (std::string_view(BUILT_FOR_ARCH).empty())
        GTEST_SKIP() << "no known release name for this build's architecture";
    auto const target = std::string("/api/releases/latest?currentVersion=0.3.0&platform=linux&arch=") + BUILT_FOR_ARCH;
    harness.reply(target, reply_of(200, R"({"latestVersion":"0.4.0"})"));
    auto info = check("0.3.0");
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(harness.cloud.requests().back().target, target);
    EXPECT_EQ(info->at("platform"), "linux");
    EXPECT_EQ(info->at("arch"), BUILT_FOR_ARCH);
    // Given values still win over the machine's own.
    harness.reply("/api/releases/latest?currentVersion=0.3.0&platform=windows&arch=x86", reply_of(200, "{}"));
    EXPECT_TRUE(check("0.3.0", "windows", "x86"));
}

TEST(RunningPlatform, NamesMachinesAsTheReleaseCatalogueDoes)
{
    // Names are matched exactly, case included: "X86_64" gives an empty name, as does an unlisted
    // machine. Both spellings of 64-bit ARM lead to the same name.
    for (auto [machine, arch] : { std::pair { "x86_64", "x64" }, std::pair { "aarch64", "arm64" }, std::pair { "arm64", "arm64" },
             std::pair { "i686", "x86" }, std::pair { "armv7l", "arm" }, std::pair { "riscv64", "riscv64" }, std::pair { "X86_64", "" },
             std::pair { "ppc64le", "" }, std::pair { "", "" } })
        EXPECT_EQ(release_arch_of_machine(machine), arch) << machine;
    EXPECT_EQ(std::string(RUNNING_PLATFORM_NAME), "linux");
}

TEST_F(UpdateCheckTest, AFailedCheckKeepsThePreviousAnswer)
{
    harness.reply(default_update_target(), reply_of(200, R"({"v":1})"));
    ASSERT_TRUE(check());
    // No reply is set for version 9, so the fake cloud answers 404.
    auto failed = check("9");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Update check gagal: 404 Not Found");
    // A successful status with an array as its body must fail as well, and leave the first answer
    // stored.
    harness.reply(default_update_target(), reply_of(200, "[1]"));
    EXPECT_FALSE(check());
    auto stored = store::kv_get(harness.store.ref(), APP_UPDATE_NAMESPACE, APP_UPDATE_KEY);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((**stored)["v"], 1);
}

struct SoundTest : ::testing::Test {
    // Passing no content type leaves the header out altogether, which is a different case from
    // sending an empty one.
    void serve(int status, std::string body, std::optional<std::string> content_type)
    {
        std::vector<HttpHeader> headers;
        if (content_type)
            headers.push_back({ "Content-Type", *content_type });
        harness.reply("/s.mp3", reply_of(status, std::move(body), std::move(headers)));
    }
    std::string url() const { return harness.cloud.base_url() + "/s.mp3"; }
    std::string play(std::string const& source) { return play_notif_sound_body(harness.data_dir(), source); }

    CloudHarness harness;
};

TEST_F(SoundTest, DownloadsUpToFiveMebibytesWithTheProductUserAgent)
{
    // The limit is inclusive: exactly this many bytes pass, and one more is refused below.
    serve(200, std::string(MAX_SOUND_BYTES, 'a'), "audio/ogg; codecs=opus");
    auto sound = download_notif_sound(url());
    ASSERT_TRUE(sound) << sound.error().text();
    EXPECT_EQ(sound->bytes.size(), MAX_SOUND_BYTES);
    EXPECT_EQ(sound->content_type, "audio/ogg; codecs=opus");
    EXPECT_EQ(harness.cloud.requests().back().header("User-Agent"), "VantoDesktop/0.1");

    serve(200, std::string(MAX_SOUND_BYTES + 1, 'a'), "audio/mpeg");
    // The download returns a short code, and the play command turns the same failure into a
    // sentence for the user.
    EXPECT_EQ(download_notif_sound(url()).error().text(), "sound-too-large");
    EXPECT_EQ(play(url()), "File sound terlalu besar.");
}

TEST_F(SoundTest, RefusesWhatIsNotAudioAndFailedStatuses)
{
    // proxy is the error text expected from the download, empty when it should succeed; command is
    // the message expected from playing the same address.
    struct Case {
        int status;
        std::optional<std::string> content_type;
        std::string proxy;
        std::string command;
    };
    std::vector<Case> const cases {
        { 200, std::nullopt, "", "Native sound fallback belum tersedia untuk platform ini." },
        { 200, "application/octet-stream", "", "Native sound fallback belum tersedia untuk platform ini." },
        { 200, "Audio/MPEG", "sound-not-audio", "File sound bukan audio." },
        { 200, "text/html", "sound-not-audio", "File sound bukan audio." },
        { 200, "application/octet-stream; charset=binary", "sound-not-audio", "File sound bukan audio." },
        { 404, "audio/mpeg", "sound-http-404", "Sound HTTP gagal: 404" },
    };
    // Audio types match by a case-sensitive prefix, so "Audio/MPEG" is refused. The generic binary
    // type must match in full, so adding a charset to it is refused as well. A missing type is
    // accepted.
    for (auto const& [status, content_type, proxy, command] : cases) {
        SCOPED_TRACE(content_type.value_or("(none)"));
        serve(status, "RIFF", content_type);
        auto sound = download_notif_sound(url());
        // Success becomes an empty string, so one comparison covers both outcomes.
        EXPECT_EQ(sound ? std::string() : sound.error().text(), proxy);
        if (sound) {
            // A missing type is reported as audio/mpeg, while the generic binary type is passed on
            // unchanged.
            EXPECT_EQ(sound->content_type, content_type.value_or("audio/mpeg"));
        }
        EXPECT_EQ(play(url()), command);
    }
    // The command's cache file is gone again; only the folder stays.
    auto folder = harness.data_dir() / "cache" / "notif-sounds";
    // The folder must exist, which shows that the accepted sounds got as far as the cache, and be
    // empty, which shows that their files were removed.
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(SoundTest, CheckedAddressesAndFileExtensions)
{
    serve(200, "x", "audio/wav");
    // Surrounding blanks and the newline are trimmed before the address is checked.
    EXPECT_EQ(play("  " + url() + "\n"), "Native sound fallback belum tersedia untuk platform ini.");
    // The scheme must be in lower case, and the last address is refused for its length of 9 + 1500
    // = 1509 characters.
    for (std::string bad : { std::string("HTTP://a/s.mp3"), std::string("ftp://a/s.mp3"), "http://a/" + std::string(1500, 'x') })
        EXPECT_EQ(play(bad), "URL sound tidak valid.");
    // A bare scheme passes the address check and fails later, so the message must be neither the
    // invalid address one nor the one that follows a good download.
    auto bare = play("http://");
    EXPECT_NE(bare, "URL sound tidak valid.");
    EXPECT_NE(bare, "Native sound fallback belum tersedia untuk platform ini.");

    // Parameters after the semicolon are ignored, and a type without an extension of its own, such
    // as audio/webm, falls back to mp3.
    std::vector<std::pair<char const*, char const*>> const extensions { { "audio/mpeg", "mp3" }, { "audio/ogg; codecs=opus", "ogg" },
        { "audio/opus", "ogg" }, { "audio/wav", "wav" }, { "audio/x-wav", "wav" }, { "audio/webm", "mp3" } };
    for (auto const& [type, extension] : extensions)
        EXPECT_STREQ(sound_file_extension(type), extension) << type;
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once. The 0xff byte shows that high values still give two digits.
    EXPECT_EQ(bytes_to_hex(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(bytes_to_hex(""), "");
}

// Inherits the configured address and the publish and stored helpers, since the start-up task
// includes the configuration sync.
struct StartupSyncTest : RemoteConfigTest { };

TEST_F(StartupSyncTest, RunsTheThreeStepsInOrderAndAFailureStopsNone)
{
    // The first step is made to fail, so the two requests after it prove that the task carries on.
    harness.reply(default_update_target(), reply_of(500, ""));
    publish(Json { { "configVersion", "1" } });
    harness.publish({});
    startup_sync_task(harness.context());
    auto requests = harness.cloud.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, default_update_target());
    EXPECT_EQ(requests[1].target, CONFIG_PATH);
    EXPECT_EQ(requests[2].target, PACKAGE_CATALOG_PATH);
    EXPECT_EQ(stored()["configVersion"], "1");
    EXPECT_EQ(harness.stored_catalog()["catalogVersion"], "c1");

    // A restart within thirty minutes asks for the update only.
    harness.store.clock.advance(std::chrono::minutes(10));
    // Ten minutes is inside the throttle of the configuration and the package catalogue, but the
    // update check has none, so the total rises from 3 to 4.
    startup_sync_task(harness.context());
    EXPECT_EQ(harness.cloud.requests().size(), 4u);
    EXPECT_EQ(harness.cloud.requests().back().target, requests[0].target);
}

TEST_F(StartupSyncTest, WithNoCloudNothingStoredChanges)
{
    // The address is still set from SetUp, so the configuration step really tries to connect and
    // fails instead of stopping for want of an address.
    harness.cloud.stop();
    startup_sync_task(harness.context());
    EXPECT_TRUE(stored().is_null());
    EXPECT_TRUE(harness.stored_catalog().is_null());
    auto update = store::kv_get(harness.store.ref(), APP_UPDATE_NAMESPACE, APP_UPDATE_KEY);
    // The outer check says that the read worked and the inner one that no entry exists, so a
    // broken store cannot pass as an empty one.
    ASSERT_TRUE(update);
    EXPECT_FALSE(*update);
}

}
}
