// An upload in the desktop program's "Alert follow" editor, a sound picked in the web view's file
// chooser, left by the side bar while its pieces are on their way.
#include "e2e/gtk_program.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace vanto::e2e;
using namespace std::chrono_literals;

// The title of the web view's file chooser.
constexpr char const* FILE_CHOOSER_TITLE = "Select File";
// The "Pilih file" of the "Alert follow" editor's sound.
constexpr std::string_view SOUND_PICKER = R"js(document.querySelector('.alert-media-sound .file-button button'))js";

// Types a file's path as a keyboard does, into the file chooser's location field.
void type_path(Display* display, std::string_view path)
{
    for (char c : path) {
        if (c == '/')
            press_keys(display, { "slash" });
        else if (c == '-')
            press_keys(display, { "minus" });
        else if (c == '.')
            press_keys(display, { "period" });
        else if (c == '_')
            press_keys(display, { "Shift_L", "underscore" });
        else
            type_text(display, std::string_view(&c, 1));
    }
}

// The temporary files of uploads under way in the data folder, with their sizes.
std::vector<std::pair<std::filesystem::path, std::uintmax_t>> temporary_uploads(std::filesystem::path const& data)
{
    std::vector<std::pair<std::filesystem::path, std::uintmax_t>> found;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(data / "assets", error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".part")
            found.emplace_back(it->path(), it->file_size(error));
    }
    return found;
}

// A sound of 48 MiB picked in the "Alert follow" editor, then "Konektor" in the side bar while
// its pieces are still on their way: the page's cancel reaches the program as the page goes, so
// the upload's temporary file is gone at once, not a minute later.
TEST_F(GtkProgramTest, AnUploadLeftByTheSideBarLeavesNoTemporaryFile)
{
    auto picked = m_home / "besar.mp3";
    {
        std::ofstream file(picked, std::ios::binary);
        std::string block(1024 * 1024, '\0');
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>((i * 7 + (i >> 16)) & 0xFF);
        for (int mib = 0; mib < 48; ++mib)
            file << block;
    }
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_follow_editor(program, port);
    ASSERT_TRUE(main_window);
    Display* display = s_session->display();
    auto konektor = wait_for_point(OVERLAY_ASSET_PAGE, KONEKTOR_LINK);
    ASSERT_TRUE(konektor) << "no \"Konektor\" in the side bar";
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-upload-editor.png"));

    // The sound's "Pilih file", then the path typed into the chooser's location field.
    std::optional<XWindowInfo> chooser;
    ASSERT_TRUE(click_until(*main_window, OVERLAY_ASSET_PAGE, SOUND_PICKER, [&] {
        chooser = find_window(display, FILE_CHOOSER_TITLE, true);
        return chooser.has_value();
    })) << "the file chooser never opened";
    ASSERT_TRUE(wait_until(
        [&] {
            focus_window(display, chooser->id);
            return has_input_focus(display, chooser->id);
        },
        WINDOW_LIMIT));
    // The chooser may open on its recent files, where a typed path is not what it opens: first
    // the home folder, then its location field, opened by its key (keys typed before the field
    // shows are lost), the path, and its key once the field shows the whole path.
    auto location = [&] { return pixel_digest_in(display, chooser->id, 160, 0, chooser->width - 160, 40); };
    auto settled_location = [&] {
        std::uint64_t last = 0;
        wait_until(
            [&] {
                auto now = location();
                std::this_thread::sleep_for(300ms);
                last = location();
                return now == last;
            },
            WINDOW_LIMIT);
        return last;
    };
    press_keys(display, { "Alt_L", "Home" });
    auto without_field = settled_location();
    ASSERT_TRUE(wait_until(
        [&] {
            press_keys(display, { "Control_L", "l" });
            return wait_until([&] { return location() != without_field; }, 2s);
        },
        WINDOW_LIMIT))
        << "the chooser's location field never opened";
    settled_location();
    type_path(display, picked.string());
    settled_location();
    ASSERT_TRUE(wait_until(
        [&] {
            if (viewable(FILE_CHOOSER_TITLE))
                press_keys(display, { "Return" });
            return wait_until([&] { return !viewable(FILE_CHOOSER_TITLE); }, 3s);
        },
        WINDOW_LIMIT))
        << "the chooser did not take the typed path";

    // Under way: its temporary file holds some of the file and is still growing.
    std::filesystem::path temporary;
    ASSERT_TRUE(wait_until(
        [&] {
            auto parts = temporary_uploads(m_home / "data");
            if (parts.size() != 1 || parts[0].second < 2u * 1024 * 1024)
                return false;
            temporary = parts[0].first;
            return true;
        },
        START_LIMIT))
        << "the upload never began";
    auto sent = std::filesystem::file_size(temporary);
    EXPECT_TRUE(leave_by_side_bar(*main_window, *konektor)) << "\"Konektor\" did not open";
    // The page's cancel removes it at once; a cancel the leaving page could not send any more
    // (seen on a loaded machine) is made good by the program, which drops an upload a minute
    // after its last piece.
    EXPECT_TRUE(wait_until([&] { return temporary_uploads(m_home / "data").empty(); }, 90s))
        << "the temporary file of an upload left at " << sent << " bytes outlived its page";
    EXPECT_LT(sent, 48u * 1024 * 1024) << "the upload ended before the page left";
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(temporary.parent_path(), error))
        EXPECT_FALSE(entry.path().filename().string().ends_with("-besar.mp3")) << "the left upload was stored";
    EXPECT_TRUE(
        save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-left-while-uploading.png"));
    program.terminate();
}

}
