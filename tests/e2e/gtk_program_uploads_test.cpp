// Uploads in the desktop program's "Alert follow" editor, sounds picked in the web view's file
// chooser: one left by the side bar while its pieces are on their way, and two in a row into the
// same slot, each shown as the program stored it.
#include "common/json.hpp"
#include "e2e/gtk_program.hpp"
#include "support/raw_http.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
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

// Opens the web view's file chooser with `open_chooser` (which clicks until the chooser shows)
// and picks `file` in it as the streamer does: its path typed into the location field.
::testing::AssertionResult choose_file(Display* display,
    std::function<bool(std::function<bool()> const&)> const& open_chooser, std::filesystem::path const& file)
{
    auto viewable = [&](char const* title) { return find_window(display, title, true).has_value(); };
    std::optional<XWindowInfo> chooser;
    if (!open_chooser([&] {
            chooser = find_window(display, FILE_CHOOSER_TITLE, true);
            return chooser.has_value();
        }))
        return ::testing::AssertionFailure() << "the file chooser never opened";
    if (!wait_until(
            [&] {
                focus_window(display, chooser->id);
                return has_input_focus(display, chooser->id);
            },
            WINDOW_LIMIT))
        return ::testing::AssertionFailure() << "the file chooser never took the focus";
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
    if (!wait_until(
            [&] {
                press_keys(display, { "Control_L", "l" });
                return wait_until([&] { return location() != without_field; }, 2s);
            },
            WINDOW_LIMIT))
        return ::testing::AssertionFailure() << "the chooser's location field never opened";
    settled_location();
    type_path(display, file.string());
    settled_location();
    if (!wait_until(
            [&] {
                if (viewable(FILE_CHOOSER_TITLE))
                    press_keys(display, { "Return" });
                return wait_until([&] { return !viewable(FILE_CHOOSER_TITLE); }, 3s);
            },
            WINDOW_LIMIT))
        return ::testing::AssertionFailure() << "the chooser did not take the typed path";
    return ::testing::AssertionSuccess();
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
    ASSERT_TRUE(choose_file(
        display, [&](auto const& shown) { return click_until(*main_window, OVERLAY_ASSET_PAGE, SOUND_PICKER, shown); },
        picked));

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

// A WAV file of `seconds` of quiet 16-bit mono sound, which the web view plays.
void write_quiet_wav(std::filesystem::path const& path, std::uint32_t seconds)
{
    constexpr std::uint32_t RATE = 44'100;
    std::uint32_t const data_size = RATE * 2 * seconds;
    auto put32 = [](std::ofstream& out, std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            out.put(static_cast<char>((value >> shift) & 0xFF));
    };
    auto put16 = [](std::ofstream& out, std::uint16_t value) {
        out.put(static_cast<char>(value & 0xFF));
        out.put(static_cast<char>(value >> 8));
    };
    std::ofstream out(path, std::ios::binary);
    out << "RIFF";
    put32(out, 36 + data_size);
    out << "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, RATE);
    put32(out, RATE * 2);
    put16(out, 2);
    put16(out, 16);
    out << "data";
    put32(out, data_size);
    std::string quiet(data_size, '\0');
    out << quiet;
}

// The name of the "Alert follow" sound as the program stored it; empty when none is stored.
std::string stored_follow_sound(std::uint16_t port)
{
    auto reply
        = vanto::test_support::http_get(port, "/api/state?sid=ses_7a4e0c1d9b3f5a2e6c80", "Connection: close\r\n");
    auto document = vanto::Json::parse(vanto::test_support::body_of(reply), nullptr, false);
    auto name = document.is_object()
        ? document.value("/followerAlertOverlay/alertMedia/sound/name"_json_pointer, vanto::Json())
        : vanto::Json();
    return name.is_string() ? name.get<std::string>() : std::string();
}

// Two sounds uploaded in a row into the "Alert follow" editor's sound, as a streamer who picked
// the wrong file first does: a text file named as a sound, then a long sound. After each, the
// editor shows the file the program stored, with "Tersimpan", and says that the first cannot be
// played and the second can. The window takes the focus back when the chooser closes, as the
// desktop gives it back to the window that opened a dialog; the second upload is long, so that
// the page comes back to the front while its pieces are on their way.
TEST_F(GtkProgramTest, EachUploadIntoOneSlotShowsTheStoredFile)
{
    auto broken = m_home / "rusak.mp3";
    std::ofstream(broken) << "bukan suara, hanya teks\n";
    auto long_sound = m_home / "panjang.wav";
    write_quiet_wav(long_sound, 90);
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_follow_editor(program, port);
    ASSERT_TRUE(main_window);
    Display* display = s_session->display();
    constexpr std::string_view EDITOR_SOUND = R"js((() => {
  const slot = document.querySelector('.alert-media-sound');
  const flag = document.querySelector('.save-flag')?.textContent ?? '';
  if (!slot) return null;
  const name = slot.querySelector('.alert-media-current')?.textContent ?? '';
  return JSON.stringify([name, !!slot.querySelector('.alert-media-broken'), flag]);
})())js";

    struct Upload {
        std::filesystem::path file;
        bool plays;
    };
    for (auto const& [file, plays] : { Upload { broken, false }, Upload { long_sound, true } }) {
        auto const name = file.filename().string();
        SCOPED_TRACE(name);
        ASSERT_TRUE(choose_file(
            display,
            [&](auto const& shown) { return click_until(*main_window, OVERLAY_ASSET_PAGE, SOUND_PICKER, shown); },
            file));
        focus_window(display, main_window->id);
        EXPECT_TRUE(wait_until([&] { return stored_follow_sound(*port) == name; }, START_LIMIT))
            << "stored: \"" << stored_follow_sound(*port) << "\"";
        auto const shown = vanto::Json::array({ name, !plays, "Tersimpan" }).dump();
        EXPECT_TRUE(wait_until([&] { return read_page(OVERLAY_ASSET_PAGE, EDITOR_SOUND) == shown; }, WINDOW_LIMIT))
            << "the editor shows " << read_page(OVERLAY_ASSET_PAGE, EDITOR_SOUND).value_or("(nothing)")
            << " while the program stored \"" << stored_follow_sound(*port) << "\"";
    }
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-uploads-in-a-row.png"));
    program.terminate();
}

}
