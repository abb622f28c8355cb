// The built program with its desktop shell on a private X server and session bus: splash,
// dashboard, hiding on close, a second launch, quitting through the tray's question, the
// dock window opened from the dashboard, and an automation rule driving a local OBS fake.
#include "e2e/webkit_probe.hpp"
#include "e2e/x_session.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/push_frames.hpp"
#include "support/raw_http.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <unistd.h>

namespace {

using namespace vanto::e2e;
using namespace std::chrono_literals;

// Limits for what a passing run sees long before; longer on a machine with few CPUs.
auto const START_LIMIT = machine_scaled(90s);
auto const WINDOW_LIMIT = machine_scaled(20s);

constexpr char const* MAIN_TITLE = "VANTO Vovodu Zozurez";
constexpr char const* SPLASH_TITLE = "VANTO";
constexpr char const* DOCK_TITLE = "VANTO Dock Control";
constexpr char const* APP_BUS_NAME = "com.vanto.stream-overlay";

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

    std::string gdbus(std::string const& arguments)
    {
        return command_output("DBUS_SESSION_BUS_ADDRESS='" + s_session->bus_address() + "' gdbus call --session --dest "
            + APP_BUS_NAME + " " + arguments + " 2>&1");
    }

    static inline XSession* s_session = nullptr;
    static inline std::filesystem::path s_probe_dir;
    static inline std::optional<std::string> s_webkit_failure;
    std::filesystem::path m_home;
    std::vector<std::string> m_environment;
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

    std::this_thread::sleep_for(2s);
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
    std::string layout;
    std::string menu_path;
    wait_until(
        [&] {
            auto tree = command_output("DBUS_SESSION_BUS_ADDRESS='" + s_session->bus_address()
                + "' gdbus introspect --session --recurse --only-properties --dest " + APP_BUS_NAME
                + " --object-path /org/ayatana/NotificationItem 2>&1");
            std::smatch match;
            if (!std::regex_search(tree, match, std::regex(R"(node (/org/ayatana/NotificationItem/\S+/Menu))")))
                return false;
            menu_path = match[1];
            layout = gdbus("--object-path " + menu_path + " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
            return layout.find("'Quit'") != std::string::npos;
        },
        WINDOW_LIMIT);
    std::smatch quit_item;
    ASSERT_TRUE(std::regex_search(layout, quit_item, std::regex(R"(\((\d+), \{[^}]*'label': <'Quit'>)")))
        << "no Quit item in the tray menu: " << layout;
    EXPECT_NE(layout.find("'Show VANTO'"), std::string::npos);

    // Quit, then Yes in the question.
    gdbus("--object-path " + menu_path + " --method com.canonical.dbusmenu.Event -- " + std::string(quit_item[1])
        + " clicked '<0>' 0");
    std::optional<XWindowInfo> question;
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto const& window : top_level_windows(display)) {
                if (window.viewable && window.title == MAIN_TITLE && window.id != main_window->id)
                    question = window;
            }
            return question.has_value();
        },
        WINDOW_LIMIT))
        << "the quit question did not appear";
    EXPECT_LT(question->width, main_window->width);
    EXPECT_FALSE(program.wait(200ms)) << "the program ended before the answer";
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-quit-question.png"));
    focus_window(display, question->id);
    std::this_thread::sleep_for(300ms);
    press_keys(display, { "Alt_L", "y" });
    EXPECT_EQ(program.wait(WINDOW_LIMIT), 0) << "Yes did not end the program with code 0";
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
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(save_screenshot(display, std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-dock.png"));
    ASSERT_TRUE(dock_ran) << "the framed dock never reached the server; its callers: " << clients;
    EXPECT_NE(clients.find("dock=dialog"), std::string::npos) << clients;

    // A refused frame leaves the window one flat colour; the dock draws tabs, counters, text
    // and gift pictures.
    auto dock_window = find_window(display, DOCK_TITLE, true);
    ASSERT_TRUE(dock_window);
    EXPECT_GT(distinct_colours(display, dock_window->id), 200U);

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

}
