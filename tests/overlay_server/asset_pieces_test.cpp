#include "overlay_fixture.hpp"
#include "overlay_server/asset_pieces.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace vanto;
using namespace vanto::overlay;

namespace {

using namespace vanto::overlay::test_fixture;

class AssetPiecesTest : public OverlayFixture {
protected:
    fs::path folder() const { return dir.path() / "assets" / "sounds" / "ses_1"; }
    std::size_t files_in_folder() const
    {
        std::error_code error;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder(), error), fs::directory_iterator()));
    }
    std::string begin(std::int64_t size, char const* filename = "Besar.mp3")
    {
        auto id = pieces.begin(context, { "ses_1", "follow-alert", "sound", filename, size });
        EXPECT_TRUE(id) << id.error().text();
        return id.value_or("");
    }

    AssetPieces pieces;
};

std::string read_all(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), {} };
}

}

// Pieces that come in order are stored byte for byte under the upload's name, with nothing
// left beside it, and the upload's place is free again.
TEST_F(AssetPiecesTest, PiecesInOrderAreStoredByteForByte)
{
    auto id = begin(10);
    EXPECT_EQ(files_in_folder(), 1U) << "the temporary file lives in the upload's folder";
    // "\x00\x01\x02\xff", "hello", "!"
    auto first = pieces.add(context, id, 0, "AAEC/w==");
    ASSERT_TRUE(first && !*first);
    auto second = pieces.add(context, id, 4, "aGVsbG8=");
    ASSERT_TRUE(second && !*second);
    auto last = pieces.add(context, id, 9, "IQ==");
    ASSERT_TRUE(last) << last.error().text();
    ASSERT_TRUE(*last);
    auto expected_name = "follow-alert-" + std::to_string(clock->unix_ms()) + "-besar.mp3";
    EXPECT_EQ((*last)->file_name, expected_name);
    EXPECT_EQ((*last)->source_path, (folder() / expected_name).string());
    EXPECT_EQ(read_all(folder() / expected_name), std::string("\x00\x01\x02\xff", 4) + "hello!");
    EXPECT_EQ(files_in_folder(), 1U);
    EXPECT_EQ(pieces.open_count(), 0U);
    EXPECT_EQ(pieces.add(context, id, 10, "").error().text(), UNKNOWN_UPLOAD) << "a finished upload takes nothing";
}

// A piece that does not continue the file where the last ended ends the upload: its
// temporary file is removed and later pieces are refused.
TEST_F(AssetPiecesTest, RefusedPiecesEndTheUploadAndRemoveItsFile)
{
    struct Case {
        char const* what;
        std::int64_t offset;
        std::string base64;
        std::string error;
    };
    Case const cases[] = {
        { "a piece out of order", 5, "aGVsbG8=", UPLOAD_PIECE_REFUSED },
        { "a piece past the declared size", 3, "aGVsbG8h", UPLOAD_PIECE_REFUSED },
        { "a piece again", 0, "aGVs", UPLOAD_PIECE_REFUSED },
        { "a piece larger than a piece may be", 3, std::string((MAX_UPLOAD_PIECE_BYTES / 3 + 2) * 4, 'A'),
            UPLOAD_PIECE_REFUSED },
        { "a piece that is not base64", 3, "aGVsbG8", "Invalid padding" },
    };
    for (auto const& c : cases) {
        auto id = begin(8);
        ASSERT_TRUE(pieces.add(context, id, 0, "aGVs")) << c.what;
        auto refused = pieces.add(context, id, c.offset, c.base64);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().text(), c.error) << c.what;
        EXPECT_EQ(files_in_folder(), 0U) << c.what;
        EXPECT_EQ(pieces.add(context, id, 3, "aGVs").error().text(), UNKNOWN_UPLOAD) << c.what;
    }
    EXPECT_EQ(pieces.add(context, "no-such-upload", 0, "aGVs").error().text(), UNKNOWN_UPLOAD);
}

// What a whole upload refuses is refused before anything is written; two uploads run at once
// and a third waits for one of them to end.
TEST_F(AssetPiecesTest, BeginRefusesWhatAWholeUploadRefusesAndAThirdAtOnce)
{
    EXPECT_EQ(pieces.begin(context, { "ses_1", "a", "sound", "notes.txt", 3 }).error().text(), UNSUPPORTED_FILE_TYPE);
    EXPECT_EQ(pieces.begin(context, { "ses_1", "a", "sound", "a.mp3", static_cast<std::int64_t>(MAX_UPLOAD_BYTES) + 1 })
                  .error()
                  .text(),
        UPLOAD_TOO_LARGE);
    EXPECT_FALSE(fs::exists(dir.path() / "assets"));

    auto first = begin(3);
    begin(3, "gambar.png");
    EXPECT_EQ(pieces.begin(context, { "ses_1", "a", "sound", "a.mp3", 3 }).error().text(), UPLOAD_BUSY);
    pieces.cancel(first);
    EXPECT_EQ(files_in_folder(), 1U) << "a cancelled upload's file is removed, the other's stays";
    EXPECT_TRUE(pieces.begin(context, { "ses_1", "a", "sound", "a.mp3", 3 }));
}

// An upload whose page went away without a word is dropped once it has lain idle, and its
// file with it; one that keeps receiving pieces stays.
TEST_F(AssetPiecesTest, AnAbandonedUploadIsRemoved)
{
    auto abandoned = begin(6);
    auto going = begin(6);
    ASSERT_TRUE(pieces.add(context, going, 0, "aGVs"));
    clock->advance(std::chrono::milliseconds(UPLOAD_IDLE_MS - 1));
    ASSERT_TRUE(pieces.add(context, going, 3, "bG8h").value().has_value());
    EXPECT_EQ(pieces.open_count(), 1U);
    clock->advance(std::chrono::milliseconds(1));
    // The next upload finds the abandoned one's place free.
    begin(3, "lagi.mp3");
    EXPECT_EQ(pieces.add(context, abandoned, 0, "aGVs").error().text(), UNKNOWN_UPLOAD);
    EXPECT_EQ(files_in_folder(), 2U) << "the finished file and the new upload's";
}

// The temporary files an earlier run left are removed at start; uploaded files stay, and
// nothing is followed out of the upload folders.
TEST_F(AssetPiecesTest, LeftoversOfAnEarlierRunAreRemoved)
{
    write_file(folder() / "follow-alert-1-a.mp3", "kept");
    write_file(folder() / "follow-alert-1-b.mp3.1-1.part", "left");
    write_file(dir.path() / "elsewhere" / "x.part", "outside");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "assets" / "sounds" / "linked");
    remove_upload_leftovers(dir.path());
    EXPECT_TRUE(fs::exists(folder() / "follow-alert-1-a.mp3"));
    EXPECT_FALSE(fs::exists(folder() / "follow-alert-1-b.mp3.1-1.part"));
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "x.part"));
}
