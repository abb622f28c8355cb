/*
 * Drives the desktop program from outside on an X display, as a user would, and reads back what it
 * did. The fixture keeps one X session and one WebKit probe result for the suite, while each test
 * gets a fresh home directory and an environment list built on it, which the start helpers hand to
 * the program. Clicks and keys go in as X input, page state comes back through scripts run by the
 * inspector, stored settings through the overlay server, and the tray through gdbus. The port must
 * first be read from the program's output, and page positions become screen positions by adding
 * the window's origin.
 */
#include "e2e/gtk_program.hpp"

#include "common/json.hpp"
#include "e2e/webkit_probe.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace vanto::e2e {

using namespace std::chrono_literals;

namespace {

// Both the menu calls and the introspection go to this name, so it has to match the one the
// program owns on the session bus.
constexpr char const* APP_BUS_NAME = "com.vanto.stream-overlay";

// Runs a short command and gives its standard output.
std::string command_output(std::string const& command)
{
    // A pipe that can't be opened gives an empty string, just like a command that printed nothing,
    // and the exit status is dropped. Callers therefore judge success by the text alone.
    std::string output;
    if (auto* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        // The buffer has no terminating null, so the byte count decides what is appended. A count
        // of zero, at the end or on an error, stops the loop.
        while (auto count = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, count);
        ::pclose(pipe);
    }
    return output;
}

}

// Types plain text as a keyboard does: letters, digits and spaces.
void type_text(Display* display, std::string_view text)
{
    for (char c : text) {
        // Keys are given by name, not by character, so a space needs its own case. A capital
        // becomes Shift with its small letter: 'T' is 84 - 65 + 97 = 116, which is 't'.
        if (c == ' ')
            press_keys(display, { "space" });
        else if (c >= 'A' && c <= 'Z')
            press_keys(display, { "Shift_L", std::string(1, static_cast<char>(c - 'A' + 'a')) });
        else
            press_keys(display, { std::string(1, c) });
    }
}

// Handles the underscore itself, because type_text would pass it on as a bare character instead of
// a key name. The pause follows each character, so ten characters take at least 200 ms.
void type_quickly(Display* display, std::string_view text)
{
    for (char c : text) {
        if (c == '_')
            press_keys(display, { "Shift_L", "underscore" });
        else
            type_text(display, std::string_view(&c, 1));
        std::this_thread::sleep_for(20ms);
    }
}

// The "Teks pesan" of the "Alert follow" editor as the program stored it.
std::string stored_follow_text(std::uint16_t port)
{
    // An empty result can mean a failed request, a broken body, a missing or non-text entry, or a
    // text stored empty. Callers that poll simply ask again.
    auto reply
        = vanto::test_support::http_get(port, "/api/state?sid=ses_7a4e0c1d9b3f5a2e6c80", "Connection: close\r\n");
    // Parsing without exceptions turns a bad body into a discarded value. The object check must
    // come before the pointer lookup, which throws on anything but an object.
    auto document = vanto::Json::parse(vanto::test_support::body_of(reply), nullptr, false);
    auto text = document.is_object() ? document.value("/followerAlertOverlay/messageText"_json_pointer, vanto::Json())
                                     : vanto::Json();
    return text.is_string() ? text.get<std::string>() : std::string();
}

// `field` is a JavaScript expression pasted in as it stands, not a selector. A missing field gives
// null, which keeps it apart from a field that is empty.
std::string field_value_script(std::string_view field)
{
    return "(() => { const field = " + std::string(field) + "; return field ? field.value : null; })()";
}

// The answer is turned into text because callers compare it with "true"; a missing field counts as
// not focused.
std::string field_focused_script(std::string_view field)
{
    return "(() => { const field = " + std::string(field)
        + "; return String(!!field && document.activeElement === field); })()";
}

void GtkProgramTest::SetUpTestSuite()
{
    // An early return leaves the probe unrun and its directory path empty. SetUp then decides for
    // each test whether the desktop will do.
    s_session = new XSession;
    if (!s_session->started() || s_session->bus_address().empty())
        return;
    for (auto const& entry : s_session->environment()) {
        // Splits at the first equals sign only, since a value may hold more of them:
        // "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/bus" splits at index 24 and keeps
        // "unix:path=/tmp/bus" whole.
        auto equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    // GTK can choose Wayland when this is set, and its windows would then open outside the X
    // session. It has to go before the probe runs.
    unsetenv("WAYLAND_DISPLAY");
    s_probe_dir = make_temp_dir("vanto-gtk-probe-");
    s_webkit_failure = webkit_probe_failure(s_probe_dir / "probe");
}

void GtkProgramTest::TearDownTestSuite()
{
    delete s_session;
    s_session = nullptr;
    std::error_code error;
    if (!s_probe_dir.empty())
        std::filesystem::remove_all(s_probe_dir, error);
}

void GtkProgramTest::SetUp()
{
    VANTO_REQUIRE_DESKTOP(*s_session, NeedsBus::Yes, s_webkit_failure);
    if (::access("/usr/bin/gdbus", X_OK) != 0)
        GTEST_SKIP() << "no gdbus to play the tray host";
    // Assigned afresh for each test, so entries from an earlier test don't pile up. Port 0 below
    // lets the system pick a free port, which is why overlay_port reads the real one from the
    // output.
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

void GtkProgramTest::TearDown()
{
    // The home path is still empty when SetUp skipped before making it. The error code keeps a
    // failed removal from throwing.
    std::error_code error;
    if (!m_home.empty())
        std::filesystem::remove_all(m_home, error);
}

std::optional<XWindowInfo> GtkProgramTest::wait_for_notice(std::string const& screenshot)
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
    // The notice and the dashboard share a title, so the width tells them apart.
    EXPECT_LT(notice->width, 1000);
    // Waits for the window to be painted, judged by its number of colours. The result is ignored
    // on purpose: a screenshot of a blank window is still worth keeping.
    wait_until([&] { return distinct_colours(display, notice->id) > 20U; }, WINDOW_LIMIT);
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / screenshot));
    return notice;
}

bool GtkProgramTest::close_notice(XWindowInfo const& notice)
{
    Display* display = s_session->display();
    // Focus is asked for again on each try, and the keys are sent only once the notice has it.
    // True means that Alt+O was sent, not that the window has closed.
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

std::optional<std::uint16_t> GtkProgramTest::overlay_port(ChildProcess& program)
{
    std::regex const listening(R"(Overlay server listening on http://127\.0\.0\.1:(\d+)/)");
    // One deadline covers all the lines: each read gets only the time still left, so a talkative
    // program can't stretch the wait. Lines read here are used up and can't be read again later.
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

std::optional<std::string> GtkProgramTest::read_page(std::string_view page, std::string_view expression) const
{
    return m_inspector.evaluate(page, expression, machine_scaled(5s));
}

std::optional<std::pair<int, int>> GtkProgramTest::point_of(std::string_view page, std::string_view element) const
{
    // Scrolls at once, without animation, so the box is measured where the element will stay. The
    // centre is relative to the page: left 100, width 51, top 40 and height 20 give "126 50".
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

std::optional<std::pair<int, int>> GtkProgramTest::wait_for_point(std::string_view page, std::string_view element) const
{
    std::optional<std::pair<int, int>> point;
    wait_until([&] { return (point = point_of(page, element)).has_value(); }, START_LIMIT);
    return point;
}

bool GtkProgramTest::click_until(XWindowInfo const& window, std::string_view page, std::string_view element,
    std::function<bool()> const& shown) const
{
    // The position is measured again on each try, as the page may have moved. `shown` is checked
    // even when the element is gone, because an earlier click may already have led away from it.
    // The element may be clicked more than once.
    return wait_until(
        [&] {
            if (auto point = point_of(page, element))
                click_at(s_session->display(), window.x + point->first, window.y + point->second);
            return wait_until(shown, machine_scaled(3s));
        },
        START_LIMIT);
}

bool GtkProgramTest::focus_field(XWindowInfo const& window, std::string_view page, std::string_view field) const
{
    Display* display = s_session->display();
    auto const focused = field_focused_script(field);
    // The window must have the X focus before the field's own focus is of use, since keys go to
    // the focused window. A field that already has the focus is not clicked.
    return wait_until(
        [&] {
            focus_window(display, window.id);
            if (!has_input_focus(display, window.id))
                return false;
            if (read_page(page, focused) == "true")
                return true;
            if (auto point = point_of(page, field))
                click_at(display, window.x + point->first, window.y + point->second);
            return wait_until([&] { return read_page(page, focused) == "true"; }, machine_scaled(3s));
        },
        START_LIMIT);
}

bool GtkProgramTest::leave_by_side_bar(XWindowInfo const& window, std::pair<int, int> link) const
{
    bool first = true;
    return wait_until(
        [&] {
            // The first click goes out without asking the page anything. Later ones need the page
            // still to be at the dashboard, so a move already under way is not clicked again.
            if (std::exchange(first, false) || read_page(OVERLAY_ASSET_PAGE, "location.pathname") == "/dashboard")
                click_at(s_session->display(), window.x + link.first, window.y + link.second);
            return wait_until(
                [&] { return read_page(KONEKTOR_PAGE, "location.pathname").has_value(); }, machine_scaled(3s));
        },
        START_LIMIT);
}

bool GtkProgramTest::type_in_follow_message(
    XWindowInfo const& window, std::string_view keys, std::string const& after) const
{
    Display* display = s_session->display();
    // `after` must end with `keys`. With "Hi Budi" and "Budi", 7 - 4 leaves "Hi ". A field holding
    // exactly that gets only `keys`; any other content, such as a half-typed earlier try, is
    // selected and replaced by all of `after`.
    auto const before = after.substr(0, after.size() - keys.size());
    auto const is_focused = field_focused_script(FOLLOW_MESSAGE);
    // The caret after the text before `keys`, or all of the field chosen to be typed over.
    auto const place_caret = "(() => { const field = " + std::string(FOLLOW_MESSAGE)
        + "; if (!field || document.activeElement !== field) return null; if (field.value === "
        + vanto::Json(before).dump()
        + ") { field.setSelectionRange(field.value.length, field.value.length); return 'end'; } field.select(); "
          "return 'all'; })()";
    auto const value = field_value_script(FOLLOW_MESSAGE);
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
            // No caret means that the field lost the focus since the check, so nothing is typed
            // and the next try starts over.
            auto caret = read_page(OVERLAY_ASSET_PAGE, place_caret);
            if (!caret)
                return false;
            type_text(display, caret == "end" ? keys : std::string_view(after));
            return wait_until([&] { return read_page(OVERLAY_ASSET_PAGE, value) == after; }, WINDOW_LIMIT);
        },
        START_LIMIT);
}

bool GtkProgramTest::type_until_stored(XWindowInfo const& window, std::uint16_t port, std::string const& text) const
{
    // Passing the text as both arguments makes the expected start empty, so whatever the field
    // held is replaced. Only when the field shows the text is the server asked whether it was
    // stored.
    return type_in_follow_message(window, text, text)
        && wait_until([&] { return stored_follow_text(port) == text; }, START_LIMIT);
}

std::optional<XWindowInfo> GtkProgramTest::start_until_splash(ChildProcess& program)
{
    // Starts with the plain environment, without the inspector's entry, so the page helpers are
    // not for a program started here.
    if (!program.start({ VANTO_BINARY }, m_environment, true)) {
        ADD_FAILURE() << "the program did not start";
        return std::nullopt;
    }
    std::optional<XWindowInfo> splash;
    if (!wait_until(
            [&] {
                splash = find_window(s_session->display(), SPLASH_TITLE, true);
                return splash.has_value();
            },
            START_LIMIT))
        ADD_FAILURE() << "no splash appeared";
    return splash;
}

std::optional<XWindowInfo> GtkProgramTest::open_dashboard(ChildProcess& program, std::optional<std::uint16_t>& port)
{
    // Works on a copy, so the inspector's entry doesn't stay in the environment for later starts
    // in the same test.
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
    // The splash must be gone as well, or it could still lie over the dashboard and take the
    // clicks.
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
    return main_window;
}

std::optional<XWindowInfo> GtkProgramTest::open_follow_editor(ChildProcess& program, std::optional<std::uint16_t>& port)
{
    auto main_window = open_dashboard(program, port);
    if (!main_window)
        return std::nullopt;
    // Each click is confirmed by what the page then reports, and the second needs the page opened
    // by the first. The port may be set even when this fails.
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

std::string GtkProgramTest::gdbus(std::string const& arguments)
{
    // The line goes through a shell, so callers must quote their arguments. Error output is joined
    // in, which means a failed call also comes back as text.
    return command_output("DBUS_SESSION_BUS_ADDRESS='" + s_session->bus_address() + "' gdbus call --session --dest "
        + APP_BUS_NAME + " " + arguments + " 2>&1");
}

std::optional<GtkProgramTest::TrayMenu> GtkProgramTest::tray_menu()
{
    TrayMenu menu;
    wait_until(
        [&] {
            // One part of the menu's path isn't known beforehand, so it is found by walking the
            // bus objects. The tries go on until the layout contains the Quit entry.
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
    // Takes the number in front of the entry's properties: "(7, {'label': <'Quit'>}" gives 7.
    // Stopping at the closing brace keeps an earlier entry's number from being matched. After a
    // timeout nothing matches and the result is empty.
    std::smatch quit_item;
    if (!std::regex_search(menu.layout, quit_item, std::regex(R"(\((\d+), \{[^}]*'label': <'Quit'>)")))
        return std::nullopt;
    menu.quit = quit_item[1];
    return menu;
}

void GtkProgramTest::click_tray_quit(TrayMenu const& menu)
{
    gdbus("--object-path " + menu.path + " --method com.canonical.dbusmenu.Event -- " + menu.quit + " clicked '<0>' 0");
}

std::vector<XWindowInfo> GtkProgramTest::quit_questions(XWindowInfo const& dashboard)
{
    std::vector<XWindowInfo> found;
    // A question has the same title as the dashboard, so the window id is what separates them.
    for (auto const& window : top_level_windows(s_session->display())) {
        if (window.viewable && window.title == MAIN_TITLE && window.id != dashboard.id)
            found.push_back(window);
    }
    return found;
}

bool GtkProgramTest::answer_yes(XWindowInfo const& question, XWindowInfo const& dashboard)
{
    Display* display = s_session->display();
    auto open = [&] {
        return std::ranges::any_of(
            quit_questions(dashboard), [&](auto const& window) { return window.id == question.id; });
    };
    return wait_until(
        [&] {
            // A question that has already gone counts as answered. Alt+Y is sent only while this
            // question has the focus, so that it can't land in another window.
            if (!open())
                return true;
            focus_window(display, question.id);
            if (has_input_focus(display, question.id))
                press_keys(display, { "Alt_L", "y" });
            return wait_until([&] { return !open(); }, machine_scaled(2s));
        },
        START_LIMIT);
}

bool GtkProgramTest::quit_from_tray(TrayMenu const& menu, XWindowInfo const& dashboard)
{
    click_tray_quit(menu);
    std::vector<XWindowInfo> questions;
    // The list is filled inside the wait, and its first entry is used only after the wait has
    // found it non-empty.
    return wait_until([&] { return !(questions = quit_questions(dashboard)).empty(); }, START_LIMIT)
        && answer_yes(questions.front(), dashboard);
}

}
