// What the desktop program's dashboard reaches outside its window: the help link in the
// desktop's default browser, an automation rule driving a local OBS fake, the dashboard's own
// player on a sound server, a refused user name that stays alone across the side bar and is gone
// after a restart, an empty preview's note in the window as it first opens, and Otomasi's
// buttons and test result across a save.
#include "common/json.hpp"
#include "e2e/gtk_program.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/push_frames.hpp"
#include "support/raw_http.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace vanto::e2e;
using namespace std::chrono_literals;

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

// Konektor after a failed connect and then a refused name: the side bar loads Konektor anew, and
// it shows the refused name with its refusal alone; the failure before it does not come back
// once the program's status (which a refused name leaves as it was) has been read again.
TEST_F(GtkProgramTest, ARefusedNameStaysAloneAfterTheSideBar)
{
    auto environment = m_environment;
    environment.push_back(m_inspector.environment_entry());
    // A live service that answers nothing: the connect fails at once and never leaves the machine.
    environment.push_back("VANTO_LIVE_WEB_ORIGIN=http://127.0.0.1:9");
    ChildProcess program;
    ASSERT_TRUE(program.start({ VANTO_BINARY }, environment, true));
    ASSERT_TRUE(wait_until([&] { return viewable(MAIN_TITLE); }, START_LIMIT)) << "the dashboard never showed";
    auto main_window = find_window(s_session->display(), MAIN_TITLE, true);
    ASSERT_TRUE(main_window);

    // Types `name` as the page takes input, then presses "Hubungkan" once the page has enabled it.
    auto connect = [&](std::string const& name) {
        auto const type = R"js((() => { const field = document.querySelector('#username'); if (!field) return null;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, )js"
            + vanto::Json(name).dump() + R"js();
  field.dispatchEvent(new Event('input', { bubbles: true })); return field.value; })())js";
        auto const press = R"js((() => { const field = document.querySelector('#username');
  const button = document.querySelector('.connect-form button[type=submit]');
  if (!field || !button || button.disabled || field.value !== )js"
            + vanto::Json(name).dump() + R"js() return null; button.click(); return 'pressed'; })())js";
        return wait_until([&] { return read_page(KONEKTOR_PAGE, type) == name; }, START_LIMIT)
            && wait_until([&] { return read_page(KONEKTOR_PAGE, press) == "pressed"; }, START_LIMIT);
    };
    auto const banners = R"js(String(document.querySelectorAll('.banner.error').length))js";
    auto const refusal = R"js(document.querySelector('.connect-refusal')?.textContent ?? '')js";
    std::string const refused_text = "Username TikTok hanya boleh berisi huruf, angka, titik (.) dan garis bawah (_), "
                                     "paling banyak 64 karakter.";

    ASSERT_TRUE(connect("someone_live"));
    ASSERT_TRUE(wait_until([&] { return read_page(KONEKTOR_PAGE, banners) == "1"; }, START_LIMIT))
        << "the failed connect was never shown";
    ASSERT_TRUE(connect("bad name!!"));
    ASSERT_TRUE(wait_until([&] { return read_page(KONEKTOR_PAGE, refusal) == refused_text; }, START_LIMIT))
        << "the refusal was never shown";

    // The side bar stands where it is on every page: Konektor's link is where this page has it.
    auto const konektor = wait_for_point(KONEKTOR_PAGE, KONEKTOR_LINK);
    ASSERT_TRUE(konektor) << "no \"Konektor\" in the side bar";
    ASSERT_TRUE(click_until(*main_window, KONEKTOR_PAGE, OVERLAY_ASSET_LINK, [&] {
        return read_page(OVERLAY_ASSET_PAGE, "location.pathname").has_value();
    })) << "\"Overlay Asset\" did not open";
    ASSERT_TRUE(leave_by_side_bar(*main_window, *konektor)) << "\"Konektor\" did not open again";

    // Two status reads answered since the page came: the first one's drawing is done by then.
    auto const status_reads = R"js(String(performance.getEntriesByType('resource')
  .filter((entry) => new URL(entry.name).pathname === '/api/tiktok/status').length))js";
    ASSERT_TRUE(wait_until(
        [&] {
            auto reads = read_page(KONEKTOR_PAGE, status_reads);
            return reads && std::stoi(*reads) >= 2;
        },
        START_LIMIT))
        << "Konektor never read the status again";
    auto const shown = R"js(JSON.stringify([document.querySelector('#username')?.value ?? null,
  document.querySelector('.status-badge')?.textContent ?? null,
  document.querySelector('.connect-refusal')?.textContent ?? null,
  document.querySelectorAll('.banner.error').length]))js";
    // A read the busy page did not answer in time says nothing of what it shows: read again.
    std::optional<std::string> seen;
    ASSERT_TRUE(wait_until([&] { return (seen = read_page(KONEKTOR_PAGE, shown)).has_value(); }, START_LIMIT))
        << "Konektor could not be read";
    EXPECT_EQ(seen, vanto::Json::array({ "bad name!!", "Tidak terhubung", refused_text, 0 }).dump());
    EXPECT_TRUE(save_screenshot(s_session->display(),
        std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-konektor-refusal-after-side-bar.png"));
    program.terminate();

    // After a restart the refusal is gone with the pages that kept it: the field holds the name
    // the program took last, never the refused one without its refusal.
    ChildProcess restarted;
    ASSERT_TRUE(restarted.start({ VANTO_BINARY }, environment, true));
    ASSERT_TRUE(wait_until([&] { return viewable(MAIN_TITLE); }, START_LIMIT)) << "the dashboard never showed again";
    auto const field_and_refusal = R"js(JSON.stringify([document.querySelector('#username')?.value ?? null,
  document.querySelector('.connect-refusal')?.textContent ?? null]))js";
    auto const expected = vanto::Json::array({ "someone_live", nullptr }).dump();
    EXPECT_TRUE(
        wait_until([&] { return (seen = read_page(KONEKTOR_PAGE, field_and_refusal)) == expected; }, START_LIMIT))
        << "Konektor after the restart showed " << seen.value_or("nothing");
    EXPECT_TRUE(save_screenshot(
        s_session->display(), std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-konektor-after-restart.png"));
    restarted.terminate();
}

// Daftar Overlay in the window as it first opens: the preview of an overlay that events fill
// opens with its note on how to fill it inside the window, with no scroll by the streamer.
TEST_F(GtkProgramTest, AnEmptyPreviewsNoteShowsInTheWindow)
{
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_dashboard(program, port);
    ASSERT_TRUE(main_window);

    std::string_view const overlay_list = "vanto://localhost/overlays";
    auto const overlay_list_link = R"js(document.querySelector('.sidebar a[href="/overlays"]'))js";
    ASSERT_TRUE(click_until(*main_window, KONEKTOR_PAGE, overlay_list_link, [&] {
        return read_page(overlay_list, "String(document.querySelectorAll('.overlay-row').length >= 14)") == "true";
    })) << "Daftar Overlay did not open";
    auto const viewer_status
        = R"js(document.querySelector('.overlay-row[data-route="/overlay/viewer/status"] button.ghost'))js";
    ASSERT_TRUE(click_until(*main_window, overlay_list, viewer_status, [&] {
        return read_page(overlay_list, "String(document.querySelector('.preview-hint') !== null)") == "true";
    })) << "the preview of \"Status penonton\" did not open";
    // The note's top and bottom, and the part of the window that shows the page.
    auto const where = R"js((() => { const note = document.querySelector('.preview-hint').getBoundingClientRect();
  const shown = document.querySelector('.content').getBoundingClientRect();
  return JSON.stringify({ note: [Math.round(note.top), Math.round(note.bottom)],
    shown: [Math.round(shown.top), Math.round(Math.min(shown.bottom, window.innerHeight))], window: [innerWidth, innerHeight] }); })())js";
    std::optional<std::string> seen;
    auto const inside = [&] {
        seen = read_page(overlay_list, where);
        if (!seen)
            return false;
        auto const box = vanto::Json::parse(*seen, nullptr, false);
        return box.is_object() && box["note"][0] >= box["shown"][0] && box["note"][1] <= box["shown"][1];
    };
    EXPECT_TRUE(wait_until(inside, WINDOW_LIMIT)) << "the note and the window: " << seen.value_or("nothing read");
    EXPECT_TRUE(save_screenshot(
        s_session->display(), std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-overlay-list-preview-note.png"));
    program.terminate();
}

// Otomasi as a streamer sets OBS up: a connection test, then Simpan, which stores the typed
// password; the buttons stay where they were and the test's result stays under them.
TEST_F(GtkProgramTest, OtomasiKeepsItsButtonsAndTheTestResultAcrossASave)
{
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_dashboard(program, port);
    ASSERT_TRUE(main_window);

    std::string const otomasi = R"js([...document.querySelectorAll('.asset-list button')]
  .find((item) => item.textContent.trim() === 'Otomasi'))js";
    ASSERT_TRUE(click_until(*main_window, KONEKTOR_PAGE, OVERLAY_ASSET_LINK, [&] {
        return read_page(OVERLAY_ASSET_PAGE, "String(" + otomasi + " !== undefined)") == "true";
    })) << "Overlay Asset did not open";
    ASSERT_TRUE(click_until(*main_window, OVERLAY_ASSET_PAGE, otomasi, [&] {
        return read_page(OVERLAY_ASSET_PAGE, "String(document.querySelector('.obs-settings') !== null)") == "true";
    })) << "Otomasi did not open";
    // Fills a field of the OBS settings as the page takes input.
    auto fill = [&](std::string const& name, std::string const& value) {
        auto const script = R"js((() => { const field = document.querySelector('.obs-settings input[name=)js" + name
            + R"js(]'); if (!field) return null;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, )js"
            + vanto::Json(value).dump() + R"js();
  field.dispatchEvent(new Event('input', { bubbles: true })); return field.value; })())js";
        return wait_until([&] { return read_page(OVERLAY_ASSET_PAGE, script) == value; }, START_LIMIT);
    };
    // Nothing listens there: the test fails at once.
    ASSERT_TRUE(fill("obs-address", "ws://127.0.0.1:9"));
    ASSERT_TRUE(fill("obs-password", "desk-pw-77"));
    auto const button = [](std::string const& label) {
        return "[...document.querySelectorAll('.obs-settings button')].find((button) => button.textContent.trim() === '"
            + label + "')";
    };
    ASSERT_TRUE(click_until(*main_window, OVERLAY_ASSET_PAGE, button("Tes koneksi"), [&] {
        return read_page(OVERLAY_ASSET_PAGE, "String(document.querySelector('.obs-test-result.obs-failed') !== null)")
            == "true";
    })) << "the connection test never answered";

    // Where the two buttons stand and what the test line says; read after the scroll that a click
    // on "Simpan" makes, which the click makes again in the same place.
    auto const layout = R"js((() => { const place = (node) => { const box = node.getBoundingClientRect();
  return [Math.round(box.left), Math.round(box.top)]; };
  return JSON.stringify([)js"
        + button("Simpan") + ", " + button("Tes koneksi")
        + R"js(].map(place).concat([document.querySelector('.obs-test-line').textContent])); })())js";
    ASSERT_TRUE(wait_for_point(OVERLAY_ASSET_PAGE, button("Simpan")));
    std::optional<std::string> before;
    ASSERT_TRUE(wait_until([&] { return (before = read_page(OVERLAY_ASSET_PAGE, layout)).has_value(); }, START_LIMIT));
    ASSERT_TRUE(click_until(*main_window, OVERLAY_ASSET_PAGE, button("Simpan"), [&] {
        return read_page(
                   OVERLAY_ASSET_PAGE, "String(document.querySelector('.obs-password-state:not(.unseen)') !== null)")
            == "true";
    })) << "the password was never saved";
    std::optional<std::string> after;
    ASSERT_TRUE(wait_until([&] { return (after = read_page(OVERLAY_ASSET_PAGE, layout)).has_value(); }, START_LIMIT));
    EXPECT_EQ(after, before) << "the buttons and the test line after Simpan";
    EXPECT_TRUE(save_screenshot(
        s_session->display(), std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-otomasi-after-save.png"));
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

// The first click into a field of the follow editor moves nothing: the box of its sound and
// picture keeps its size and Simpan its place, so that a click aimed at Simpan lands on it.
TEST_F(GtkProgramTest, AFieldTakingTheFocusMovesNothingInTheFollowEditor)
{
    ChildProcess program;
    std::optional<std::uint16_t> port;
    auto main_window = open_follow_editor(program, port);
    ASSERT_TRUE(main_window);
    auto const layout
        = R"js((() => { const box = (node) => { if (!node) return null; const r = node.getBoundingClientRect();
  return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; };
  const save = [...document.querySelectorAll('.editor-form > .row > button')].find((button) => button.textContent.trim() === 'Simpan');
  return JSON.stringify([box(document.querySelector('.alert-media')), box(save)]); })())js";
    std::optional<std::string> before;
    ASSERT_TRUE(wait_until([&] { return (before = read_page(OVERLAY_ASSET_PAGE, layout)).has_value(); }, START_LIMIT));
    ASSERT_EQ(before->find("null"), std::string::npos) << "no alert media box or Simpan: " << *before;
    ASSERT_TRUE(focus_field(*main_window, OVERLAY_ASSET_PAGE, FOLLOW_MESSAGE)) << "\"Teks pesan\" never took the focus";
    std::optional<std::string> after;
    ASSERT_TRUE(wait_until([&] { return (after = read_page(OVERLAY_ASSET_PAGE, layout)).has_value(); }, START_LIMIT));
    EXPECT_EQ(after, before) << "the alert media box and Simpan, [left, top, width, height], after the first click";
    EXPECT_TRUE(save_screenshot(
        s_session->display(), std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-follow-editor-focused.png"));
    program.terminate();
}

}
