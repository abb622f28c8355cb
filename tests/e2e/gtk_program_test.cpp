// The built program with its desktop shell on a private X server and session bus: splash,
// dashboard, hiding on close, a second launch, quitting through the tray's question, the
// dock window opened from the dashboard, the help link opened in the default browser, an
// automation rule driving a local OBS fake, the dashboard's own player, and an editor that comes
// back after its page's web process was killed, text typed just before a side-bar link that is
// stored all the same, also when it was queued behind a save waiting for the database, an
// upload left by a side-bar link that leaves nothing behind, and text typed just before the
// editor is left by each way while the database is held, stored once it frees.
#include "common/json.hpp"
#include "e2e/page_inspector.hpp"
#include "e2e/webkit_probe.hpp"
#include "e2e/x_session.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/push_frames.hpp"
#include "support/raw_http.hpp"
#include "support/write_hold.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using namespace vanto::e2e;
using namespace std::chrono_literals;

// Limits for what a passing run sees long before; longer on a machine with few CPUs.
auto const START_LIMIT = machine_scaled(90s);
auto const WINDOW_LIMIT = machine_scaled(20s);
// A language chosen in one window shows in the others within a second; this is the failure limit.
auto const LANGUAGE_LIMIT = machine_scaled(5s);

constexpr char const* MAIN_TITLE = "VANTO Vovodu Zozurez";
constexpr char const* SPLASH_TITLE = "VANTO";
constexpr char const* DOCK_TITLE = "VANTO Dock Control";
constexpr char const* APP_BUS_NAME = "com.vanto.stream-overlay";

// Where the dock control center draws, in its window: the height of its tabs, their distance
// from the window's right edge, and the band of its event list below the tools.
constexpr int TAB_Y = 30;
constexpr int CHAT_TAB_FROM_RIGHT = 320;
constexpr int REQUEST_TAB_FROM_RIGHT = 140;
constexpr int LIST_TOP = 200;
constexpr int LIST_HEIGHT = 360;
// The title of the web view's file chooser.
constexpr char const* FILE_CHOOSER_TITLE = "Select File";

// The dashboard's pages as the inspector names them: Konektor, where the program opens, and
// Overlay Asset.
constexpr std::string_view KONEKTOR_PAGE = "vanto://localhost/tiktok";
constexpr std::string_view OVERLAY_ASSET_PAGE = "vanto://localhost/dashboard";
// What the tests click and read in them: the side bar's links, the editors' list, the title of the
// open editor, and the "Alert follow" editor's "Teks pesan" and the "Pilih file" of its sound.
constexpr std::string_view KONEKTOR_LINK = R"js(document.querySelector('.sidebar a[href="/tiktok"]'))js";
constexpr std::string_view OVERLAY_ASSET_LINK = R"js(document.querySelector('.sidebar a[href="/dashboard"]'))js";
constexpr std::string_view FOLLOW_EDITOR_ITEM
    = R"js([...document.querySelectorAll('.asset-list button')].find((item) => item.textContent.trim() === 'Alert follow'))js";
constexpr std::string_view OPEN_EDITOR = R"js(document.querySelector('.editor-form h2')?.textContent ?? '')js";
constexpr std::string_view FOLLOW_MESSAGE = R"js([...document.querySelectorAll('.editor-form label')]
  .find((label) => label.textContent.trim().startsWith('Teks pesan'))?.querySelector('input, textarea'))js";
constexpr std::string_view SOUND_PICKER = R"js(document.querySelector('.alert-media-sound .file-button button'))js";

// Runs a short command and gives its standard output.
std::string command_output(std::string const& command)
{
    std::string output;
    if (auto* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (auto count = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, count);
        ::pclose(pipe);
    }
    return output;
}

// Types plain text as a keyboard does: letters, digits and spaces.
void type_text(Display* display, std::string_view text)
{
    for (char c : text) {
        if (c == ' ')
            press_keys(display, { "space" });
        else if (c >= 'A' && c <= 'Z')
            press_keys(display, { "Shift_L", std::string(1, static_cast<char>(c - 'A' + 'a')) });
        else
            press_keys(display, { std::string(1, c) });
    }
}

// The "Teks pesan" of the "Alert follow" editor as the program stored it.
std::string stored_follow_text(std::uint16_t port)
{
    auto reply
        = vanto::test_support::http_get(port, "/api/state?sid=ses_7a4e0c1d9b3f5a2e6c80", "Connection: close\r\n");
    auto document = vanto::Json::parse(vanto::test_support::body_of(reply), nullptr, false);
    auto text = document.is_object() ? document.value("/followerAlertOverlay/messageText"_json_pointer, vanto::Json())
                                     : vanto::Json();
    return text.is_string() ? text.get<std::string>() : std::string();
}

class GtkProgramTest : public ::testing::Test {
protected:
    // One X server, session bus and web-engine probe for all the tests of this program: the
    // probe runs GTK in this process, which cannot move to another display once it has opened one.
    static void SetUpTestSuite()
    {
        s_session = new XSession;
        if (!s_session->started() || s_session->bus_address().empty())
            return;
        for (auto const& entry : s_session->environment()) {
            auto equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        unsetenv("WAYLAND_DISPLAY");
        s_probe_dir = make_temp_dir("vanto-gtk-probe-");
        s_webkit_failure = webkit_probe_failure(s_probe_dir / "probe");
    }

    static void TearDownTestSuite()
    {
        delete s_session;
        s_session = nullptr;
        std::error_code error;
        if (!s_probe_dir.empty())
            std::filesystem::remove_all(s_probe_dir, error);
    }

    void SetUp() override
    {
        if (!s_session->started())
            GTEST_SKIP() << "no X server for the desktop shell: " << s_session->failure();
        if (s_session->bus_address().empty())
            GTEST_SKIP() << "no session bus for the single-instance guard and the tray";
        if (::access("/usr/bin/gdbus", X_OK) != 0)
            GTEST_SKIP() << "no gdbus to play the tray host";
        if (s_webkit_failure)
            GTEST_SKIP() << "the web engine does not run here: " << *s_webkit_failure;
        m_environment = s_session->environment();
        m_home = make_temp_dir("vanto-gtk-program-");
        m_environment.insert(m_environment.end(),
            {
                "VANTO_APP_DATA_DIR=" + (m_home / "data").string(),
                "XDG_DATA_HOME=" + (m_home / "xdg").string(),
                "HOME=" + m_home.string(),
                "VANTO_OVERLAY_PORT=0",
                "VANTO_CLOUD_BASE_URL=http://127.0.0.1:9",
                "VANTO_REMOTE_CONFIG_URL=",
                // WebKit's and the media framework's caches, as a first run on a new machine has them.
                "XDG_CACHE_HOME=" + (m_home / "cache").string(),
            });
    }

    void TearDown() override
    {
        std::error_code error;
        if (!m_home.empty())
            std::filesystem::remove_all(m_home, error);
    }

    bool viewable(char const* title) { return find_window(s_session->display(), title, true).has_value(); }

    // The program's own notice that it cannot run (a small window with the program's title, not
    // the dashboard), painted and saved as `screenshot`; nothing when none came.
    std::optional<XWindowInfo> wait_for_notice(std::string const& screenshot)
    {
        Display* display = s_session->display();
        std::optional<XWindowInfo> notice;
        if (!wait_until(
                [&] {
                    notice = find_window(display, MAIN_TITLE, true);
                    return notice.has_value();
                },
                START_LIMIT))
            return std::nullopt;
        EXPECT_LT(notice->width, 1000);
        wait_until([&] { return distinct_colours(display, notice->id) > 20U; }, WINDOW_LIMIT);
        EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / screenshot));
        return notice;
    }

    // Closes the notice as the streamer would, with its button's key.
    static bool close_notice(XWindowInfo const& notice)
    {
        Display* display = s_session->display();
        auto const focused = wait_until(
            [&] {
                focus_window(display, notice.id);
                return has_input_focus(display, notice.id);
            },
            WINDOW_LIMIT);
        if (focused)
            press_keys(display, { "Alt_L", "o" });
        return focused;
    }

    // The program's report of its overlay server's port, from its standard output.
    static std::optional<std::uint16_t> overlay_port(ChildProcess& program)
    {
        std::regex const listening(R"(Overlay server listening on http://127\.0\.0\.1:(\d+)/)");
        auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = program.read_line(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!line)
                return std::nullopt;
            std::smatch match;
            if (std::regex_search(*line, match, listening))
                return static_cast<std::uint16_t>(std::stoi(match[1]));
        }
        return std::nullopt;
    }

    // What `expression` gives in the dashboard's window while it shows `page`; nothing while
    // another page shows there or the page does not answer soon.
    std::optional<std::string> read_page(std::string_view page, std::string_view expression) const
    {
        return m_inspector.evaluate(page, expression, machine_scaled(5s));
    }

    // The middle of what `element` names in `page`, scrolled into view first, in the window's
    // coordinates (the web view fills the window).
    std::optional<std::pair<int, int>> point_of(std::string_view page, std::string_view element) const
    {
        auto script = "(() => { const element = " + std::string(element) + R"js(;
  if (!element) return null;
  element.scrollIntoView({ block: 'center', behavior: 'instant' });
  const box = element.getBoundingClientRect();
  return `${Math.round(box.left + box.width / 2)} ${Math.round(box.top + box.height / 2)}`;
})())js";
        auto text = read_page(page, script);
        if (!text)
            return std::nullopt;
        std::istringstream numbers(*text);
        std::pair<int, int> point;
        if (!(numbers >> point.first >> point.second))
            return std::nullopt;
        return point;
    }

    // The same, waited for while the page is busy or not there yet.
    std::optional<std::pair<int, int>> wait_for_point(std::string_view page, std::string_view element) const
    {
        std::optional<std::pair<int, int>> point;
        wait_until([&] { return (point = point_of(page, element)).has_value(); }, START_LIMIT);
        return point;
    }

    // Clicks `element` of `page` as the streamer's pointer does, again while `shown` does not
    // come: a click that a busy page drew too late to take is lost.
    bool click_until(XWindowInfo const& window, std::string_view page, std::string_view element,
        std::function<bool()> const& shown) const
    {
        return wait_until(
            [&] {
                if (auto point = point_of(page, element))
                    click_at(s_session->display(), window.x + point->first, window.y + point->second);
                return wait_until(shown, machine_scaled(3s));
            },
            START_LIMIT);
    }

    // Clicks the side bar's "Konektor" at `link` (taken before, so that the click follows what
    // came before it at once) until the window shows Konektor's page.
    bool leave_by_side_bar(XWindowInfo const& window, std::pair<int, int> link) const
    {
        bool first = true;
        return wait_until(
            [&] {
                if (std::exchange(first, false) || read_page(OVERLAY_ASSET_PAGE, "location.pathname") == "/dashboard")
                    click_at(s_session->display(), window.x + link.first, window.y + link.second);
                return wait_until(
                    [&] { return read_page(KONEKTOR_PAGE, "location.pathname").has_value(); }, machine_scaled(3s));
            },
            START_LIMIT);
    }

    // Types `keys` as a keyboard does at the end of the open follow editor's "Teks pesan" until
    // the field reads `after`. Only then has the page taken every key: the web view queues keys
    // and clicks apart, and a click that follows may overtake keys it has not taken. A field
    // that does not read `after` without `keys` at the end (a key that a busy machine lost) is
    // typed over with the whole of `after`.
    bool type_in_follow_message(XWindowInfo const& window, std::string_view keys, std::string const& after) const
    {
        Display* display = s_session->display();
        auto const before = after.substr(0, after.size() - keys.size());
        auto const is_focused = "(() => { const field = " + std::string(FOLLOW_MESSAGE)
            + "; return String(!!field && document.activeElement === field); })()";
        // The caret after the text before `keys`, or all of the field chosen to be typed over.
        auto const place_caret = "(() => { const field = " + std::string(FOLLOW_MESSAGE)
            + "; if (!field || document.activeElement !== field) return null; if (field.value === "
            + vanto::Json(before).dump()
            + ") { field.setSelectionRange(field.value.length, field.value.length); return 'end'; } field.select(); "
              "return 'all'; })()";
        auto const value
            = "(() => { const field = " + std::string(FOLLOW_MESSAGE) + "; return field ? field.value : null; })()";
        return wait_until(
            [&] {
                focus_window(display, window.id);
                if (!has_input_focus(display, window.id))
                    return false;
                // Clicked only when it has not the focus yet: a click on it would move the caret.
                if (read_page(OVERLAY_ASSET_PAGE, is_focused) != "true") {
                    auto point = point_of(OVERLAY_ASSET_PAGE, FOLLOW_MESSAGE);
                    if (!point)
                        return false;
                    click_at(display, window.x + point->first, window.y + point->second);
                    if (!wait_until([&] { return read_page(OVERLAY_ASSET_PAGE, is_focused) == "true"; }, WINDOW_LIMIT))
                        return false;
                }
                auto caret = read_page(OVERLAY_ASSET_PAGE, place_caret);
                if (!caret)
                    return false;
                type_text(display, caret == "end" ? keys : std::string_view(after));
                return wait_until([&] { return read_page(OVERLAY_ASSET_PAGE, value) == after; }, WINDOW_LIMIT);
            },
            START_LIMIT);
    }

    // Types `text` over the follow editor's "Teks pesan" and waits until the editor has stored
    // it, which it does once typing pauses.
    bool type_until_stored(XWindowInfo const& window, std::uint16_t port, std::string const& text) const
    {
        return type_in_follow_message(window, text, text)
            && wait_until([&] { return stored_follow_text(port) == text; }, START_LIMIT);
    }

    // Starts `program` with its pages open to the inspector and opens the "Alert follow" editor
    // in Overlay Asset: the dashboard's window and, in `port`, the program's overlay port;
    // nothing, with the step that failed added to the test's failures, when a step did not come.
    std::optional<XWindowInfo> open_follow_editor(ChildProcess& program, std::optional<std::uint16_t>& port)
    {
        auto environment = m_environment;
        environment.push_back(m_inspector.environment_entry());
        if (!program.start({ VANTO_BINARY }, environment, true)) {
            ADD_FAILURE() << "the program did not start";
            return std::nullopt;
        }
        port = overlay_port(program);
        if (!port) {
            ADD_FAILURE() << "the program never reported its overlay server";
            return std::nullopt;
        }
        Display* display = s_session->display();
        if (!wait_until([&] { return viewable(MAIN_TITLE); }, START_LIMIT)
            || !wait_until([&] { return !find_window(display, SPLASH_TITLE).has_value(); }, WINDOW_LIMIT)) {
            ADD_FAILURE() << "the dashboard never showed";
            return std::nullopt;
        }
        auto main_window = find_window(display, MAIN_TITLE, true);
        if (!main_window) {
            ADD_FAILURE() << "the dashboard's window went";
            return std::nullopt;
        }
        if (!click_until(*main_window, KONEKTOR_PAGE, OVERLAY_ASSET_LINK,
                [&] { return read_page(OVERLAY_ASSET_PAGE, "location.pathname").has_value(); })) {
            ADD_FAILURE() << "\"Overlay Asset\" did not open";
            return std::nullopt;
        }
        if (!click_until(*main_window, OVERLAY_ASSET_PAGE, FOLLOW_EDITOR_ITEM,
                [&] { return read_page(OVERLAY_ASSET_PAGE, OPEN_EDITOR) == "Alert follow"; })) {
            ADD_FAILURE() << "\"Alert follow\" did not open";
            return std::nullopt;
        }
        return main_window;
    }

    std::string gdbus(std::string const& arguments)
    {
        return command_output("DBUS_SESSION_BUS_ADDRESS='" + s_session->bus_address() + "' gdbus call --session --dest "
            + APP_BUS_NAME + " " + arguments + " 2>&1");
    }

    // The tray menu as the desktop's tray host sees it over the session bus: its path, its
    // layout, and the id of its "Quit" item; nothing when it never showed one.
    struct TrayMenu {
        std::string path;
        std::string layout;
        std::string quit;
    };
    std::optional<TrayMenu> tray_menu()
    {
        TrayMenu menu;
        wait_until(
            [&] {
                auto tree = command_output("DBUS_SESSION_BUS_ADDRESS='" + s_session->bus_address()
                    + "' gdbus introspect --session --recurse --only-properties --dest " + APP_BUS_NAME
                    + " --object-path /org/ayatana/NotificationItem 2>&1");
                std::smatch match;
                if (!std::regex_search(tree, match, std::regex(R"(node (/org/ayatana/NotificationItem/\S+/Menu))")))
                    return false;
                menu.path = match[1];
                menu.layout
                    = gdbus("--object-path " + menu.path + " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
                return menu.layout.find("'Quit'") != std::string::npos;
            },
            WINDOW_LIMIT);
        std::smatch quit_item;
        if (!std::regex_search(menu.layout, quit_item, std::regex(R"(\((\d+), \{[^}]*'label': <'Quit'>)")))
            return std::nullopt;
        menu.quit = quit_item[1];
        return menu;
    }

    void click_tray_quit(TrayMenu const& menu)
    {
        gdbus("--object-path " + menu.path + " --method com.canonical.dbusmenu.Event -- " + menu.quit
            + " clicked '<0>' 0");
    }

    // The program's quit questions: its shown windows with the dashboard's title, other than the dashboard.
    static std::vector<XWindowInfo> quit_questions(XWindowInfo const& dashboard)
    {
        std::vector<XWindowInfo> found;
        for (auto const& window : top_level_windows(s_session->display())) {
            if (window.viewable && window.title == MAIN_TITLE && window.id != dashboard.id)
                found.push_back(window);
        }
        return found;
    }

    // Answers the open quit question with its Yes key, again while it stays.
    static bool answer_yes(XWindowInfo const& question, XWindowInfo const& dashboard)
    {
        Display* display = s_session->display();
        auto open = [&] {
            return std::ranges::any_of(
                quit_questions(dashboard), [&](auto const& window) { return window.id == question.id; });
        };
        return wait_until(
            [&] {
                if (!open())
                    return true;
                focus_window(display, question.id);
                if (has_input_focus(display, question.id))
                    press_keys(display, { "Alt_L", "y" });
                return wait_until([&] { return !open(); }, machine_scaled(2s));
            },
            START_LIMIT);
    }

    // Quit in the tray menu, then Yes in its question.
    bool quit_from_tray(TrayMenu const& menu, XWindowInfo const& dashboard)
    {
        click_tray_quit(menu);
        std::vector<XWindowInfo> questions;
        return wait_until([&] { return !(questions = quit_questions(dashboard)).empty(); }, START_LIMIT)
            && answer_yes(questions.front(), dashboard);
    }

    static inline XSession* s_session = nullptr;
    static inline std::filesystem::path s_probe_dir;
    static inline std::optional<std::string> s_webkit_failure;
    std::filesystem::path m_home;
    std::vector<std::string> m_environment;
    PageInspector m_inspector { vanto::test_support::free_loopback_port() };
};

TEST_F(GtkProgramTest, RunsHidesComesBackAndQuitsFromTheTray)
{
    ChildProcess program;
    ASSERT_TRUE(program.start({ VANTO_BINARY }, m_environment, true));
    Display* display = s_session->display();

    ASSERT_TRUE(wait_until([&] { return viewable(SPLASH_TITLE) || viewable(MAIN_TITLE); }, START_LIMIT))
        << "no window appeared";
    // The splash hands over to the dashboard once it reports ready, and closes.
    ASSERT_TRUE(wait_until([&] { return viewable(MAIN_TITLE); }, START_LIMIT)) << "the dashboard never showed";
    EXPECT_TRUE(wait_until([&] { return !find_window(display, SPLASH_TITLE).has_value(); }, WINDOW_LIMIT));
    auto main_window = find_window(display, MAIN_TITLE, true);
    EXPECT_GE(main_window->width, 1000);
    EXPECT_GE(main_window->height, 800);

    // The web views keep their storage under the data directory.
    EXPECT_TRUE(std::filesystem::is_directory(m_home / "data" / "webview"));

    // The picture once the dashboard has drawn its page: a blank window is a few colours.
    wait_until([&] { return distinct_colours(display, main_window->id) > 200; }, WINDOW_LIMIT);
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-main.png"));

    // Closing the dashboard hides it; the program lives on.
    send_close_request(display, main_window->id);
    EXPECT_TRUE(wait_until([&] { return !viewable(MAIN_TITLE); }, WINDOW_LIMIT))
        << "closing did not hide the dashboard";
    EXPECT_FALSE(program.wait(500ms)) << "closing the dashboard ended the program";

    // A second launch hands over to the running one and ends; the dashboard comes back.
    {
        ChildProcess second;
        ASSERT_TRUE(second.start({ VANTO_BINARY }, m_environment, true));
        EXPECT_EQ(second.wait(START_LIMIT), 0);
    }
    EXPECT_TRUE(wait_until([&] { return viewable(MAIN_TITLE); }, WINDOW_LIMIT))
        << "a second launch did not show the dashboard";
    main_window = find_window(display, MAIN_TITLE, true);

    // The tray menu, as the desktop's tray host sees it over the session bus: its "Quit" item.
    auto tray = tray_menu();
    ASSERT_TRUE(tray) << "no Quit item in the tray menu";
    EXPECT_NE(tray->layout.find("'Show VANTO'"), std::string::npos) << tray->layout;

    // Quit twice, then Yes in the one question: the program ends at once.
    click_tray_quit(*tray);
    ASSERT_TRUE(wait_until([&] { return !quit_questions(*main_window).empty(); }, WINDOW_LIMIT))
        << "the quit question did not appear";
    auto question = quit_questions(*main_window).front();
    EXPECT_LT(question.width, main_window->width);
    click_tray_quit(*tray);
    EXPECT_FALSE(program.wait(200ms)) << "the program ended before the answer";
    EXPECT_EQ(quit_questions(*main_window).size(), 1U) << "a second Quit opened a second question";
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-quit-question.png"));
    ASSERT_TRUE(answer_yes(question, *main_window));
    EXPECT_EQ(program.wait(WINDOW_LIMIT), 0) << "Yes did not end the program with code 0";
}

// Another program on the overlay port: any request of ours that reached it is counted.
class PortHolder {
public:
    PortHolder()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_listening = m_socket >= 0 && ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::listen(m_socket, 16) == 0;
        socklen_t length = sizeof address;
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (true) {
                int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    return;
                m_requests.fetch_add(1);
                char buffer[4096];
                (void)::recv(client, buffer, sizeof buffer, 0);
                std::string page = "<!doctype html><title>another program</title><p>404</p>";
                auto reply = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nConnection: close\r\n"
                             "Content-Length: "
                    + std::to_string(page.size()) + "\r\n\r\n" + page;
                (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    PortHolder(PortHolder const&) = delete;
    PortHolder& operator=(PortHolder const&) = delete;
    ~PortHolder()
    {
        ::shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
        m_thread.join();
    }
    bool listening() const { return m_listening; }
    std::uint16_t port() const { return m_port; }
    int requests() const { return m_requests.load(); }

private:
    int m_socket = -1;
    bool m_listening = false;
    std::uint16_t m_port = 0;
    std::atomic<int> m_requests { 0 };
    std::thread m_thread;
};

// The overlay port held by another program: the streamer reads why in a window of the
// program's own, the terminal names the port and VANTO_OVERLAY_PORT, none of the pages ever
// asks that program anything, and closing the notice ends the program as the headless one
// ends.
TEST_F(GtkProgramTest, ATakenPortIsShownAndNothingOfOursTalksToItsHolder)
{
    PortHolder holder;
    ASSERT_TRUE(holder.listening());
    auto port = std::to_string(holder.port());
    auto environment = m_environment;
    std::erase(environment, std::string("VANTO_OVERLAY_PORT=0"));
    environment.push_back("VANTO_OVERLAY_PORT=" + port);
    ChildProcess program;
    // Standard error joins standard output, where the test reads it.
    ASSERT_TRUE(program.start({ "/bin/sh", "-c", "exec \"$0\" 2>&1", VANTO_BINARY }, environment, true));

    std::string said;
    auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (said.find("VANTO_OVERLAY_PORT") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        auto line = program.read_line(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line)
            break;
        said += *line + "\n";
    }
    EXPECT_NE(
        said.find("Overlay server could not listen on port " + port + ": Address already in use."), std::string::npos)
        << said;
    EXPECT_NE(said.find("VANTO_OVERLAY_PORT"), std::string::npos) << said;

    // The notice, not the dashboard, which never comes.
    auto const notice = wait_for_notice("gtk-port-taken.png");
    ASSERT_TRUE(notice) << "no window told the streamer; the program said: " << said;
    EXPECT_FALSE(program.wait(200ms)) << "the program ended before the streamer read the notice";
    EXPECT_EQ(holder.requests(), 0) << "a page of the program talked to the port's holder";

    ASSERT_TRUE(close_notice(*notice));
    EXPECT_EQ(program.wait(WINDOW_LIMIT), 1) << "closing the notice did not end the program with status 1";
    EXPECT_FALSE(viewable(MAIN_TITLE));
    EXPECT_EQ(holder.requests(), 0) << "a page of the program talked to the port's holder";
}

// The side bar's help link, as the streamer clicks it: the program's help opens in the desktop's
// default browser (here a script that notes the addresses it is given) and the dashboard stays.
TEST_F(GtkProgramTest, TheHelpLinkOpensInTheDefaultBrowserAndTheDashboardStays)
{
    auto opened_file = m_home / "opened.txt";
    auto browser = m_home / "test-browser";
    {
        std::ofstream script(browser);
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file.string() << "'\n";
    }
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(m_home / "xdg" / "applications");
    std::ofstream(m_home / "xdg" / "applications" / "vanto-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    std::filesystem::create_directories(m_home / "config");
    std::ofstream(m_home / "config" / "mimeapps.list") << "[Default Applications]\n"
                                                          "x-scheme-handler/http=vanto-test-browser.desktop\n"
                                                          "x-scheme-handler/https=vanto-test-browser.desktop\n";
    auto environment = m_environment;
    environment.push_back("XDG_CONFIG_HOME=" + (m_home / "config").string());
    auto opened = [&] {
        std::ifstream file(opened_file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        return lines;
    };

    ChildProcess program;
    ASSERT_TRUE(program.start({ VANTO_BINARY }, environment, true));
    auto port = overlay_port(program);
    ASSERT_TRUE(port) << "the program never reported its overlay server";
    Display* display = s_session->display();
    ASSERT_TRUE(wait_until([&] { return viewable(MAIN_TITLE); }, START_LIMIT)) << "the dashboard never showed";
    auto main_window = find_window(display, MAIN_TITLE, true);
    ASSERT_TRUE(main_window);
    wait_until([&] { return distinct_colours(display, main_window->id) > 200; }, WINDOW_LIMIT);
    // "Bantuan", below the side bar's three pages; clicked again until the page has drawn it.
    ASSERT_TRUE(wait_until(
        [&] {
            click_at(display, main_window->x + 80, main_window->y + 227);
            return wait_until([&] { return !opened().empty(); }, 2s);
        },
        START_LIMIT))
        << "the help link never reached the default browser";
    // The streamers' help in the pages' language, Indonesian until another is chosen.
    auto help = "http://127.0.0.1:" + std::to_string(*port) + "/help/id";
    for (auto const& line : opened())
        EXPECT_EQ(line, help);
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-help-link.png"));
    EXPECT_TRUE(viewable(MAIN_TITLE)) << "the dashboard went away after the click";
    EXPECT_FALSE(program.wait(200ms)) << "the program ended after the click";
    program.terminate();
}

// The splash shows its own dark backdrop from its first moment, then its picture: never a white
// box while the web engine starts.
TEST_F(GtkProgramTest, TheSplashShowsItsBackdropBeforeItsPicture)
{
    ChildProcess program;
    ASSERT_TRUE(program.start({ VANTO_BINARY }, m_environment, true));
    Display* display = s_session->display();
    std::optional<XWindowInfo> splash;
    ASSERT_TRUE(wait_until(
        [&] {
            splash = find_window(display, SPLASH_TITLE, true);
            return splash.has_value();
        },
        START_LIMIT))
        << "no splash appeared";
    // Read again and again from the moment it shows until its picture is there, or it has handed over.
    double lightest = 0;
    bool painted = false;
    wait_until(
        [&] {
            lightest = std::max(lightest, light_share(display, splash->id));
            painted = distinct_colours(display, splash->id) > 100U;
            return painted || !viewable(SPLASH_TITLE);
        },
        START_LIMIT);
    EXPECT_TRUE(painted) << "the splash closed before it drew its picture";
    // The picture's white text is a small part of it; a blank white box is all of it.
    EXPECT_LT(lightest, 0.2) << "the splash showed a white box";
    program.terminate();
}

// Every name under `folder`: what a program made there (the running one's own writes, to
// its log and database, go on meanwhile).
std::set<std::string> folder_listing(std::filesystem::path const& folder)
{
    std::set<std::string> listing;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator entries(folder, error), end; !error && entries != end;
         entries.increment(error))
        listing.insert(std::filesystem::relative(entries->path(), folder).string());
    return listing;
}

// A second program on a data folder another one runs on, started from the desktop's menu in a
// session of its own: the streamer reads why in a window of the program's own, the terminal
// gets the same line, nothing is written into the folder, and closing the notice ends the
// program with status 1.
TEST_F(GtkProgramTest, ADataFolderInUseIsShownAndNothingIsWrittenThere)
{
    // Headless, the first one claims nothing on the session bus, so the second is not handed
    // over to it and meets the folder's lock.
    ChildProcess first;
    ASSERT_TRUE(first.start({ VANTO_BINARY, "--headless" }, m_environment, true));
    auto port = overlay_port(first);
    ASSERT_TRUE(port) << "the first program never reported its overlay server";
    auto const data_dir = m_home / "data";
    auto const listing_before = folder_listing(data_dir);

    ChildProcess program;
    ASSERT_TRUE(program.start({ "/bin/sh", "-c", "exec \"$0\" 2>&1", VANTO_BINARY }, m_environment, true));
    std::string said;
    auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (said.find("already running") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        auto line = program.read_line(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!line)
            break;
        said += *line + "\n";
    }
    EXPECT_NE(said.find("is already running on the data folder " + data_dir.string()
                  + " (its overlay server port: " + std::to_string(*port) + ")"),
        std::string::npos)
        << said;

    auto const notice = wait_for_notice("gtk-folder-in-use.png");
    ASSERT_TRUE(notice) << "no window told the streamer; the program said: " << said;
    EXPECT_FALSE(program.wait(200ms)) << "the program ended before the streamer read the notice";

    ASSERT_TRUE(close_notice(*notice));
    EXPECT_EQ(program.wait(WINDOW_LIMIT), 1) << "closing the notice did not end the program with status 1";
    // The web engine's folder (webview/) among them: the lock is tried before any window.
    EXPECT_EQ(folder_listing(data_dir), listing_before);
    // The first one serves on.
    EXPECT_EQ(vanto::test_support::status_line(vanto::test_support::http_get(*port, "/api/state")), "HTTP/1.1 200 OK");
    first.terminate();
}

// The dock window as the streamer opens it: "Buka Dock Control" on the dashboard. Its page
// frames the dock control center from the overlay server; the dock must run there (its own
// requests reach the server) and draw, whatever the frame's load event said.
TEST_F(GtkProgramTest, OpensTheDockFromTheDashboardAndTheDockRuns)
{
    ChildProcess program;
    ASSERT_TRUE(program.start({ VANTO_BINARY }, m_environment, true));
    Display* display = s_session->display();
    auto port = overlay_port(program);
    ASSERT_TRUE(port) << "the program never reported its overlay server";
    ASSERT_TRUE(wait_until([&] { return viewable(MAIN_TITLE); }, START_LIMIT)) << "the dashboard never showed";
    ASSERT_TRUE(wait_until([&] { return !find_window(display, SPLASH_TITLE).has_value(); }, WINDOW_LIMIT));
    auto main_window = find_window(display, MAIN_TITLE, true);
    ASSERT_TRUE(main_window);

    // Konektor's header button sits at the right end of its page, which begins after the
    // 220-pixel side bar and the content's padding (22 above, 26 beside) and is at most 1200
    // wide; clicked well inside its right edge, clear of any scroll bar.
    int page_right = main_window->x + 220 + 26 + std::min(1200, main_window->width - 220 - 2 * 26);
    int button_x = page_right - 50;
    int button_y = main_window->y + 22 + 17;
    // The dashboard may still be drawing its first page: clicked again until the dock shows.
    ASSERT_TRUE(wait_until(
        [&] {
            click_at(display, button_x, button_y);
            return wait_until([&] { return viewable(DOCK_TITLE); }, std::chrono::milliseconds(2000));
        },
        START_LIMIT))
        << "\"Buka Dock Control\" did not bring up the dock window";

    // Only the dock control center asks for the gift catalog, a moment after it has drawn.
    std::string clients;
    bool dock_ran = wait_until(
        [&] {
            clients = vanto::test_support::http_get(*port, "/api/runtime/clients", "Connection: close\r\n");
            return clients.find("\"/api/gifts/catalog\"") != std::string::npos;
        },
        START_LIMIT);
    ASSERT_TRUE(dock_ran) << "the framed dock never reached the server; its callers: " << clients;
    EXPECT_NE(clients.find("dock=dialog"), std::string::npos) << clients;

    // A refused frame leaves the window one flat colour; the dock draws tabs, counters, text
    // and gift pictures.
    auto dock_window = find_window(display, DOCK_TITLE, true);
    ASSERT_TRUE(dock_window);
    EXPECT_TRUE(wait_until([&] { return distinct_colours(display, dock_window->id) > 200U; }, WINDOW_LIMIT))
        << distinct_colours(display, dock_window->id) << " colours";
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-dock.png"));

    // Three chat lines in the Chat tab's list, then Request and back to Chat: the list must be
    // drawn again, not left as the blank the Request tab had there. The tabs sit at the right
    // end of the dock's header, before its language choice and sound mark.
    auto list_colours
        = [&] { return distinct_colours_in(display, dock_window->id, 0, LIST_TOP, dock_window->width, LIST_HEIGHT); };
    auto empty_list = list_colours();
    for (int line = 0; line < 3; ++line) {
        auto reply = vanto::test_support::http_post(*port, "/api/tiktok/test", R"({"target":"chat-box"})");
        ASSERT_NE(reply.find(" 200 "), std::string::npos) << reply;
    }
    std::size_t full_list = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            full_list = list_colours();
            return full_list > 2 * empty_list + 40;
        },
        WINDOW_LIMIT))
        << "the chat lines never showed: " << full_list << " colours, " << empty_list << " when empty";
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-dock-chat.png"));
    auto tab_y = dock_window->y + TAB_Y;
    click_at(display, dock_window->x + dock_window->width - REQUEST_TAB_FROM_RIGHT, tab_y);
    EXPECT_TRUE(wait_until([&] { return list_colours() < full_list / 2; }, WINDOW_LIMIT))
        << "the Request tab did not replace the list: " << list_colours() << " colours";
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-dock-request.png"));
    click_at(display, dock_window->x + dock_window->width - CHAT_TAB_FROM_RIGHT, tab_y);
    EXPECT_TRUE(wait_until([&] { return list_colours() > 2 * empty_list + 40; }, WINDOW_LIMIT))
        << "back on Chat the list stayed blank: " << list_colours() << " colours, " << full_list << " before";
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-dock-chat-again.png"));

    // A language chosen elsewhere (the dashboard keeps it in the same preference) shows in the
    // dock while the dashboard, not the dock, has the focus: the status at the left of the
    // dock's header turns from "Tidak terhubung" into "Not connected", and back.
    ASSERT_TRUE(wait_until(
        [&] {
            focus_window(display, main_window->id);
            return has_input_focus(display, main_window->id);
        },
        WINDOW_LIMIT));
    auto status_band = [&] {
        return pixel_digest_in(
            display, dock_window->id, 0, 0, dock_window->width - CHAT_TAB_FROM_RIGHT - 40, 2 * TAB_Y);
    };
    auto store_language = [&](std::string_view language) {
        auto body = std::string(R"({"namespace":"ui","key":"language","value":")") + std::string(language) + "\"}";
        auto reply = vanto::test_support::http_exchange(*port,
            "PUT /api/preferences HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port)
                + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
                + body);
        return reply.find(" 200 ") != std::string::npos;
    };
    // The dashboard follows through its own commands: the language choice at the foot of its side
    // bar, left of the dock window, names itself "Bahasa" or "Language".
    auto language_choice
        = [&] { return pixel_digest_in(display, main_window->id, 0, main_window->height - 180, 160, 120); };
    auto indonesian = status_band();
    auto indonesian_choice = language_choice();
    ASSERT_TRUE(store_language("en"));
    EXPECT_TRUE(wait_until([&] { return status_band() != indonesian; }, LANGUAGE_LIMIT))
        << "the unfocused dock did not take the stored language";
    EXPECT_TRUE(wait_until([&] { return language_choice() != indonesian_choice; }, LANGUAGE_LIMIT))
        << "the dashboard did not take the stored language";
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-dock-english.png"));
    ASSERT_TRUE(store_language("id"));
    EXPECT_TRUE(wait_until([&] { return status_band() == indonesian; }, LANGUAGE_LIMIT))
        << "the unfocused dock did not come back to Indonesian";
    EXPECT_TRUE(wait_until([&] { return language_choice() == indonesian_choice; }, LANGUAGE_LIMIT))
        << "the dashboard did not come back to Indonesian";
    EXPECT_FALSE(has_input_focus(display, dock_window->id));

    program.terminate();
}

// The dashboard's page speaks obs-websocket itself from the shell's own scheme: with a rule
// "a comment with 'obs' switches to the scene Gift" saved, a chat comment that the loopback live
// service pushes reaches a local obs-websocket fake as SetCurrentProgramScene, after an Identify
// with the password.
TEST_F(GtkProgramTest, ALiveCommentSwitchesTheObsSceneFromTheDashboard)
{
    if (::access(VANTO_NODE, X_OK) != 0)
        GTEST_SKIP() << "no node to run the obs-websocket fake";
    ChildProcess obs;
    ASSERT_TRUE(obs.start({ VANTO_NODE, VANTO_FAKE_OBS, "--frontend", VANTO_FRONTEND_DIR, "--password", "desk-pw-51" },
        m_environment, true));
    auto listening = obs.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(WINDOW_LIMIT));
    ASSERT_TRUE(listening && listening->starts_with("listening ws://127.0.0.1:")) << listening.value_or("(nothing)");
    auto obs_address = listening->substr(std::string_view("listening ").size());
    // Waits for a line of the fake that begins with `prefix`; other lines are kept for the report.
    std::string obs_lines;
    auto obs_reports = [&](std::string const& prefix, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto line = obs.read_line(std::max(left, std::chrono::milliseconds(1)));
            if (line && line->starts_with(prefix))
                return true;
            if (line)
                obs_lines += *line + "\n";
        }
        return false;
    };

    vanto::fakes::TestCertificates certificates;
    vanto::fakes::FakeWebServer web(certificates, vanto::fakes::live_room_web_route);
    vanto::fakes::ScriptedResponse traffic;
    traffic.messages = { { "WebcastChatMessage", vanto::fakes::chat_payload("ani", "ganti OBS dong") } };
    using Kind = vanto::fakes::PushStep::Kind;
    vanto::fakes::FakePushServer push(certificates,
        { { std::nullopt,
            { { Kind::ExpectHeartbeat, {} }, { Kind::ExpectEnterRoom, {} },
                { Kind::Send, vanto::fakes::msg_frame(traffic, true) }, { Kind::Silence, {} } } } });
    auto environment = m_environment;
    environment.insert(environment.end(),
        { "VANTO_LIVE_WEB_ORIGIN=" + web.origin(), "VANTO_LIVE_WS_HOST=" + push.host(),
            "VANTO_EXTRA_CA_FILE=" + certificates.ca_file() });

    ChildProcess program;
    ASSERT_TRUE(program.start({ VANTO_BINARY }, environment, true));
    auto port = overlay_port(program);
    ASSERT_TRUE(port) << "the program never reported its overlay server";
    std::string document = R"({"automation":{"obs":{"address":")" + obs_address
        + R"(","password":"desk-pw-51"},"rules":[{"id":"obs-scene","enabled":true,"trigger":"message","match":"obs",)"
        + R"("threshold":1,"action":"obs-scene","obs_scene":"Gift"}]}})";
    auto saved = vanto::test_support::http_exchange(*port,
        "PUT /api/state?sid=ses_7a4e0c1d9b3f5a2e6c80 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port)
            + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
            + std::to_string(document.size()) + "\r\n\r\n" + document);
    ASSERT_EQ(vanto::test_support::status_line(saved), "HTTP/1.1 200 OK") << saved;

    Display* display = s_session->display();
    ASSERT_TRUE(wait_until([&] { return viewable(MAIN_TITLE); }, START_LIMIT)) << "the dashboard never showed";
    auto main_window = find_window(display, MAIN_TITLE, true);
    ASSERT_TRUE(main_window);
    // "Overlay Asset", the side bar's second item, runs the rules; clicked again until the page
    // has read the document and identified with OBS.
    ASSERT_TRUE(wait_until(
        [&] {
            click_at(display, main_window->x + 80, main_window->y + 139);
            return obs_reports("identify authenticated", std::chrono::milliseconds(2000));
        },
        START_LIMIT))
        << "the dashboard never identified with the obs-websocket fake";

    // A click that the page took late may load it once more and lose a comment pushed meanwhile:
    // the live connection is made again (the push server sends the comment on each) until OBS hears.
    bool switched = wait_until(
        [&] {
            vanto::test_support::http_post(*port, "/api/tiktok/disconnect", "{}");
            vanto::test_support::http_post(*port, "/api/tiktok/connect", R"({"username":"alice"})");
            return obs_reports(R"(request SetCurrentProgramScene {"sceneName":"Gift"})", machine_scaled(10s));
        },
        START_LIMIT);
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-obs-rule.png"));
    EXPECT_TRUE(switched) << "the pushed comment never switched the OBS scene; OBS saw:\n" << obs_lines;

    program.terminate();
    obs.terminate();
}

// A WAV of a quiet tone, long enough to be playing when the test looks.
std::string tone_wav(int seconds)
{
    constexpr std::uint32_t rate = 8000;
    std::uint32_t samples = rate * static_cast<std::uint32_t>(seconds);
    std::string bytes;
    auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    bytes += "RIFF";
    put(36 + samples, 4);
    bytes += "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(rate, 4);
    put(rate, 4);
    put(1, 2);
    put(8, 2);
    bytes += "data";
    put(samples, 4);
    for (std::uint32_t i = 0; i < samples; ++i)
        bytes.push_back(static_cast<char>(128 + ((i / 9) % 2 == 0 ? 10 : -10)));
    return bytes;
}

// The dashboard's own player, chosen as the Dock's "Dashboard ini", runs on the shell's scheme:
// a track it cannot play is skipped and the next one plays from the overlay server.
TEST_F(GtkProgramTest, TheDashboardsPlayerSkipsABrokenTrackAndPlaysTheNext)
{
    auto work = m_home / "media";
    std::filesystem::create_directories(work);
    auto ytdlp = work / "yt-dlp";
    std::filesystem::copy_file(VANTO_FAKE_YTDLP, ytdlp);
    std::filesystem::permissions(ytdlp, std::filesystem::perms::owner_all);
    std::ofstream(work / "tone.wav", std::ios::binary) << tone_wav(30);
    std::ofstream(work / "not-audio.txt") << "Ini bukan suara.\n";
    // A sound server with a null sink, as a streamer's desktop has a sound card: without one the
    // web engine fails every sound it starts, the good ones too.
    if (::access("/usr/bin/pulseaudio", X_OK) != 0)
        GTEST_SKIP() << "no pulseaudio for a null sink (scripts/install-deps installs it)";
    auto pulse_dir = m_home / "pulse";
    std::filesystem::create_directories(pulse_dir);
    auto pulse_socket = pulse_dir / "native";
    ChildProcess pulse;
    ASSERT_TRUE(pulse.start({ "/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                "-L", "module-null-sink sink_name=null", "-L",
                                "module-native-protocol-unix socket=" + pulse_socket.string() + " auth-anonymous=1" },
        { "HOME=" + pulse_dir.string(), "XDG_RUNTIME_DIR=" + pulse_dir.string() }, false));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pulse_socket); }, WINDOW_LIMIT))
        << "the sound server never listened";

    auto environment = m_environment;
    environment.insert(environment.end(),
        { "VANTO_YTDLP_PATH=" + ytdlp.string(), "VANTO_YOUTUBE_ORIGIN=http://127.0.0.1:9", "NO_PROXY=127.0.0.1",
            "PULSE_SERVER=unix:" + pulse_socket.string() });

    ChildProcess program;
    ASSERT_TRUE(program.start({ VANTO_BINARY }, environment, true));
    auto port = overlay_port(program);
    ASSERT_TRUE(port) << "the program never reported its overlay server";
    auto exchange = [&](std::string const& method, std::string const& target, std::string const& body) {
        return vanto::test_support::http_exchange(*port,
            method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port)
                + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
                + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    auto saved = exchange(
        "PUT", "/api/preferences", R"({"namespace":"youtube-player","key":"playbackMode","value":"main-app-audio"})");
    ASSERT_EQ(vanto::test_support::status_line(saved), "HTTP/1.1 200 OK") << saved;
    ASSERT_TRUE(wait_until([&] { return viewable(MAIN_TITLE); }, START_LIMIT)) << "the dashboard never showed";

    // Each request downloads the file the fake is pointed at.
    auto queue = [&](std::string const& id, std::string const& media) {
        std::ofstream(work / "metadata.json")
            << R"({"id":")" << id << R"(","title":")" << id << R"(","uploader":"Band","duration":30})";
        std::ofstream(std::filesystem::path(ytdlp.string() + ".conf"))
            << "FAKE_STDOUT='" << (work / "metadata.json").string() << "'\nFAKE_MEDIA='" << (work / media).string()
            << "'\n";
        auto added = exchange("POST", "/api/youtube/queue",
            R"({"url":"https://www.youtube.com/watch?v=)" + id + R"(","requestedBy":"budi"})");
        return vanto::test_support::status_line(added) == "HTTP/1.1 200 OK";
    };
    ASSERT_TRUE(queue("rusakDesk1", "not-audio.txt"));
    ASSERT_TRUE(queue("bagusDesk1", "tone.wav"));

    std::string state;
    bool plays = wait_until(
        [&] {
            state = vanto::test_support::body_of(exchange("GET", "/api/youtube/queue", ""));
            auto json = vanto::Json::parse(state, nullptr, false);
            return json.is_object() && json["current"].is_object() && json["current"].value("title", "") == "bagusDesk1"
                && json.value("isPlaying", false) && json.value("playbackOwner", "") == "main-app"
                && json.value("lastError", "") == "rusakDesk1: Audio tidak bisa diputar";
        },
        START_LIMIT);
    EXPECT_TRUE(plays) << "the dashboard never played the good track; the queue: " << state;
    program.terminate();
    pulse.terminate();
}

}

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

namespace {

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

namespace {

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

}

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
