// What the streamer types in the desktop program's "Alert follow" editor is stored: after its
// page's web process was killed, when the side bar leaves the page just after a key, when a save
// waits behind another for the database, and, by each way of leaving the editor while another
// program holds the database, once the database frees (the program's journal of kept changes).
#include "common/json.hpp"
#include "e2e/gtk_program.hpp"
#include "support/raw_http.hpp"
#include "support/write_hold.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vanto::e2e;
using namespace std::chrono_literals;

// The dashboard's web process killed while the streamer works in the "Alert follow" editor: the
// program reloads the page, which opens the same editor with the typed text and the test event
// type that was chosen, as its notice says. What the page shows is read from the page itself,
// since the reloaded page may draw the same editor a few pixels otherwise (fonts, buttons).
TEST_F(GtkProgramTest, AnEditorWhoseWebProcessEndedComesBackWithWhatWasTyped)
{
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_follow_editor(program, port);
    ASSERT_TRUE(main_window);
    Display* display = s_session->display();

    // Overlay Asset's page, as it shows its open editor: the editor's title, its "Teks pesan"
    // field and the event type chosen for its test.
    constexpr std::string_view EDITOR_VIEW = R"js((() => {
  const form = document.querySelector('.editor-form');
  const message = [...(form?.querySelectorAll('label') ?? [])]
    .find((label) => label.textContent.trim().startsWith('Teks pesan'))?.querySelector('input, textarea');
  return JSON.stringify({
    editor: form?.querySelector('h2')?.textContent ?? null,
    message: message ? message.value : null,
    eventType: form?.querySelector('select.test-event-type')?.value ?? null,
  });
})())js";
    // A read sent as the page's web process ends is never answered: it is given up soon and sent again.
    auto editor_view = [&] {
        auto text = read_page(OVERLAY_ASSET_PAGE, EDITOR_VIEW);
        return text ? vanto::Json::parse(*text, nullptr, false) : vanto::Json();
    };

    // Its "Teks pesan" field, typed over until the editor has stored the text.
    std::string const typed = "QA8 teks R5 saat unggah";
    ASSERT_TRUE(type_until_stored(*main_window, *port, typed))
        << "the typed text was never stored; stored: \"" << stored_follow_text(*port) << "\"";
    // Another event type for the test, chosen as the field takes a choice; kept only by the page.
    constexpr std::string_view CHOOSE_SHARE = R"js((() => {
  const choice = document.querySelector('.editor-form select.test-event-type');
  choice.value = 'share';
  choice.dispatchEvent(new Event('input', { bubbles: true }));
  choice.dispatchEvent(new Event('change', { bubbles: true }));
  return choice.value;
})())js";
    ASSERT_TRUE(wait_until([&] { return read_page(OVERLAY_ASSET_PAGE, CHOOSE_SHARE) == "share"; }, START_LIMIT));
    vanto::Json const before = { { "editor", "Alert follow" }, { "message", typed }, { "eventType", "share" } };
    vanto::Json seen;
    ASSERT_TRUE(wait_until([&] { return (seen = editor_view()) == before; }, START_LIMIT))
        << "the editor before its web process ended: " << seen.dump();
    EXPECT_TRUE(
        save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-editor-before-crash.png"));

    // The page's session storage reaches the network process on a connection of its own, apart
    // from the inspector's: a kill right after the read above can take the event type with it.
    // The databases are asked for on that connection after the write, so their answer means the
    // network process has it.
    ASSERT_EQ(read_page(OVERLAY_ASSET_PAGE,
                  "window.__storageSent = false; indexedDB.databases().then(() => { window.__storageSent = true; }); "
                  "'asked'"),
        "asked");
    ASSERT_TRUE(wait_until(
        [&] { return read_page(OVERLAY_ASSET_PAGE, "String(window.__storageSent)") == "true"; }, START_LIMIT))
        << "the page's storage never answered";
    auto web_processes = web_processes_of(program.pid());
    ASSERT_FALSE(web_processes.empty()) << "no web process of the program to end";
    for (auto pid : web_processes)
        ::kill(pid, SIGKILL);
    // The program marks the page it reloaded as it shows its notice there.
    ASSERT_TRUE(
        wait_until([&] { return read_page(OVERLAY_ASSET_PAGE, "String(window.__vantoRecovered === true)") == "true"; },
            START_LIMIT))
        << "the page was not reloaded";
    EXPECT_TRUE(wait_until([&] { return (seen = editor_view()) == before; }, START_LIMIT))
        << "the reloaded page did not come back to the editor as it was: " << seen.dump();
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-editor-after-crash.png"));
    program.terminate();
}

// Typing in the "Alert follow" editor, then "Konektor" in the side bar before the typing pause
// ends: the page that goes stores the text on its way out.
TEST_F(GtkProgramTest, TextTypedJustBeforeTheSideBarLeavesThePageIsStored)
{
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_follow_editor(program, port);
    ASSERT_TRUE(main_window);
    auto konektor = wait_for_point(OVERLAY_ASSET_PAGE, KONEKTOR_LINK);
    ASSERT_TRUE(konektor) << "no \"Konektor\" in the side bar";

    // First typed until stored after its pause: the field has the focus and takes every key.
    std::string const first = "QA9 teks";
    ASSERT_TRUE(type_until_stored(*main_window, *port, first))
        << "the typed text was never stored; stored: \"" << stored_follow_text(*port) << "\"";

    // One more key, and the side bar's first link as soon as the field has taken it, well
    // within the pause that would store it.
    ASSERT_TRUE(type_in_follow_message(*main_window, "7", first + "7")) << "the key never reached the field";
    EXPECT_TRUE(leave_by_side_bar(*main_window, *konektor)) << "\"Konektor\" did not open";
    EXPECT_TRUE(wait_until([&] { return stored_follow_text(*port) == first + "7"; }, START_LIMIT))
        << "the text typed before leaving was lost; stored: \"" << stored_follow_text(*port) << "\"";
    EXPECT_TRUE(save_screenshot(
        s_session->display(), std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-left-while-typing.png"));
    program.terminate();
}

// While another program holds the database: " satu" typed, its save goes over the bridge and
// waits for the lock; " dua" typed, its save queued behind that one; then "Konektor" in the side
// bar. The page sends the queued save on its way out (over HTTP), and once the database is free
// the later text is the one stored.
TEST_F(GtkProgramTest, ASaveQueuedBehindOneWaitingForTheDatabaseIsStoredWhenTheSideBarLeaves)
{
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_follow_editor(program, port);
    ASSERT_TRUE(main_window);
    auto konektor = wait_for_point(OVERLAY_ASSET_PAGE, KONEKTOR_LINK);
    ASSERT_TRUE(konektor) << "no \"Konektor\" in the side bar";
    std::string const first = "QA10 teks";
    ASSERT_TRUE(type_until_stored(*main_window, *port, first))
        << "the typed text was never stored; stored: \"" << stored_follow_text(*port) << "\"";

    auto const last = first + " satu dua";
    {
        vanto::test_support::WriteHold hold(m_home / "data" / "vanto.db");
        // Each typing pause of 600 ms has passed once these pauses end, so that the first
        // save is on its way (waiting up to 5 s for the lock) when the second is made.
        ASSERT_TRUE(type_in_follow_message(*main_window, " satu", first + " satu"));
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(type_in_follow_message(*main_window, " dua", last));
        std::this_thread::sleep_for(1000ms);
        EXPECT_TRUE(leave_by_side_bar(*main_window, *konektor)) << "\"Konektor\" did not open";
    }
    EXPECT_TRUE(wait_until([&] { return stored_follow_text(*port) == last; }, START_LIMIT))
        << "the queued save was lost; stored: \"" << stored_follow_text(*port) << "\"";
    // The first save, stored or refused meanwhile, has not replaced it.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(stored_follow_text(*port), last);
    program.terminate();
}

// The ways the streamer leaves an editor: the side bar's link, the window's close button, and
// Quit in the tray (Yes in its question).
enum class Leaving { SideBar, WindowClose, TrayQuit };

struct HeldLeave {
    char const* name;
    Leaving way;
    // How long the database stays held once the page was left.
    std::chrono::seconds held;
};

HeldLeave const HELD_LEAVES[] = {
    { "SideBar3s", Leaving::SideBar, 3s },
    { "SideBar20s", Leaving::SideBar, 20s },
    { "WindowClose3s", Leaving::WindowClose, 3s },
    { "WindowClose20s", Leaving::WindowClose, 20s },
    { "TrayQuit3s", Leaving::TrayQuit, 3s },
    { "TrayQuit20s", Leaving::TrayQuit, 20s },
};

// A row by its name, in the test's name and report.
void PrintTo(HeldLeave const& row, std::ostream* out) { *out << row.name; }

// How many changes the program took but could not store yet; nothing when it did not answer.
std::optional<int> kept_changes(std::uint16_t port)
{
    auto reply
        = vanto::test_support::http_get(port, "/api/state/kept?sid=ses_7a4e0c1d9b3f5a2e6c80", "Connection: close\r\n");
    auto answer = vanto::Json::parse(vanto::test_support::body_of(reply), nullptr, false);
    if (!answer.is_object() || !answer.contains("kept") || !answer["kept"].is_number_integer())
        return std::nullopt;
    return answer["kept"].get<int>();
}

class GtkProgramHeldDatabaseTest : public GtkProgramTest, public ::testing::WithParamInterface<HeldLeave> { };

// While another program holds the database: " satu" typed, taken by the program after the typing
// pause; " dua" typed, and the editor left at once. The database stays held 3 s or 20 s more,
// then frees: the last text is stored (for Quit, by the program started again on the same data
// folder), and no read ever goes back to an earlier text once it showed the last.
TEST_P(GtkProgramHeldDatabaseTest, TheLastTypedTextIsStoredOnceTheDatabaseFrees)
{
    auto const& row = GetParam();
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_follow_editor(program, port);
    ASSERT_TRUE(main_window);
    auto konektor = wait_for_point(OVERLAY_ASSET_PAGE, KONEKTOR_LINK);
    ASSERT_TRUE(konektor) << "no \"Konektor\" in the side bar";
    std::optional<TrayMenu> tray;
    if (row.way == Leaving::TrayQuit) {
        tray = tray_menu();
        ASSERT_TRUE(tray) << "no Quit in the tray menu";
    }
    std::string const first = "QA11 teks";
    ASSERT_TRUE(type_until_stored(*main_window, *port, first))
        << "the typed text was never stored; stored: \"" << stored_follow_text(*port) << "\"";

    auto const earlier = first + " satu";
    auto const last = earlier + " dua";
    // Every text the program showed since it showed the last; the first of them is the last.
    std::vector<std::string> since_last;
    auto note = [&](std::uint16_t from) {
        auto text = stored_follow_text(from);
        if (text == last || !since_last.empty())
            since_last.push_back(text);
        return text;
    };
    vanto::test_support::WriteHold hold(m_home / "data" / "vanto.db");
    ASSERT_TRUE(type_in_follow_message(*main_window, " satu", earlier));
    // Reads answer with what the program took and keeps for the database.
    ASSERT_TRUE(wait_until([&] { return stored_follow_text(*port) == earlier; }, START_LIMIT))
        << "the program never took \"" << earlier << "\"; it shows \"" << stored_follow_text(*port) << "\"";
    ASSERT_TRUE(type_in_follow_message(*main_window, " dua", last));
    switch (row.way) {
    case Leaving::SideBar:
        ASSERT_TRUE(leave_by_side_bar(*main_window, *konektor)) << "\"Konektor\" did not open";
        break;
    case Leaving::WindowClose:
        send_close_request(s_session->display(), main_window->id);
        ASSERT_TRUE(wait_until([&] { return !viewable(MAIN_TITLE); }, WINDOW_LIMIT)) << "the window did not close";
        break;
    case Leaving::TrayQuit:
        ASSERT_TRUE(quit_from_tray(*tray, *main_window)) << "the quit question was not answered";
        break;
    }
    auto const frees = std::chrono::steady_clock::now() + row.held;
    if (row.way == Leaving::TrayQuit) {
        // It ends within a few seconds, the database held or not.
        EXPECT_EQ(program.wait(START_LIMIT), 0) << "Quit did not end the program";
        std::this_thread::sleep_until(frees);
    } else {
        // Read all the while: a read never shows an earlier text once it showed the last.
        wait_until(
            [&] {
                note(*port);
                return std::chrono::steady_clock::now() >= frees;
            },
            row.held + 1s);
    }
    hold.release();

    ChildProcess again;
    if (row.way == Leaving::TrayQuit) {
        ASSERT_TRUE(again.start({ VANTO_BINARY }, m_environment, true));
        port = overlay_port(again);
        ASSERT_TRUE(port) << "the program started again never reported its overlay server";
    }
    EXPECT_TRUE(wait_until([&] { return note(*port) == last && kept_changes(*port) == 0; }, START_LIMIT))
        << "the last text was not stored; the program shows \"" << stored_follow_text(*port) << "\" with "
        << kept_changes(*port).value_or(-1) << " changes kept";
    note(*port);
    for (auto const& text : since_last)
        EXPECT_EQ(text, last) << "an earlier text came back after the last";
    again.terminate();
    program.terminate();
}

INSTANTIATE_TEST_SUITE_P(LeavingWhileHeld, GtkProgramHeldDatabaseTest, ::testing::ValuesIn(HELD_LEAVES),
    [](::testing::TestParamInfo<HeldLeave> const& info) { return std::string(info.param.name); });

}
