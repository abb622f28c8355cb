/*
 * Checks how an overlay asset upload is decoded, named, stored, refused and served back. An
 * upload's kind picks the folder under assets, its session the subfolder, and the clock's
 * milliseconds become part of the file name, so the tests work out expected paths from the
 * fixture's clock and data directory. The last test joins the two halves: it stores a sound
 * through the upload call, then asks the route for it by the name that call returned. The
 * file-name and Base64 tables need no fixture and call their functions directly.
 */
#include "overlay_fixture.hpp"
#include "overlay_server/uploads.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vanto;
using namespace vanto::overlay;

namespace {

using namespace vanto::overlay::test_fixture;

using Uploads = OverlayFixture;

}

TEST_F(Uploads, WritesInsideTheSessionFolder)
{
    auto uploaded
        = upload_asset_body(context, { std::nullopt, "logo", "image", "aGVsbG8=", "../../My Logo.PNG" }).value();
    // The stored name is item, milliseconds and cleaned name joined by dashes: at 1000 ms it would
    // be "logo-1000-my-logo.png". The asset address below carries the cleaned name alone.
    auto expected_name = "logo-" + std::to_string(clock->unix_ms()) + "-my-logo.png";
    EXPECT_EQ(uploaded.file_name, expected_name);
    EXPECT_EQ(uploaded.asset_url, "asset://local/my-logo.png");
    auto path = dir.path() / "assets" / "images" / "default" / expected_name;
    EXPECT_EQ(uploaded.source_path, path.string());
    std::ifstream file(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "hello");
    // The 13 characters are the opening brace, the quoted key and its colon, so this pins
    // file_name as the first key of the JSON.
    EXPECT_EQ(to_compact_json(uploaded.to_json()).substr(0, 13), R"({"file_name":)");

    // Empty fields are accepted: no item becomes "asset", no kind falls into the "assets" folder,
    // and an empty body still makes a file.
    auto defaults = upload_asset_body(context, { std::nullopt, "", "", "", "a.json" }).value();
    EXPECT_TRUE(fs::exists(dir.path() / "assets" / "assets" / "default" / defaults.file_name));
    EXPECT_TRUE(defaults.file_name.starts_with("asset-"));
}

// A file, or a link, that already has the upload's name is neither followed nor replaced: the
// upload takes the next millisecond's name instead.
TEST_F(Uploads, ALinkAtTheTargetNameIsNeitherFollowedNorReplaced)
{
    auto victim = dir.path() / "victim.txt";
    write_file(victim, "keep me");
    auto folder = dir.path() / "assets" / "images" / "default";
    fs::create_directories(folder);
    auto target = folder / ("logo-" + std::to_string(clock->unix_ms()) + "-logo.png");
    fs::create_symlink(victim, target);

    auto uploaded = upload_asset_body(context, { std::nullopt, "logo", "image", "aGVsbG8=", "logo.png" });
    ASSERT_TRUE(uploaded) << uploaded.error().text();
    // The clock is read again after the upload, so this name is right only while the test's clock
    // stands still.
    auto written = folder / ("logo-" + std::to_string(clock->unix_ms() + 1) + "-logo.png");
    EXPECT_EQ(fs::path(uploaded->source_path), written);
    EXPECT_TRUE(fs::is_symlink(target));
    std::ifstream file(written);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "hello");
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    // No temporary file is left beside the upload.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST_F(Uploads, RefusedUploads)
{
    struct Case {
        char const* filename;
        std::string base64;
        std::string error;
    };
    // The first four fail on their type whatever their body: cleaned, they have an extension that
    // is not accepted, or none at all. In the last row the 8 extra characters add 6 bytes, more
    // than the division by 3 can round away: were the limit 10, 20 characters would decode to 15
    // bytes.
    Case const cases[] = {
        { "archive.tar.gz", "", UNSUPPORTED_FILE_TYPE },
        { "README", "", UNSUPPORTED_FILE_TYPE },
        { ".png", "", UNSUPPORTED_FILE_TYPE },
        { "photo.j p g", "", UNSUPPORTED_FILE_TYPE },
        { "a.png", "aGVsbG8", "Invalid padding" },
        { "a.png", std::string(MAX_UPLOAD_BYTES / 3 * 4 + 8, 'A'), UPLOAD_TOO_LARGE },
    };
    for (auto const& c : cases) {
        auto result = upload_asset_body(context, { "s", "i", "image", c.base64, c.filename });
        ASSERT_FALSE(result) << c.filename;
        EXPECT_EQ(result.error().text(), c.error) << c.filename;
    }
    // A refusal leaves no folder behind, not even an empty one.
    EXPECT_FALSE(fs::exists(dir.path() / "assets"));
}

TEST_F(Uploads, InputReaders)
{
    // A null session_id reads as no session, while a missing required key fails the whole read.
    auto from_map = deserialize_upload_asset_input_map(Json { { "session_id", nullptr }, { "item_id", "i" },
        { "kind", "k" }, { "bytes_base64", "" }, { "filename", "f.png" } });
    ASSERT_TRUE(from_map);
    EXPECT_FALSE(from_map->session_id);
    EXPECT_FALSE(deserialize_upload_asset_input_map(Json { { "item_id", "i" } }));
    EXPECT_FALSE(deserialize_upload_asset_input_map(Json::array()));
    // The array form goes by position: session, item, kind, bytes, file name. One element short is
    // refused.
    auto from_seq = deserialize_upload_asset_input_seq(Json::array({ "s", "i", "k", "", "f.png" }));
    ASSERT_TRUE(from_seq);
    EXPECT_EQ(from_seq->session_id, "s");
    EXPECT_FALSE(deserialize_upload_asset_input_seq(Json::array({ "s", "i", "k", "" })));
}

TEST(AssetFileNames, CleanNameTable)
{
    struct Case {
        char const* input;
        char const* expected;
    };
    // Only the last path component counts, with either slash as separator. The last dot splits off
    // the extension, and earlier dots become dashes, as in "archive-tar.gz". A stem with nothing
    // usable left becomes "asset", but ".png" has no stem and gives plain "png".
    Case const cases[] = {
        { "My Logo.PNG", "my-logo.png" },
        { "../../secret.png", "secret.png" },
        { "C:\\temp\\a.png", "a.png" },
        { "archive.tar.gz", "archive-tar.gz" },
        { "README", "readme" },
        { ".png", "png" },
        { "!!!.png", "asset.png" },
        { "photo.j p g", "photo.j-p-g" },
        { "photo.", "photo" },
        { "", "asset" },
        { "..", "asset" },
        { "dir/", "dir" },
        { "song.mp3", "song.mp3" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(check_asset_file_name(c.input), c.expected) << c.input;
}

TEST(AssetFileNames, Base64DecoderTexts)
{
    EXPECT_EQ(decode_base64_strict("aGVsbG8=").value(), "hello");
    EXPECT_EQ(decode_base64_strict("").value(), "");
    EXPECT_EQ(decode_base64_strict("aGVs\nbG8=").error().text(), "Invalid symbol 10, offset 4.");
    EXPECT_EQ(decode_base64_strict("aGVsbG8").error().text(), "Invalid padding");
    // The digit 9 (character code 57) stands for 61, binary 111101. Before one padding sign its
    // two lowest bits belong to no byte and must be zero, as they are for 8, which stands for 60.
    EXPECT_EQ(decode_base64_strict("aGVsbG9=").error().text(), "Invalid last symbol 57, offset 6.");
    // A single symbol after a full group of four carries 6 bits, too few for a byte, so no padding
    // could complete it.
    EXPECT_EQ(decode_base64_strict("aGVsb").error().text(), "Invalid input length: 5");
}

// An upload is read back by the address of the path it wrote; no other file of the data
// directory, and no name the file-name rule would rewrite, is reachable that way.
TEST_F(Uploads, ServesUploadsOnlyFromTheAssetsFolderUnderCheckedNames)
{
    auto uploaded
        = upload_asset_body(context, { std::nullopt, "follow-alert", "sound", "SUQz", "Ding Dong.mp3" }).value();
    write_file(dir.path() / "assets" / "animations" / "default" / "a.lottie", "{}");
    write_file(dir.path() / "assets" / "sounds" / "default" / "notes.txt", "text");
    write_file(dir.path() / "vanto.db", "DB");
    write_file(dir.path() / "secret" / "vanto-local.key", "KEY");
    // This name has a servable extension, so only the linked folder stands in the way of its being
    // read.
    write_file(dir.path() / "secret" / "leak.mp3", "LEAK");
    fs::create_symlink(dir.path() / "vanto.db", dir.path() / "assets" / "sounds" / "default" / "link.mp3");
    fs::create_symlink(dir.path() / "secret", dir.path() / "assets" / "sounds" / "secret");
    // Opening a pipe for reading normally blocks until a writer comes, and none does here: a
    // server that simply opened it would hang this test.
    ASSERT_EQ(::mkfifo((dir.path() / "assets" / "sounds" / "default" / "pipe.mp3").c_str(), 0600), 0);

    auto served = route("GET", "/api/uploads/sounds/default/" + uploaded.file_name);
    ASSERT_TRUE(served.handled());
    EXPECT_EQ(served.response->status, 200);
    EXPECT_EQ(served.response->content_type, "audio/mpeg");
    EXPECT_EQ(sent_body(*served.response), "ID3");
    EXPECT_EQ(route("GET", "/api/uploads/animations/default/a.lottie").response->content_type, "application/json");

    struct Case {
        std::string target;
        int status; // 0: not handled, so the connection answers 404 "asset-not-found"
    };
    // Rows with 0 have a well-formed path but no regular file reached without a link. Rows with
    // 400 are refused for the path itself, even where the file exists, as notes.txt does, or where
    // decoding %2F would lead to the real upload.
    Case const cases[] = {
        { "/api/uploads/sounds/default/missing.mp3", 0 },
        { "/api/uploads/sounds/default/link.mp3", 0 },
        { "/api/uploads/sounds/secret/leak.mp3", 0 },
        { "/api/uploads/sounds/default/pipe.mp3", 0 },
        { "/api/uploads/sounds/secret/vanto-local.key", 400 },
        { "/api/uploads/sounds/default/notes.txt", 400 },
        { "/api/uploads/sounds/default/..", 400 },
        { "/api/uploads/../default/x.mp3", 400 },
        { "/api/uploads/sounds/../../vanto.db", 400 },
        { "/api/uploads/sounds/default/Ding Dong.mp3", 400 },
        { "/api/uploads/sounds/default", 400 },
        { "/api/uploads/sounds/default/a/b.mp3", 400 },
        { "/api/uploads/sounds//x.mp3", 400 },
        { "/api/uploads/sounds/default/" + uploaded.file_name + "/", 400 },
        { "/api/uploads/sounds%2Fdefault/" + uploaded.file_name, 400 },
        { "/api/uploads/sounds/default%2f" + uploaded.file_name, 400 },
        { "/api/uploads/sounds/default%5C" + uploaded.file_name, 400 },
        { "/api/uploads/sounds/default/x.mp3%2F", 400 },
        { "/api/uploads/", 404 },
    };
    for (auto const& c : cases) {
        auto outcome = route("GET", c.target);
        // An outcome that is not handled has no response to read a status from, so it is tested
        // apart.
        if (c.status == 0)
            EXPECT_FALSE(outcome.handled()) << c.target;
        else
            EXPECT_EQ(outcome.handled() ? outcome.response->status : 0, c.status) << c.target;
    }
}
