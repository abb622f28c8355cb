#include "overlay_fixture.hpp"
#include "overlay_server/asset_pieces.hpp"

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <vector>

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

// Timers on the manual clock: what is due runs when the test says, after moving the clock.
class HandTimers {
public:
    explicit HandTimers(std::shared_ptr<ManualClock> clock)
        : m_clock(std::move(clock))
    {
    }
    UploadTimer timer()
    {
        return [this](std::chrono::milliseconds delay, std::function<void()> expire) {
            std::lock_guard lock(m_mutex);
            m_armed.push_back({ m_clock->monotonic_ms() + delay.count(), std::move(expire) });
        };
    }
    void run_due()
    {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(m_mutex);
            std::erase_if(m_armed, [&](Armed& armed) {
                if (armed.at_ms > m_clock->monotonic_ms())
                    return false;
                due.push_back(std::move(armed.expire));
                return true;
            });
        }
        for (auto& expire : due)
            expire();
    }

private:
    struct Armed {
        std::int64_t at_ms;
        std::function<void()> expire;
    };
    std::shared_ptr<ManualClock> m_clock;
    std::mutex m_mutex;
    std::vector<Armed> m_armed;
};

std::vector<std::string> part_files(fs::path const& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == ".part")
            names.push_back(it->path().filename().string());
    }
    return names;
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
// nothing is followed out of the upload folders: a link in the place of the assets folder, of
// a kind's folder or of a session's folder leads nowhere.
TEST_F(AssetPiecesTest, LeftoversOfAnEarlierRunAreRemovedAndNoLinkIsFollowed)
{
    write_file(folder() / "follow-alert-1-a.mp3", "kept");
    write_file(folder() / "follow-alert-1-b.mp3.1-1.part", "left");
    remove_upload_leftovers(dir.path());
    EXPECT_TRUE(fs::exists(folder() / "follow-alert-1-a.mp3"));
    EXPECT_FALSE(fs::exists(folder() / "follow-alert-1-b.mp3.1-1.part"));

    auto outside = dir.path() / "outside";
    auto outside_leftover = outside / "sounds" / "ses_1" / "follow-alert-1-c.mp3.1-1.part";
    for (auto const* linked : { "assets/sounds/ses_1", "assets/sounds", "assets" }) {
        fs::remove_all(dir.path() / "assets");
        fs::remove_all(outside);
        write_file(outside_leftover, "outside");
        fs::create_directories((dir.path() / linked).parent_path());
        fs::create_directory_symlink(outside / fs::path(linked).lexically_relative("assets"), dir.path() / linked);
        remove_upload_leftovers(dir.path());
        EXPECT_TRUE(fs::exists(outside_leftover)) << linked;
        EXPECT_TRUE(fs::is_symlink(dir.path() / linked)) << linked;
    }
}

// A page that goes half way through an upload without a word (its cancel lost): the upload's own
// timer removes the temporary file and closes it a minute after the last piece, though no other
// upload or piece comes; a piece that comes meanwhile puts the minute off.
TEST_F(AssetPiecesTest, AnUploadLeftHalfWayEndsAMinuteAfterItsLastPiece)
{
    HandTimers timers(clock);
    AssetPieces timed(timers.timer());
    auto begin_timed = [&] {
        return timed.begin(context, { "ses_1", "follow-alert", "sound", "Besar.mp3", 9 }).value();
    };
    auto left = begin_timed();
    auto kept_going = begin_timed();
    ASSERT_TRUE(timed.add(context, left, 0, "aGVs"));
    ASSERT_TRUE(timed.add(context, kept_going, 0, "aGVs"));
    EXPECT_EQ(part_files(folder()).size(), 2U);

    clock->advance(std::chrono::milliseconds(30'000));
    timers.run_due();
    ASSERT_TRUE(timed.add(context, kept_going, 3, "aGVs"));
    clock->advance(std::chrono::milliseconds(UPLOAD_IDLE_MS - 30'000 - 1));
    timers.run_due();
    EXPECT_EQ(timed.open_count(), 2U) << "a minute has not passed since either's last piece";

    clock->advance(std::chrono::milliseconds(1));
    timers.run_due();
    EXPECT_EQ(timed.open_count(), 1U);
    EXPECT_EQ(part_files(folder()).size(), 1U) << "the upload left half way lost its temporary file";

    clock->advance(std::chrono::milliseconds(30'000));
    timers.run_due();
    EXPECT_EQ(timed.open_count(), 0U);
    EXPECT_TRUE(part_files(folder()).empty());
    EXPECT_EQ(timed.add(context, kept_going, 6, "aGVs").error().text(), UNKNOWN_UPLOAD);
}

// The program's timers run on its runtime's threads, once their time has passed.
TEST(AssetPiecesTimer, AnAsioTimerRunsOnItsExecutorOnceDue)
{
    boost::asio::io_context io;
    int runs = 0;
    auto armed_at = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited {};
    asio_upload_timer(io.get_executor())(std::chrono::milliseconds(20), [&] {
        ++runs;
        waited = std::chrono::steady_clock::now() - armed_at;
    });
    io.run();
    EXPECT_EQ(runs, 1);
    EXPECT_GE(waited, std::chrono::milliseconds(20));
}

// Uploads of the same item and name begun in the same millisecond, in pieces or whole, each get a
// file of their own with their own bytes, whichever ends first; none replaces another's file.
TEST_F(AssetPiecesTest, UploadsBegunInOneMillisecondGetFilesOfTheirOwn)
{
    auto first = begin(5);
    auto second = begin(5);
    auto second_stored = pieces.add(context, second, 0, "ZHVhISE=").value(); // "dua!!"
    auto first_stored = pieces.add(context, first, 0, "c2F0dSE=").value(); // "satu!"
    ASSERT_TRUE(first_stored && second_stored);
    auto whole = upload_asset_body(context, { "ses_1", "follow-alert", "sound", "dGlnYSE=", "Besar.mp3" }).value();

    std::set<std::string> const names = { first_stored->file_name, second_stored->file_name, whole.file_name };
    EXPECT_EQ(names.size(), 3U);
    EXPECT_EQ(read_all(first_stored->source_path), "satu!");
    EXPECT_EQ(read_all(second_stored->source_path), "dua!!");
    EXPECT_EQ(read_all(whole.source_path), "tiga!");
    for (auto const& name : names) {
        EXPECT_TRUE(name.starts_with("follow-alert-") && name.ends_with("-besar.mp3")) << name;
        EXPECT_TRUE(uploaded_asset_file("sounds/ses_1/" + name)) << name << " is an address an upload may have";
    }
    EXPECT_EQ(files_in_folder(), 3U);
}

// A link anywhere on the way from the data folder to an upload's folder (the session's, the
// kind's, the assets folder) refuses the upload, in pieces or whole, and nothing is written
// where the link leads.
TEST_F(AssetPiecesTest, BothUploadsRefuseALinkOnTheWayToTheirFolder)
{
    auto outside = dir.path() / "outside";
    for (auto const* linked : { "assets/sounds/ses_1", "assets/sounds", "assets" }) {
        fs::remove_all(dir.path() / "assets");
        fs::remove_all(outside);
        fs::create_directories(outside / "sounds" / "ses_1");
        fs::create_directories((dir.path() / linked).parent_path());
        auto leads_to = outside / fs::path(linked).lexically_relative("assets");
        fs::create_directory_symlink(leads_to, dir.path() / linked);

        auto in_pieces = pieces.begin(context, { "ses_1", "follow-alert", "sound", "Besar.mp3", 3 });
        EXPECT_FALSE(in_pieces) << linked;
        auto whole = upload_asset_body(context, { "ses_1", "follow-alert", "sound", "aGVs", "Besar.mp3" });
        EXPECT_FALSE(whole) << linked;
        EXPECT_EQ(pieces.open_count(), 0U) << linked;
        EXPECT_TRUE(fs::is_empty(outside / "sounds" / "ses_1")) << linked;
        EXPECT_TRUE(fs::is_symlink(dir.path() / linked)) << linked;
    }
}
