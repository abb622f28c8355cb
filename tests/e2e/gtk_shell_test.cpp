// The GTK backend of the shell on a private X server: real windows and web views showing
// fixture pages from the asset scheme, driven from a second thread while the test's main
// thread runs the event loop.
#include "e2e/webkit_probe.hpp"
#include "e2e/x_session.hpp"
#include "overlay_server/asset_pieces.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "shell/commands.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace vanto;
using namespace vanto::e2e;
using namespace std::chrono_literals;

// Limits for what a passing run sees long before: a page's report, a window mapped or gone.
// Generous and longer on a machine with few CPUs, since a busy machine (the rest of the
// suite beside these tests) only makes a passing test slower.
auto const PAGE_TIME_LIMIT = machine_scaled(60s);
auto const WINDOW_TIME_LIMIT = machine_scaled(20s);

// Every payload that a careless bridge would break: quotes, a closing script tag, the line
// separators that end a JavaScript string, a backslash and a character outside the BMP.
Json const AWKWARD_PAYLOAD = {
    { "message", "halo \"dunia\" '</script><script>alert(1)</script>' \u2028\u2029 \\ \xF0\x9F\x98\x80" },
    { "nested", { { "count", 3 }, { "list", { 1, "dua", nullptr, true } } } },
};

std::map<std::string, std::string> const FIXTURE_PAGES = {
    { "index.html", R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>fixture</title><link rel="stylesheet" href="style.css"></head>
<body><h1>VANTO fixture page</h1><p>Served from the asset scheme.</p><script src="app.js"></script></body></html>
)html" },
    // The same page that also plays a sound. Only the test of sound without a click opens it:
    // GStreamer 1.22 can deadlock a web process's main thread when it starts a sound while
    // typefinding it (a decodebin lock taken in both orders), seen here about once in ten
    // loads with three tests at once beside busy cores, and a page that needs no sound should
    // not carry that.
    { "sound.html", R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>fixture</title><link rel="stylesheet" href="style.css"></head>
<body><h1>VANTO fixture page</h1><p>Served from the asset scheme.</p><script>window.fixtureSound = true;</script>
<script src="app.js"></script></body></html>
)html" },
    { "style.css", "body { background: #1b3d8f; color: #fff; font: 28px sans-serif; margin: 40px; }\n" },
    { "app.js", R"js((async () => {
  const report = (what, value) => window.vanto.invoke('report', { what, value });
  try {
    await report('echo', await window.vanto.invoke('echo', { text: 'halo "dunia" </script> \u2028 \u{1F600}' }));
  } catch (error) {
    await report('echo-error', String(error));
  }
  try {
    await window.vanto.invoke('forbidden', {});
    await report('forbidden', 'admitted');
  } catch (error) {
    await report('forbidden', String(error));
  }
  try {
    await window.vanto.invoke('throws', {});
    await report('throws', 'answered');
  } catch (error) {
    await report('throws', String(error));
  }
  await report('throwing-asset', await fetch('throwing.png').then(() => 'found', () => 'failed'));
  const css = await fetch('style.css');
  await report('css-type', css.headers.get('content-type'));
  await report('css-applied', getComputedStyle(document.body).backgroundColor);
  await report('missing', await fetch('missing.png').then(() => 'found', () => 'failed'));
  if (window.fixtureSound) {
    // A short silent WAV: alert sounds must play without a click first.
    const wav = new Uint8Array(44 + 800);
    const view = new DataView(wav.buffer);
    [0x52494646, 0, 0x57415645, 0x666d7420].forEach((word, index) => view.setUint32(index * 4, word));
    view.setUint32(4, 36 + 800, true);
    view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true);
    view.setUint32(24, 8000, true); view.setUint32(28, 8000, true); view.setUint16(32, 1, true); view.setUint16(34, 8, true);
    view.setUint32(36, 0x64617461); view.setUint32(40, 800, true);
    const audio = new Audio(URL.createObjectURL(new Blob([wav], { type: 'audio/wav' })));
    // A refused play leaves the element paused at once; an admitted one is not paused any more
    // while the media framework starts the sound, which on a busy machine may take long, or with
    // GStreamer 1.22 never end (a dozen of these pages loaded at once left half of them waiting).
    audio.play().catch(() => {});
    await report('autoplay', audio.paused ? 'refused' : 'admitted');
  }
  await window.vanto.on('vanto:test', (payload) => report('event', payload));
  await report('listening', true);
})();
)js" },
    { "framed.html", R"html(<!doctype html>
<html><head><meta charset="utf-8"></head><body><iframe id="frame"></iframe><script>
const inner = '<script>' +
  "parent.postMessage({ __vantoBridge: 'request', id: 1, name: 'from_iframe', args: {} }, '*');" +
  "if (window.vanto) window.vanto.invoke('from_iframe', {});" +
  "const h = window.webkit && window.webkit.messageHandlers;" +
  "if (h && h.vanto) h.vanto.postMessage(JSON.stringify({ name: 'from_iframe', args: {} }));" +
  '<' + '/script>';
const frame = document.getElementById('frame');
frame.addEventListener('load', () => setTimeout(() => window.vanto.invoke('report', { what: 'framed-done', value: true }), 500));
frame.src = 'data:text/html,' + encodeURIComponent(inner);
</script></body></html>
)html" },
    // Asks its questions one after another, each answered through the keyboard by the test: a
    // confirm in English, the same after the page switched to Indonesian, then a prompt.
    { "dialogs.html", R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>dialogs</title></head><body><p>questions</p><script>
(async () => {
  const report = (what, value) => window.vanto.invoke('report', { what, value });
  await report('dialogs-ready', true);
  await report('confirm-en', confirm('Clear all song requests?'));
  document.documentElement.lang = 'id';
  await new Promise((resolve) => setTimeout(resolve, 0));
  await report('confirm-id', confirm('Bersihkan semua song request?'));
  await report('prompt', prompt('Nama?', 'bawaan'));
  alert('Selesai');
  await report('alert-closed', true);
})();
</script></body></html>
)html" },
    // Sends a file of the asked size, its bytes a fixed pattern, as the dashboard does: read a piece at a time from the
    // file and sent as base64, one call per piece. Also says what the scheme answers for an address of the local
    // server.
    { "upload.html", R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>upload</title></head><body><p>upload</p><script>
const report = (what, value) => window.vanto.invoke('report', { what, value });
const PERIOD = 3000009;
const PIECE = 1024 * 1024;
const file_of = (size) => {
  const period = new Uint8Array(PERIOD);
  for (let i = 0; i < PERIOD; ++i) period[i] = (i * 7 + (i >> 16)) & 255;
  const parts = [];
  for (let left = size; left > 0; left -= PERIOD) parts.push(left >= PERIOD ? period : period.subarray(0, left));
  return new Blob(parts);
};
const base64_of = (blob) => new Promise((resolve, reject) => {
  const reader = new FileReader();
  reader.onload = () => resolve(String(reader.result).split(',')[1]);
  reader.onerror = () => reject(reader.error);
  reader.readAsDataURL(blob);
});
window.send_file = async (size) => {
  const file = file_of(size);
  const send = async () => {
    const uploadId = await window.vanto.invoke('begin_asset_upload', { sessionId: 'ses_1', itemId: 'follow-alert', kind: 'sound', filename: 'Besar.mp3', size });
    let stored = null;
    for (let offset = 0; offset < size; offset += PIECE) {
      const bytesBase64 = await base64_of(file.slice(offset, offset + PIECE));
      stored = await window.vanto.invoke('send_asset_piece', { uploadId, offset, bytesBase64 });
    }
    return stored.source_path;
  };
  await report('upload-' + size, await send().catch((error) => 'refused: ' + String(error)));
};
fetch('/api/youtube/audio/lagu.mp3').then((reply) => 'status ' + reply.status, () => 'failed').then((answer) => report('server-route', answer));
report('upload-ready', true);
</script></body></html>
)html" },
    // Keeps what was typed in session storage and says, on each load, what it found there and
    // whether the shell told it that it came back from an ended web process.
    // The web process hands a storage write to the network process on a connection of its own,
    // apart from the bridge's, so a kill right after the bridge's report can take the write with it
    // (seen once in CI under load). The databases are asked for on that connection after the
    // write, and their answer comes back only once the network process has the write.
    { "recover.html", R"html(<!doctype html>
<html lang="id"><head><meta charset="utf-8"><title>recover</title></head><body><input id="name"><script>
const report = (what, value) => window.vanto.invoke('report', { what, value });
window.keep = (text) => {
  sessionStorage.setItem('draft', text);
  return indexedDB.databases().then(() => report('kept', text), (error) => report('kept', 'not confirmed: ' + String(error)));
};
const recovered = () => {
  const notice = document.getElementById('vanto-recovered-notice');
  report('recovered', { draft: sessionStorage.getItem('draft'), notice: notice ? notice.textContent : null });
};
if (window.__vantoRecovered) recovered();
else window.addEventListener('vanto-page-recovered', recovered);
report('loaded', sessionStorage.getItem('draft'));
</script></body></html>
)html" },
};

std::optional<AssetResponse> fixture_asset(std::string_view path)
{
    while (path.starts_with('/'))
        path.remove_prefix(1);
    if (path == "throwing.png")
        throw std::runtime_error("gsk_secret in the text");
    // The program's own resolution answers a path it does not know with the index page.
    if (path.starts_with("api/"))
        path = "index.html";
    auto found = FIXTURE_PAGES.find(std::string(path));
    if (found == FIXTURE_PAGES.end())
        return std::nullopt;
    return AssetResponse { std::vector<std::uint8_t>(found->second.begin(), found->second.end()),
        mime_type_for_path(path) };
}

// What the fixture pages told native code, by the name they gave it.
class Reports {
public:
    void add(std::string const& what, Json value, CommandCall const& call)
    {
        std::lock_guard lock(m_mutex);
        // Each report under its own name and under the calling window's label too.
        m_values[call.window_label + "/" + what] = value;
        m_calls[call.window_label + "/" + what] = call;
        m_values[what] = std::move(value);
        m_calls[what] = call;
        ++m_times_reported[what];
        m_order.push_back(call.window_label + "/" + what);
        m_changed.notify_all();
    }
    std::size_t times_reported(std::string const& what)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_times_reported.find(what);
        return found == m_times_reported.end() ? 0 : found->second;
    }
    void note_command(std::string const& name)
    {
        std::lock_guard lock(m_mutex);
        m_commands.push_back(name);
    }
    std::size_t count(std::string const& name)
    {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::ranges::count(m_commands, name));
    }
    // The report once it came; a failure of the test that names what the pages reported
    // until then and the commands they called otherwise.
    std::optional<Json> wait_for(std::string const& what, std::chrono::milliseconds limit = PAGE_TIME_LIMIT)
    {
        auto value = poll_for(what, limit);
        if (!value)
            ADD_FAILURE() << "no report \"" << what << "\" within " << limit.count() << " ms; " << seen();
        return value;
    }
    // The same without a failure: for a caller that asks again.
    std::optional<Json> poll_for(std::string const& what, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return m_values.contains(what); }))
            return std::nullopt;
        return m_values[what];
    }
    std::string seen()
    {
        std::lock_guard lock(m_mutex);
        std::string text = "reported so far:";
        for (auto const& name : m_order)
            text += " " + name;
        text += m_order.empty() ? " nothing" : "";
        text += "; commands called:";
        for (auto const& name : m_commands)
            text += " " + name;
        return text + (m_commands.empty() ? " none" : "");
    }
    CommandCall call_of(std::string const& what)
    {
        std::lock_guard lock(m_mutex);
        return m_calls[what];
    }
    std::vector<std::string> commands()
    {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Json> m_values;
    std::map<std::string, CommandCall> m_calls;
    std::map<std::string, std::size_t> m_times_reported;
    std::vector<std::string> m_order;
    std::vector<std::string> m_commands;
};

WindowSettings page_window(std::string label, std::string page, bool visible)
{
    WindowSettings settings;
    settings.label = std::move(label);
    settings.page = WindowPage::app(std::move(page));
    settings.title = "fixture " + settings.label;
    settings.width = 640;
    settings.height = 480;
    settings.visible = visible;
    return settings;
}

class GtkShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        init_x_threads();
        s_session = new XSession;
        if (!s_session->started())
            return;
        for (auto const& entry : s_session->environment()) {
            auto equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        // No desktop handlers: an address the shell hands to the system opens nothing here.
        s_desktop_dirs = make_temp_dir("vanto-gtk-xdg-");
        for (char const* name : { "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS" })
            setenv(name, s_desktop_dirs.c_str(), 1);
        if (std::filesystem::exists("/usr/share/glib-2.0/schemas"))
            setenv("GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas", 1);
        unsetenv("WAYLAND_DISPLAY");
        s_webkit_failure = webkit_probe_failure(s_desktop_dirs / "probe");
    }

    static void TearDownTestSuite()
    {
        delete s_session;
        s_session = nullptr;
        std::error_code error;
        if (!s_desktop_dirs.empty())
            std::filesystem::remove_all(s_desktop_dirs, error);
    }

    void SetUp() override
    {
        VANTO_REQUIRE_DESKTOP(*s_session, NeedsBus::No, s_webkit_failure);
        m_web_data = make_temp_dir("vanto-gtk-test-");
        auto made = make_gtk_shell({ "VANTO test", "0.0.1", "com.vanto.gtk-test" }, { m_web_data });
        if (!made)
            FAIL() << "GTK did not start: " << made.error().text();
        m_shell = std::move(*made);
        m_shell->set_asset_resolver(fixture_asset);
        m_shell->set_log([this](std::string const& line) {
            std::lock_guard lock(m_log_mutex);
            m_log.push_back(line);
        });
        m_shell->set_access_check([](CommandCall const& call) { return call.command != "forbidden"; });
        m_shell->set_command_handler([this](CommandCall const& call, CommandResponder const& responder) {
            m_reports.note_command(call.command);
            if (call.command == "echo") {
                responder.resolve(call.arguments);
                return CommandHandled::Yes;
            }
            if (call.command == "throws")
                throw std::runtime_error("gsk_secret in the text");

            if (call.command == "report") {
                // Answer from another thread, as the application's command bodies do.
                std::thread([this, call, responder] {
                    m_reports.add(call.arguments.value("what", ""), call.arguments.value("value", Json()), call);
                    responder.resolve(nullptr);
                }).detach();
                return CommandHandled::Yes;
            }
            return CommandHandled::No;
        });
    }

    void TearDown() override
    {
        m_shell.reset();
        std::error_code error;
        if (!m_web_data.empty())
            std::filesystem::remove_all(m_web_data, error);
    }

    // Runs `steps` on a second thread while this thread runs the event loop.
    void drive(std::function<void()> const& steps)
    {
        std::thread driver([&] {
            steps();
            m_shell->exit(0);
        });
        EXPECT_EQ(m_shell->run(), 0);
        driver.join();
    }

    Display* display() const { return s_session->display(); }

    std::vector<std::string> log_lines() const
    {
        std::lock_guard lock(m_log_mutex);
        return m_log;
    }

    static inline XSession* s_session = nullptr;
    static inline std::filesystem::path s_desktop_dirs;
    static inline std::optional<std::string> s_webkit_failure;
    std::filesystem::path m_web_data;
    std::unique_ptr<Shell> m_shell;
    Reports m_reports;
    mutable std::mutex m_log_mutex;
    std::vector<std::string> m_log;
};

TEST_F(GtkShellTest, WindowsFollowTheirRecordsAndOperations)
{
    drive([&] {
        WindowSettings main = page_window("main", "index.html", false);
        main.width = 1000;
        main.height = 800;
        main.min_width = 1000;
        main.min_height = 800;
        main.centered = true;
        ASSERT_TRUE(m_shell->create_window(main));

        WindowSettings splash = page_window("splashscreen", "index.html", true);
        splash.width = 420;
        splash.height = 260;
        splash.resizable = false;
        splash.decorations = false;
        splash.always_on_top = true;
        splash.centered = true;
        ASSERT_TRUE(m_shell->create_window(splash));
        EXPECT_FALSE(m_shell->create_window(splash)) << "labels are unique";

        EXPECT_TRUE(m_shell->has_window("main"));
        EXPECT_EQ(m_shell->is_window_visible("main").value_or(true), false);
        EXPECT_EQ(m_shell->is_window_visible("splashscreen").value_or(false), true);
        EXPECT_FALSE(m_shell->is_window_visible("nowhere"));

        ASSERT_TRUE(wait_until(
            [&] { return find_window(display(), "fixture splashscreen", true).has_value(); }, WINDOW_TIME_LIMIT));
        auto splash_window = find_window(display(), "fixture splashscreen", true);
        EXPECT_EQ(splash_window->width, 420);
        EXPECT_EQ(splash_window->height, 260);
        EXPECT_EQ(splash_window->x, (1280 - 420) / 2);
        EXPECT_FALSE(find_window(display(), "fixture main", true)) << "created hidden";

        ASSERT_TRUE(m_shell->show_window("main"));
        ASSERT_TRUE(m_shell->unminimize_window("main"));
        ASSERT_TRUE(m_shell->focus_window("main"));
        ASSERT_TRUE(
            wait_until([&] { return find_window(display(), "fixture main", true).has_value(); }, WINDOW_TIME_LIMIT));
        auto main_window = find_window(display(), "fixture main", true);
        EXPECT_GE(main_window->width, 1000);
        EXPECT_GE(main_window->height, 800);
        EXPECT_EQ(main_window->x, (1280 - main_window->width) / 2);
        EXPECT_EQ(m_shell->is_window_visible("main").value_or(false), true);

        ASSERT_TRUE(m_reports.wait_for("main/listening"));
        EXPECT_EQ(m_shell->current_url("main").value_or(""), "vanto://localhost/index.html");
        ASSERT_TRUE(m_shell->eval_script("main", "window.vanto.invoke('report', { what: 'eval', value: 42 });"));
        EXPECT_EQ(m_reports.wait_for("eval"), Json(42));

        ASSERT_TRUE(m_shell->hide_window("main"));
        EXPECT_EQ(m_shell->is_window_visible("main").value_or(true), false);
        EXPECT_TRUE(wait_until([&] { return !find_window(display(), "fixture main", true); }, WINDOW_TIME_LIMIT));

        ASSERT_TRUE(m_shell->close_window("splashscreen"));
        EXPECT_FALSE(m_shell->has_window("splashscreen"));
        EXPECT_FALSE(m_shell->close_window("splashscreen"));
        EXPECT_FALSE(m_shell->show_window("splashscreen"));
        EXPECT_FALSE(m_shell->eval_script("splashscreen", "1"));
        EXPECT_FALSE(m_shell->navigate("main", "not an address"));
    });
}

TEST_F(GtkShellTest, PageCallsRoundTripThroughTheBridge)
{
    drive([&] {
        ASSERT_TRUE(m_shell->create_window(page_window("main", "sound.html", true)));

        auto echoed = m_reports.wait_for("echo");
        ASSERT_TRUE(echoed) << "the page's first call never came back";
        EXPECT_EQ(*echoed, Json({ { "text", "halo \"dunia\" </script> \u2028 \xF0\x9F\x98\x80" } }));
        auto call = m_reports.call_of("echo");
        EXPECT_EQ(call.window_label, "main");
        EXPECT_EQ(call.origin, (PageOrigin { PageOrigin::Kind::Local, "vanto://localhost/sound.html" }));

        EXPECT_EQ(m_reports.wait_for("forbidden"), Json("Command forbidden not allowed by ACL"));
        // What went wrong inside reaches the log by its type, never the page by its text.
        EXPECT_EQ(m_reports.wait_for("throws"), Json(COMMAND_THREW_TEXT));
        EXPECT_EQ(m_reports.wait_for("throwing-asset"), Json("failed"));
        auto lines = log_lines();
        EXPECT_NE(std::ranges::find(lines, "command throws failed: std::runtime_error thrown"), lines.end());
        EXPECT_NE(std::ranges::find(lines, "asset /throwing.png not served: std::runtime_error thrown"), lines.end());
        for (auto const& line : lines)
            EXPECT_EQ(line.find("gsk_secret"), std::string::npos) << line;
        EXPECT_EQ(m_reports.wait_for("css-type"), Json("text/css; charset=utf-8"));
        EXPECT_EQ(m_reports.wait_for("css-applied"), Json("rgb(27, 61, 143)"));
        EXPECT_EQ(m_reports.wait_for("missing"), Json("failed"));
        EXPECT_EQ(m_reports.wait_for("autoplay"), Json("admitted")) << "sound without a click first was refused";

        ASSERT_TRUE(
            wait_until([&] { return find_window(display(), "fixture main", true).has_value(); }, WINDOW_TIME_LIMIT));
        // The picture once the page has painted: its blue and its antialiased text, not one flat colour.
        auto shown = find_window(display(), "fixture main", true);
        wait_until([&] { return distinct_colours(display(), shown->id) > 20U; }, WINDOW_TIME_LIMIT);
        EXPECT_TRUE(
            save_screenshot(display(), std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / "gtk-shell-fixture.png"));
    });
}

TEST_F(GtkShellTest, FramedPageCannotReachTheBridge)
{
    drive([&] {
        ASSERT_TRUE(m_shell->create_window(page_window("dock-control", "framed.html", true)));
        ASSERT_TRUE(m_reports.wait_for("framed-done"));
        auto commands = m_reports.commands();
        EXPECT_EQ(std::ranges::count(commands, "from_iframe"), 0);
        EXPECT_EQ(m_reports.call_of("framed-done").window_label, "dock-control");
    });
}

TEST_F(GtkShellTest, EventsReachListenersWithTheirPayloadIntact)
{
    drive([&] {
        ASSERT_TRUE(m_shell->create_window(page_window("main", "index.html", false)));
        ASSERT_TRUE(m_reports.wait_for("listening")) << "pages run in hidden windows too";
        EXPECT_FALSE(m_shell->emit_event("bad name!", Json::object()));
        ASSERT_TRUE(m_shell->emit_event("vanto:other", Json("not listened to")));
        ASSERT_TRUE(m_shell->emit_event("vanto:test", AWKWARD_PAYLOAD));
        EXPECT_EQ(m_reports.wait_for("event"), AWKWARD_PAYLOAD);

        // A reload brings a new document whose listeners start afresh.
        ASSERT_TRUE(m_shell->navigate("main", "vanto://localhost/index.html"));
        ASSERT_TRUE(wait_until([&] { return m_reports.count("echo") == 2; }, PAGE_TIME_LIMIT)) << m_reports.seen();
        // Two more waits, so that a failure tells a page that never came to listen from a
        // listener that was lost.
        ASSERT_TRUE(wait_until([&] { return m_reports.times_reported("listening") == 2; }, PAGE_TIME_LIMIT))
            << "the reloaded page never came to listen; " << m_reports.seen();
        EXPECT_TRUE(wait_until(
            [&] {
                (void)m_shell->emit_event("vanto:test", Json("second"));
                return m_reports.poll_for("event", 200ms) == Json("second");
            },
            PAGE_TIME_LIMIT))
            << "the reloaded page listens but its listener gets no event; " << m_reports.seen();
    });
}

TEST_F(GtkShellTest, CloseRequestsAskTheHandler)
{
    std::vector<std::string> asked;
    std::mutex asked_mutex;
    m_shell->set_close_request_handler([&](std::string const& label) {
        {
            std::lock_guard lock(asked_mutex);
            asked.push_back(label);
        }
        if (label == "splashscreen")
            return CloseDecision::Allow;
        (void)m_shell->hide_window(label);
        return CloseDecision::Prevent;
    });
    drive([&] {
        ASSERT_TRUE(m_shell->create_window(page_window("main", "index.html", true)));
        ASSERT_TRUE(m_shell->create_window(page_window("splashscreen", "index.html", true)));
        ASSERT_TRUE(
            wait_until([&] { return find_window(display(), "fixture main", true).has_value(); }, WINDOW_TIME_LIMIT));
        ASSERT_TRUE(wait_until(
            [&] { return find_window(display(), "fixture splashscreen", true).has_value(); }, WINDOW_TIME_LIMIT));

        send_close_request(display(), find_window(display(), "fixture main")->id);
        EXPECT_TRUE(wait_until([&] { return !find_window(display(), "fixture main", true); }, WINDOW_TIME_LIMIT));
        EXPECT_TRUE(m_shell->has_window("main"));
        EXPECT_EQ(m_shell->is_window_visible("main").value_or(true), false);

        send_close_request(display(), find_window(display(), "fixture splashscreen")->id);
        EXPECT_TRUE(wait_until([&] { return !m_shell->has_window("splashscreen"); }, WINDOW_TIME_LIMIT));

        ASSERT_TRUE(m_shell->show_window("main"));
        EXPECT_TRUE(
            wait_until([&] { return find_window(display(), "fixture main", true).has_value(); }, WINDOW_TIME_LIMIT));
    });
    std::lock_guard lock(asked_mutex);
    EXPECT_EQ(asked, (std::vector<std::string> { "main", "splashscreen" }));
}

// A page of another site: one plain HTTP answer on a loopback port.
class ForeignSite {
public:
    ForeignSite()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_socket, 8);
        socklen_t length = sizeof address;
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (true) {
                int client = ::accept(m_socket, nullptr, nullptr);
                if (client < 0)
                    return;
                m_requests.fetch_add(1);
                char buffer[4096];
                (void)::recv(client, buffer, sizeof buffer, 0);
                std::string page = "<!doctype html><title>foreign</title><p>elsewhere</p>";
                auto reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: "
                    + std::to_string(page.size()) + "\r\n\r\n" + page;
                (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    ~ForeignSite()
    {
        ::shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/elsewhere"; }
    int requests() const { return m_requests.load(); }

private:
    int m_socket = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_requests { 0 };
    std::thread m_thread;
};

TEST_F(GtkShellTest, TopLevelFrameStaysOnTheApplicationsPages)
{
    ForeignSite site;
    drive([&] {
        ASSERT_TRUE(m_shell->create_window(page_window("main", "index.html", true)));
        ASSERT_TRUE(m_reports.wait_for("main/listening"));
        ASSERT_TRUE(m_shell->eval_script("main", "window.location.href = '" + site.url() + "';"));
        ASSERT_TRUE(wait_until([&] { return site.requests() > 0; }, PAGE_TIME_LIMIT))
            << "the foreign page was never asked for; " << m_reports.seen();
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(m_shell->current_url("main").value_or(""), "vanto://localhost/index.html");
        ASSERT_TRUE(m_shell->eval_script(
            "main", "window.vanto.invoke('report', { what: 'still-here', value: document.title });"));
        EXPECT_EQ(m_reports.wait_for("still-here"), Json("fixture"));
    });
}

TEST_F(GtkShellTest, CallsAfterTheLoopEndedFailInsteadOfWaiting)
{
    drive([&] { ASSERT_TRUE(m_shell->create_window(page_window("main", "index.html", false))); });
    std::thread late([&] {
        EXPECT_FALSE(m_shell->show_window("main"));
        EXPECT_FALSE(m_shell->is_window_visible("main"));
    });
    late.join();
}

// A call of the page ends once the promise it gave back settled (after what the page did for
// it), or at its limit when the page never answers; `done` runs once either way, and at once
// for a window that does not exist.
TEST_F(GtkShellTest, ACallOfThePageEndsWithItsAnswerOrAtItsLimit)
{
    drive([&] {
        ASSERT_TRUE(m_shell->create_window(page_window("main", "index.html", false)));
        ASSERT_TRUE(m_reports.wait_for("main/listening"));
        std::atomic<int> answered { 0 };
        std::promise<bool> first;
        m_shell->call_page("main", "return window.vanto.invoke('report', { what: 'flushed', value: 1 });", 200ms, [&] {
            if (answered.fetch_add(1) == 0)
                first.set_value(m_reports.times_reported("flushed") == 1);
        });
        // The report that the page's promise waited for was taken before `done` ran.
        auto ended = first.get_future();
        ASSERT_EQ(ended.wait_for(PAGE_TIME_LIMIT), std::future_status::ready);
        EXPECT_TRUE(ended.get());
        EXPECT_EQ(m_reports.wait_for("flushed"), Json(1));

        std::promise<void> hung;
        m_shell->call_page("main", "return new Promise(() => {});", 300ms, [&] { hung.set_value(); });
        EXPECT_EQ(hung.get_future().wait_for(PAGE_TIME_LIMIT), std::future_status::ready);
        // Well past the first call's limit: its `done` ran that once.
        EXPECT_EQ(answered.load(), 1);

        std::promise<void> missing;
        m_shell->call_page("nowhere", "return 1;", 10s, [&] { missing.set_value(); });
        EXPECT_EQ(missing.get_future().wait_for(WINDOW_TIME_LIMIT), std::future_status::ready);
    });
}

// The dialogs of the shell that a test answers: the top-level windows of a title that are
// shown, newest last.
std::vector<XWindowInfo> shown_windows_titled(Display* display, std::string const& title)
{
    std::vector<XWindowInfo> found;
    for (auto const& window : top_level_windows(display)) {
        if (window.viewable && window.title == title)
            found.push_back(window);
    }
    return found;
}

bool is_shown(Display* display, XWindowId id)
{
    return std::ranges::any_of(
        top_level_windows(display), [&](XWindowInfo const& window) { return window.id == id && window.viewable; });
}

// Ends the web processes that this test program started (through the sandbox's launcher or
// not), as a crash would: the descendants of this process named like WebKit's web process.
int kill_web_processes()
{
    int killed = 0;
    for (auto pid : web_processes_of(::getpid()))
        killed += ::kill(pid, SIGKILL) == 0 ? 1 : 0;
    return killed;
}

// Answers the shell's question when this goes out of scope, so that a failed assertion never
// leaves a question open for a waiting future to hang on.
struct EndTheLoopFirst {
    Shell& shell;
    ~EndTheLoopFirst() { shell.exit(0); }
};

TEST_F(GtkShellTest, ASecondQuestionBringsTheOpenOneForwardAndYesAnswersAtOnce)
{
    constexpr char const* TITLE = "VANTO test question";
    drive([&] {
        auto first = std::async(std::launch::async, [&] { return m_shell->ask_yes_no(TITLE, "Keluar?"); });
        EndTheLoopFirst end_first { *m_shell };
        ASSERT_TRUE(wait_until([&] { return !shown_windows_titled(display(), TITLE).empty(); }, WINDOW_TIME_LIMIT))
            << "the question did not appear";

        auto second = std::async(std::launch::async, [&] { return m_shell->ask_yes_no(TITLE, "Keluar?"); });
        ASSERT_EQ(second.wait_for(WINDOW_TIME_LIMIT), std::future_status::ready)
            << "the second question waited for an answer of its own";
        EXPECT_EQ(second.get(), MessageBoxAnswer::No);
        auto questions = shown_windows_titled(display(), TITLE);
        ASSERT_EQ(questions.size(), 1U) << "two questions are open";
        EXPECT_EQ(top_level_windows(display()).back().id, questions.front().id) << "the open question is not in front";

        auto id = questions.front().id;
        ASSERT_TRUE(wait_until(
            [&] {
                focus_window(display(), id);
                return has_input_focus(display(), id);
            },
            WINDOW_TIME_LIMIT));
        EXPECT_TRUE(wait_until(
            [&] {
                if (is_shown(display(), id))
                    press_keys(display(), { "Alt_L", "y" });
                return first.wait_for(200ms) == std::future_status::ready;
            },
            WINDOW_TIME_LIMIT))
            << "Yes did not answer the question";
        ASSERT_EQ(first.wait_for(0ms), std::future_status::ready);
        EXPECT_EQ(first.get(), MessageBoxAnswer::Yes);
    });
}

TEST_F(GtkShellTest, PageQuestionsAreTheProgramsOwnDialogsInThePagesLanguage)
{
    // The fixture shell's name: what the program's dialogs are titled with.
    constexpr char const* PROGRAM_NAME = "VANTO test";
    drive([&] {
        ASSERT_TRUE(m_shell->create_window(page_window("main", "dialogs.html", true)));
        ASSERT_TRUE(m_reports.wait_for("dialogs-ready"));
        std::set<XWindowId> answered;
        // Answers the next dialog with a key press of its buttons' mnemonics: a press that
        // names no button of the dialog (a label in another language) does nothing.
        auto answer = [&](std::vector<std::string> const& keys, std::string const& report) -> std::optional<Json> {
            std::optional<XWindowInfo> question;
            bool shown = wait_until(
                [&] {
                    for (auto const& window : shown_windows_titled(display(), PROGRAM_NAME)) {
                        if (!answered.contains(window.id))
                            question = window;
                    }
                    return question.has_value();
                },
                WINDOW_TIME_LIMIT);
            if (!shown) {
                ADD_FAILURE() << "no dialog titled \"" << PROGRAM_NAME << "\" before \"" << report << "\"; "
                              << m_reports.seen();
                return std::nullopt;
            }
            answered.insert(question->id);
            EXPECT_TRUE(wait_until(
                [&] {
                    focus_window(display(), question->id);
                    return has_input_focus(display(), question->id);
                },
                WINDOW_TIME_LIMIT));
            wait_until(
                [&] {
                    if (!is_shown(display(), question->id))
                        return true;
                    press_keys(display(), keys);
                    return m_reports.poll_for(report, 500ms).has_value();
                },
                WINDOW_TIME_LIMIT);
            return m_reports.wait_for(report);
        };

        EXPECT_EQ(answer({ "Alt_L", "c" }, "confirm-en"), Json(false)) << "no \"_Cancel\" on an English page";
        EXPECT_EQ(answer({ "Alt_L", "b" }, "confirm-id"), Json(false)) << "no \"_Batal\" on an Indonesian page";
        EXPECT_EQ(answer({ "Alt_L", "o" }, "prompt"), Json("bawaan"));
        EXPECT_EQ(answer({ "Alt_L", "o" }, "alert-closed"), Json(true));
        EXPECT_TRUE(shown_windows_titled(display(), PROGRAM_NAME).empty());
    });
}

TEST_F(GtkShellTest, AWindowWhoseWebProcessEndedReloadsItsPageAndSaysSo)
{
    drive([&] {
        ASSERT_TRUE(m_shell->create_window(page_window("main", "recover.html", true)));
        ASSERT_EQ(m_reports.wait_for("loaded"), Json(nullptr));
        ASSERT_TRUE(m_shell->eval_script("main", "window.keep('halo dunia');"));
        ASSERT_EQ(m_reports.wait_for("kept"), Json("halo dunia"));

        ASSERT_GT(kill_web_processes(), 0) << "no web process of this program to end";
        auto recovered = m_reports.wait_for("recovered");
        ASSERT_TRUE(recovered) << "the page was not reloaded, or not told why";
        // Each report comes back on a thread of its own, so the reloaded page's "loaded" may
        // arrive after its "recovered".
        EXPECT_TRUE(wait_until([&] { return m_reports.times_reported("loaded") == 2; }, PAGE_TIME_LIMIT))
            << "the page loaded " << m_reports.times_reported("loaded") << " times";
        // Session storage outlives the web process: the page finds what it kept.
        EXPECT_EQ((*recovered)["draft"], Json("halo dunia"));
        EXPECT_EQ((*recovered)["notice"],
            Json("Halaman ini dimuat ulang karena proses tampilannya berhenti. Isian yang belum disimpan dikembalikan "
                 "bila masih tersimpan."));
        auto lines = log_lines();
        EXPECT_NE(std::ranges::find(lines, "window main: web process crashed; reloading its page"), lines.end());
        // The page goes on working through the bridge.
        ASSERT_TRUE(m_shell->eval_script("main", "window.keep('lagi');"));
        EXPECT_TRUE(wait_until([&] { return m_reports.times_reported("kept") == 2; }, PAGE_TIME_LIMIT));
    });
}

// Uploads up to the editor's stated size go through the bridge in pieces and are stored byte for
// byte; a larger file gets the editor's text. An address of the local server named by its path
// alone is not the scheme's to answer.
TEST_F(GtkShellTest, UploadsOfTheStatedSizeCrossTheBridgeInPiecesAndLargerOnesGetTheEditorsText)
{
    auto pieces = std::make_shared<overlay::AssetPieces>();
    overlay::OverlayContext context;
    context.data_dir = m_web_data / "stored";
    m_shell->set_large_commands(large_commands());
    m_shell->set_command_handler([this, pieces, context](CommandCall const& call, CommandResponder const& responder) {
        m_reports.note_command(call.command);
        if (call.command == "report") {
            m_reports.add(call.arguments.value("what", ""), call.arguments.value("value", Json()), call);
            responder.resolve(nullptr);
            return CommandHandled::Yes;
        }
        if (call.command != "begin_asset_upload" && call.command != "send_asset_piece")
            return CommandHandled::No;
        // Written off the loop, as the program's command bodies are; the page sends a piece once
        // the one before has been answered.
        std::thread([pieces, context, call, responder] {
            auto const& arguments = call.arguments;
            if (call.command == "begin_asset_upload") {
                auto id = pieces->begin(context,
                    { arguments.value("sessionId", ""), arguments.value("itemId", ""), arguments.value("kind", ""),
                        arguments.value("filename", ""), arguments.value("size", std::int64_t { 0 }) });
                if (id)
                    responder.resolve(Json(*id));
                else
                    responder.reject(id.error().text());
                return;
            }
            auto stored = pieces->add(context, arguments.value("uploadId", ""),
                arguments.value("offset", std::int64_t { -1 }), arguments.value("bytesBase64", ""));
            if (!stored)
                responder.reject(stored.error().text());
            else if (!*stored)
                responder.resolve(nullptr);
            else
                responder.resolve(Json((*stored)->to_json()));
        }).detach();
        return CommandHandled::Yes;
    });
    constexpr std::size_t MIB = 1024 * 1024;
    // The page's pattern: byte i is (i * 7 + (i >> 16)) & 255, counted afresh every period.
    constexpr std::size_t PATTERN_PERIOD = 3000009;
    drive([&] {
        ASSERT_TRUE(m_shell->create_window(page_window("main", "upload.html", true)));
        ASSERT_TRUE(m_reports.wait_for("upload-ready"));
        EXPECT_EQ(m_reports.wait_for("server-route"), Json("failed"));

        struct Case {
            std::size_t size;
            // The stored file's name ends so, or the page's error says so.
            std::string outcome;
        };
        Case const cases[] = {
            { 45 * MIB, "-besar.mp3" },
            { 51 * MIB, "refused: File lebih besar dari 50 MiB." },
        };
        for (auto const& c : cases) {
            ASSERT_TRUE(m_shell->eval_script("main", fmt::format("window.send_file({});", c.size)));
            // A busy machine may take minutes over 45 pieces: the page's answer is waited for as
            // long as its pieces keep coming.
            auto const what = fmt::format("upload-{}", c.size);
            std::optional<Json> answer;
            for (auto pieces = m_reports.count("send_asset_piece");
                 !(answer = m_reports.poll_for(what, PAGE_TIME_LIMIT));) {
                auto const now = m_reports.count("send_asset_piece");
                if (now == pieces) {
                    ADD_FAILURE() << "no piece and no report \"" << what << "\" within " << PAGE_TIME_LIMIT.count()
                                  << " ms; " << m_reports.seen();
                    break;
                }
                pieces = now;
            }
            ASSERT_TRUE(answer && answer->is_string());
            auto text = answer->get<std::string>();
            ASSERT_TRUE(text.ends_with(c.outcome)) << text;
            if (text.starts_with("refused"))
                continue;
            std::ifstream file(text, std::ios::binary | std::ios::ate);
            ASSERT_EQ(static_cast<std::size_t>(file.tellg()), c.size);
            file.seekg(0);
            std::string bytes(c.size, '\0');
            file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            std::string period(PATTERN_PERIOD, '\0');
            for (std::size_t i = 0; i < period.size(); ++i)
                period[i] = static_cast<char>((i * 7 + (i >> 16)) & 255);
            std::size_t wrong = 0;
            for (std::size_t at = 0; at < bytes.size(); at += period.size())
                wrong += std::string_view(bytes).substr(at, period.size())
                        != std::string_view(period).substr(0, std::min(period.size(), bytes.size() - at))
                    ? 1
                    : 0;
            EXPECT_EQ(wrong, 0U) << "stretches of the stored file differ from what the page sent";
        }
    });
}

}
