#include "overlay_server/overlay_config.hpp"
#include "stored_documents_fixture.hpp"

#include <set>

using namespace vanto;
using namespace vanto::shell_testing;

namespace {

// The uploads of one application driven as the dashboard drives them: an upload command, then
// a save of the document that names the file, through the command or the overlay routes.
struct UploadSweepTest : StoredDocumentsTest {
    fs::path folder() const { return data_dir() / "assets" / "sounds" / "default"; }

    // The file's address, as the alert editor stores it.
    std::string upload(std::string const& file_name)
    {
        auto reply = harness.shell->invoke_command("main", "upload_asset",
            { { "input",
                { { "session_id", "default" }, { "item_id", "gift-alert" }, { "kind", "sound" },
                    { "bytes_base64", "AAAA" }, { "filename", file_name } } } });
        EXPECT_TRUE(reply) << reply.error();
        return "/api/uploads/" + upload_relative_name((*reply)["source_path"].get<std::string>());
    }

    static Json naming(std::string const& address)
    {
        if (address.empty())
            return Json { { "overlays", Json::array() } };
        return Json { { "overlays",
            Json::array({ { { "id", "gift-alert" },
                { "settings",
                    { { "alertMedia", { { "sound", { { "url", address }, { "name", "a.mp3" } } } } } } } } }) } };
    }

    void save_state(std::string const& address)
    {
        auto reply = harness.shell->invoke_command("main", "save_app_state", { { "stateValue", naming(address) } });
        EXPECT_TRUE(reply) << reply.error();
    }

    // Through PUT /api/state's operation.
    void save_state_by_route(std::string const& address)
    {
        auto saved = harness.app->overlay_context()->services.shell.store_app_state("default", naming(address));
        EXPECT_TRUE(saved) << saved.error().text();
    }

    // A named configuration of the overlay, through PUT /api/overlay/config's operation.
    void save_configuration(std::string const& address)
    {
        auto saved = overlay::save_overlay_config(*harness.app->overlay_context(),
            Json { { "sid", "default" }, { "overlayId", "gift-alert" }, { "cfg", "stage" },
                { "config", naming(address) } });
        EXPECT_TRUE(saved) << saved.error().text();
    }

    std::set<std::string> files() const
    {
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(folder()))
            names.insert(entry.path().filename().string());
        return names;
    }

    static std::string file_of(std::string const& address) { return fs::path(address).filename().string(); }
};

TEST_F(UploadSweepTest, AFileIsRemovedOnceNoStoredDocumentNamesItAndNeverBefore)
{
    auto first = upload("first.mp3");
    auto second = std::string();
    struct Step {
        char const* what;
        std::function<void()> run;
        std::function<std::set<std::string>()> expected;
    };
    std::vector<Step> const steps = {
        // The editor's save of earlier typing may land between the upload and the save naming it.
        { "a save that does not name the new upload yet", [&] { save_state(""); },
            [&] { return std::set { file_of(first) }; } },
        { "the save naming it", [&] { save_state(first); }, [&] { return std::set { file_of(first) }; } },
        { "choosing another sound uploads it", [&] { second = upload("second.mp3"); },
            [&] {
                return std::set { file_of(first), file_of(second) };
            } },
        { "the save naming the new sound removes the replaced one", [&] { save_state_by_route(second); },
            [&] { return std::set { file_of(second) }; } },
        { "a named configuration names it too", [&] { save_configuration(second); },
            [&] { return std::set { file_of(second) }; } },
        { "Pakai bawaan in the dashboard keeps what the configuration names", [&] { save_state(""); },
            [&] { return std::set { file_of(second) }; } },
        { "the configuration dropping it too removes it", [&] { save_configuration(""); },
            [] { return std::set<std::string> {}; } },
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        EXPECT_EQ(files(), step.expected());
    }
}

TEST_F(UploadSweepTest, OnlyRegularUploadedFilesAreRemovedAndNothingWhileADocumentCannotBeRead)
{
    vanto::test_support::TempDir outside_dir;
    auto outside = outside_dir.path() / "kept-1-outside.mp3";
    write_file(outside, "x");
    // Left over from an earlier run: nothing holds it.
    write_file(folder() / "gift-alert-1-stale.mp3", "x");
    write_file(folder() / "notes.txt", "x");
    write_file(folder() / "gift-alert-1-folder.mp3" / "inner.mp3", "x");
    fs::create_symlink(outside, folder() / "gift-alert-1-link.mp3");
    write_file(folder() / "gift-alert-1-legacy.mp3", "x");
    write_file(data_dir() / "state" / "sessions" / "stage.json",
        naming("/api/uploads/sounds/default/gift-alert-1-legacy.mp3").dump());
    std::set<std::string> const others
        = { "notes.txt", "gift-alert-1-folder.mp3", "gift-alert-1-link.mp3", "gift-alert-1-legacy.mp3" };

    // An entry sealed under a replaced key may name any file.
    put_under_foreign_key("overlay_config", "default:gift-alert:old", naming(""));
    save_state("");
    EXPECT_TRUE(files().contains("gift-alert-1-stale.mp3"));

    ASSERT_TRUE(store::kv_delete(store(), "overlay_config", "default:gift-alert:old"));
    save_state("");
    std::set<std::string> remaining = files();
    EXPECT_EQ(remaining, others);
    EXPECT_TRUE(fs::exists(outside));
}

// A file sent in pieces: the temporary file it grows in is never the sweep's, and the file its
// last piece renames into place is held as a whole upload's is.
TEST_F(UploadSweepTest, AFileSentInPiecesIsHeldFromItsLastPieceAndItsTemporaryFileIsNeverSwept)
{
    auto begun = harness.shell->invoke_command("main", "begin_asset_upload",
        { { "sessionId", "default" }, { "itemId", "gift-alert" }, { "kind", "sound" }, { "filename", "pieces.mp3" },
            { "size", 6 } });
    ASSERT_TRUE(begun) << begun.error();
    auto send = [&](int offset) {
        return harness.shell->invoke_command(
            "main", "send_asset_piece", { { "uploadId", *begun }, { "offset", offset }, { "bytesBase64", "AAAA" } });
    };
    auto first = send(0);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->is_null());
    auto temporary = files();
    ASSERT_EQ(temporary.size(), 1U);
    EXPECT_TRUE(temporary.begin()->ends_with(".part")) << *temporary.begin();
    // The editor saves earlier typing while the file goes up.
    save_state("");
    EXPECT_EQ(files(), temporary);

    auto last = send(3);
    ASSERT_TRUE(last) << last.error();
    auto address = "/api/uploads/" + upload_relative_name((*last)["source_path"].get<std::string>());
    // A save that lands between the last piece's answer and the save naming the file.
    save_state("");
    EXPECT_EQ(files(), std::set { file_of(address) });
    save_state(address);
    save_state("");
    EXPECT_EQ(files(), std::set<std::string> {});
}

TEST_F(UploadSweepTest, AFileWrittenWhileASweepRunsIsHeldOnceTheUploadHandsItOver)
{
    auto state = harness.state();
    auto written = folder() / "gift-alert-5-new.mp3";
    {
        UploadSweep::RunningUpload running(state->uploads);
        write_file(written, "x");
        // A save lands after the upload wrote its file and before it answered.
        save_state("");
        EXPECT_TRUE(fs::exists(written));
        running.written(written);
    }
    save_state("");
    EXPECT_TRUE(fs::exists(written));
    save_state("/api/uploads/sounds/default/gift-alert-5-new.mp3");
    save_state("");
    EXPECT_FALSE(fs::exists(written));
}

}
