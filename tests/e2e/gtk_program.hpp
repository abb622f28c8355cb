#pragma once

// The start shared by the desktop program's tests (gtk_program_*_test.cpp): one private X server,
// session bus and web-engine check for the whole test program, a data folder of its own for each
// test's program, and what the tests do as the streamer would: read and click the dashboard's
// pages through WebKit's remote inspector, type in the "Alert follow" editor, answer the tray's
// quit question.
#include "e2e/page_inspector.hpp"
#include "e2e/x_session.hpp"
#include "support/raw_http.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vanto::e2e {

// Limits for what a passing run sees long before; longer on a machine with few CPUs.
inline auto const START_LIMIT = machine_scaled(std::chrono::seconds(90));
inline auto const WINDOW_LIMIT = machine_scaled(std::chrono::seconds(20));

inline constexpr char const* MAIN_TITLE = "VANTO Vovodu Zozurez";
inline constexpr char const* SPLASH_TITLE = "VANTO";

// The dashboard's pages as the inspector names them: Konektor, where the program opens, and
// Overlay Asset.
inline constexpr std::string_view KONEKTOR_PAGE = "vanto://localhost/tiktok";
inline constexpr std::string_view OVERLAY_ASSET_PAGE = "vanto://localhost/dashboard";
// What the tests click and read in them: the side bar's links, the editors' list, the title of the
// open editor, and the "Alert follow" editor's "Teks pesan".
inline constexpr std::string_view KONEKTOR_LINK = R"js(document.querySelector('.sidebar a[href="/tiktok"]'))js";
inline constexpr std::string_view OVERLAY_ASSET_LINK = R"js(document.querySelector('.sidebar a[href="/dashboard"]'))js";
inline constexpr std::string_view FOLLOW_EDITOR_ITEM
    = R"js([...document.querySelectorAll('.asset-list button')].find((item) => item.textContent.trim() === 'Alert follow'))js";
inline constexpr std::string_view OPEN_EDITOR = R"js(document.querySelector('.editor-form h2')?.textContent ?? '')js";
inline constexpr std::string_view FOLLOW_MESSAGE = R"js([...document.querySelectorAll('.editor-form label')]
  .find((label) => label.textContent.trim().startsWith('Teks pesan'))?.querySelector('input, textarea'))js";

// Types plain text as a keyboard does: letters, digits and spaces.
void type_text(Display* display, std::string_view text);
// Types letters, digits, spaces and underscores (a Shift with the minus key) as a quick typist
// does: a key every 20 ms.
void type_quickly(Display* display, std::string_view text);

// The "Teks pesan" of the "Alert follow" editor as the program stored it.
std::string stored_follow_text(std::uint16_t port);

// What the form field that `field` names holds, null while there is none.
std::string field_value_script(std::string_view field);
// Whether the form field that `field` names has the page's focus: "true" or "false".
std::string field_focused_script(std::string_view field);

class GtkProgramTest : public ::testing::Test {
protected:
    // One X server, session bus and web-engine probe for all the tests of this program: the
    // probe runs GTK in this process, which cannot move to another display once it has opened one.
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    // The data folder and home of each test's program, under a folder of its own.
    void SetUp() override;
    void TearDown() override;

    bool viewable(char const* title) { return find_window(s_session->display(), title, true).has_value(); }

    // The program's own notice that it cannot run (a small window with the program's title, not
    // the dashboard), painted and saved as `screenshot`; nothing when none came.
    std::optional<XWindowInfo> wait_for_notice(std::string const& screenshot);

    // Closes the notice as the streamer would, with its button's key.
    static bool close_notice(XWindowInfo const& notice);

    // The program's report of its overlay server's port, from its standard output.
    static std::optional<std::uint16_t> overlay_port(ChildProcess& program);

    // What `expression` gives in the dashboard's window while it shows `page`; nothing while
    // another page shows there or the page does not answer soon.
    std::optional<std::string> read_page(std::string_view page, std::string_view expression) const;

    // The middle of what `element` names in `page`, scrolled into view first, in the window's
    // coordinates (the web view fills the window).
    std::optional<std::pair<int, int>> point_of(std::string_view page, std::string_view element) const;

    // The same, waited for while the page is busy or not there yet.
    std::optional<std::pair<int, int>> wait_for_point(std::string_view page, std::string_view element) const;

    // Clicks `element` of `page` as the streamer's pointer does, again while `shown` does not
    // come: a click that a busy page drew too late to take is lost.
    bool click_until(XWindowInfo const& window, std::string_view page, std::string_view element,
        std::function<bool()> const& shown) const;

    // Gives `field` of `page` the keyboard: the window first, then a click on the field, again
    // until the page says that the field has it.
    bool focus_field(XWindowInfo const& window, std::string_view page, std::string_view field) const;

    // Clicks the side bar's "Konektor" at `link` (taken before, so that the click follows what
    // came before it at once) until the window shows Konektor's page.
    bool leave_by_side_bar(XWindowInfo const& window, std::pair<int, int> link) const;

    // Types `keys` as a keyboard does at the end of the open follow editor's "Teks pesan" until
    // the field reads `after`. Only then has the page taken every key: the web view queues keys
    // and clicks apart, and a click that follows may overtake keys it has not taken. A field
    // that does not read `after` without `keys` at the end (a key that a busy machine lost) is
    // typed over with the whole of `after`.
    bool type_in_follow_message(XWindowInfo const& window, std::string_view keys, std::string const& after) const;

    // Types `text` over the follow editor's "Teks pesan" and waits until the editor has stored
    // it, which it does once typing pauses.
    bool type_until_stored(XWindowInfo const& window, std::uint16_t port, std::string const& text) const;

    // Starts `program` and waits for its splash window to show: the splash, or nothing with the
    // step that failed added to the test's failures.
    std::optional<XWindowInfo> start_until_splash(ChildProcess& program);

    // Starts `program` with its pages open to the inspector and waits for the dashboard, the
    // splash gone: the dashboard's window and, in `port`, the program's overlay port; nothing,
    // with the step that failed added to the test's failures, when a step did not come.
    std::optional<XWindowInfo> open_dashboard(ChildProcess& program, std::optional<std::uint16_t>& port);

    // Starts `program` with its pages open to the inspector and opens the "Alert follow" editor
    // in Overlay Asset: the dashboard's window and, in `port`, the program's overlay port;
    // nothing, with the step that failed added to the test's failures, when a step did not come.
    std::optional<XWindowInfo> open_follow_editor(ChildProcess& program, std::optional<std::uint16_t>& port);

    // Calls a method of the program on the session bus as `gdbus call` does; what it printed.
    std::string gdbus(std::string const& arguments);

    // The tray menu as the desktop's tray host sees it over the session bus: its path, its
    // layout, and the id of its "Quit" item; nothing when it never showed one.
    struct TrayMenu {
        std::string path;
        std::string layout;
        std::string quit;
    };
    std::optional<TrayMenu> tray_menu();

    // Quit in the tray menu, as the tray host passes on a click.
    void click_tray_quit(TrayMenu const& menu);

    // The program's quit questions: its shown windows with the dashboard's title, other than the dashboard.
    static std::vector<XWindowInfo> quit_questions(XWindowInfo const& dashboard);

    // Answers the open quit question with its Yes key, again while it stays.
    static bool answer_yes(XWindowInfo const& question, XWindowInfo const& dashboard);

    // Quit in the tray menu, then Yes in its question.
    bool quit_from_tray(TrayMenu const& menu, XWindowInfo const& dashboard);

    static inline XSession* s_session = nullptr;
    static inline std::filesystem::path s_probe_dir;
    static inline std::optional<std::string> s_webkit_failure;
    std::filesystem::path m_home;
    std::vector<std::string> m_environment;
    PageInspector m_inspector { vanto::test_support::reserved_loopback_port() };
};

}
