/*
 * Checks the two ways of fetching a notification sound against the fake cloud: the download
 * returns bytes or an error code, and the play command returns a text for the user. Both ask for
 * the same address, whose reply stays in place until it is set again, so each case sets it first.
 * The text about the missing native fallback marks a sound that got through the download checks.
 */
#include "cloud/notif_sound.hpp"
#include "cloud/remote_services_fixture.hpp"

#include <gtest/gtest.h>

namespace vanto::cloud {
namespace {

using namespace testing;

struct SoundTest : ::testing::Test {
    // Without a type no Content-Type header is added, which is how the fallback to audio/mpeg gets
    // tested.
    void serve(int status, std::string body, std::optional<std::string> content_type)
    {
        std::vector<HttpHeader> headers;
        if (content_type)
            headers.push_back({ "Content-Type", *content_type });
        harness.reply("/s.mp3", reply_of(status, std::move(body), std::move(headers)));
    }
    std::string url() const { return harness.cloud.base_url() + "/s.mp3"; }
    std::string play(std::string const& source) { return play_notif_sound_body(harness.data_dir(), source); }

    // GoogleTest builds a new fixture for each test, so replies and cache files do not carry over.
    CloudHarness harness;
};

TEST_F(SoundTest, DownloadsUpToFiveMebibytesWithTheProductUserAgent)
{
    serve(200, std::string(MAX_SOUND_BYTES, 'a'), "audio/ogg; codecs=opus");
    auto sound = download_notif_sound(url());
    ASSERT_TRUE(sound) << sound.error().text();
    EXPECT_EQ(sound->bytes.size(), MAX_SOUND_BYTES);
    EXPECT_EQ(sound->content_type, "audio/ogg; codecs=opus");
    EXPECT_EQ(harness.cloud.requests().back().header("User-Agent"), "VantoDesktop/0.1");

    // The limit itself is still accepted; one byte more is refused.
    serve(200, std::string(MAX_SOUND_BYTES + 1, 'a'), "audio/mpeg");
    EXPECT_EQ(download_notif_sound(url()).error().text(), "sound-too-large");
    EXPECT_EQ(play(url()), "File sound terlalu besar.");
}

TEST_F(SoundTest, RefusesWhatIsNotAudioAndFailedStatuses)
{
    struct Case {
        int status;
        std::optional<std::string> content_type;
        // Error text of the download; empty means that it succeeds.
        std::string proxy;
        std::string command;
    };
    // The type test is case-sensitive, and application/octet-stream passes only without
    // parameters. The 404 carries a good audio type, so its status alone causes the refusal.
    std::vector<Case> const cases {
        { 200, std::nullopt, "", "Native sound fallback belum tersedia untuk platform ini." },
        { 200, "application/octet-stream", "", "Native sound fallback belum tersedia untuk platform ini." },
        { 200, "Audio/MPEG", "sound-not-audio", "File sound bukan audio." },
        { 200, "text/html", "sound-not-audio", "File sound bukan audio." },
        { 200, "application/octet-stream; charset=binary", "sound-not-audio", "File sound bukan audio." },
        { 404, "audio/mpeg", "sound-http-404", "Sound HTTP gagal: 404" },
    };
    for (auto const& [status, content_type, proxy, command] : cases) {
        SCOPED_TRACE(content_type.value_or("(none)"));
        serve(status, "RIFF", content_type);
        auto sound = download_notif_sound(url());
        EXPECT_EQ(sound ? std::string() : sound.error().text(), proxy);
        if (sound) {
            EXPECT_EQ(sound->content_type, content_type.value_or("audio/mpeg"));
        }
        EXPECT_EQ(play(url()), command);
    }
    // The command's cache file is gone again; only the folder stays.
    auto folder = harness.data_dir() / "cache" / "notif-sounds";
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(SoundTest, CheckedAddressesAndFileExtensions)
{
    serve(200, "x", "audio/wav");
    EXPECT_EQ(play("  " + url() + "\n"), "Native sound fallback belum tersedia untuk platform ini.");
    // Refused for their form: a scheme in capitals, a foreign scheme, and an address of 9 + 1500 =
    // 1509 characters.
    for (std::string bad :
        { std::string("HTTP://a/s.mp3"), std::string("ftp://a/s.mp3"), "http://a/" + std::string(1500, 'x') })
        EXPECT_EQ(play(bad), "URL sound tidak valid.");
    // An address without a host passes the form check and fails later, with a text that is left
    // open here.
    auto bare = play("http://");
    EXPECT_NE(bare, "URL sound tidak valid.");
    EXPECT_NE(bare, "Native sound fallback belum tersedia untuk platform ini.");

    // Parameters after the semicolon are ignored, and a type without an extension of its own, such
    // as audio/webm, gets mp3.
    std::vector<std::pair<char const*, char const*>> const extensions { { "audio/mpeg", "mp3" },
        { "audio/ogg; codecs=opus", "ogg" }, { "audio/opus", "ogg" }, { "audio/wav", "wav" }, { "audio/x-wav", "wav" },
        { "audio/webm", "mp3" } };
    for (auto const& [type, extension] : extensions)
        EXPECT_STREQ(sound_file_extension(type), extension) << type;
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once.
    EXPECT_EQ(bytes_to_hex(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(bytes_to_hex(""), "");
}

}
}
