// The Dock's window of the desktop program, as a first-time streamer meets it while another
// program holds the database, in each of the pages' languages: "Bersihkan" asks its question
// over the Dock alone (the dashboard takes clicks meanwhile), shows that it is working until
// its answer, then the failure banner, which goes once the database takes writes again; a test
// button shows that it is working, then the page's own sentence for the program's reason; a
// clear pressed while that sentence shows says that it works over it. The note and the banner are
// checked as the window draws them (its pixels), not only as the page holds them.
#include "e2e/page_inspector.hpp"
#include "e2e/webkit_probe.hpp"
#include "e2e/x_session.hpp"
#include "support/raw_http.hpp"
#include "support/write_hold.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

using namespace vanto::e2e;
using namespace std::chrono_literals;

auto const START_LIMIT = machine_scaled(90s);
auto const WINDOW_LIMIT = machine_scaled(20s);
// The program answers a write that waits for the database after 5 s; a clear may take its turn
// behind another write first. This is the failure limit of a wait for an answer.
auto const ANSWER_LIMIT = machine_scaled(30s);

constexpr char const* MAIN_TITLE = "VANTO Vovodu Zozurez";
constexpr char const* SPLASH_TITLE = "VANTO";
constexpr char const* DOCK_TITLE = "VANTO Dock Control";

constexpr std::string_view KONEKTOR_PAGE = "vanto://localhost/tiktok";
constexpr std::string_view OVERLAY_ASSET_PAGE = "vanto://localhost/dashboard";
constexpr std::string_view DOCK_WINDOW_PAGE = "vanto://localhost/dock-dialog";
constexpr std::string_view OPEN_DOCK_BUTTON = R"js(document.querySelector('.konektor .page-head button'))js";
constexpr std::string_view OVERLAY_ASSET_LINK = R"js(document.querySelector('.sidebar a[href="/dashboard"]'))js";
constexpr std::string_view DOCK_FRAME = R"js(document.querySelector('iframe'))js";

// What the Dock says, in one of its languages.
struct DockTexts {
    char const* language;
    char const* clear;
    char const* clearing;
    char const* banner;
    char const* test_like;
    char const* sending;
    char const* not_stored;
};

DockTexts const INDONESIAN { "id", "Bersihkan", "Membersihkan event…",
    "Perintah Dock gagal: database sedang dikunci program lain", "Like", "Mengirim event uji…",
    "Event uji sudah dikirim ke overlay, tetapi belum tersimpan di database setelah 5 detik." };
DockTexts const ENGLISH { "en", "Clear", "Clearing the events…",
    "The Dock command failed: the database is locked by another program", "Like", "Sending the test event…",
    "The test event reached the overlays but is not stored in the database after 5 seconds." };

// A button of the Dock's tools by its label.
std::string dock_button(std::string_view label)
{
    return "[...document.querySelectorAll('.dock-tools button')].find((button) => button.textContent.trim() === '"
        + std::string(label) + "')";
}

// What the Dock shows of a button and its answers, in one line: whether the button says it is
// busy, whether it takes clicks, the note under the tools and the banner's text.
std::string dock_view_script(std::string_view label)
{
    return "(() => { const button = " + dock_button(label) + R"js(;
  if (!button) return null;
  const note = document.querySelector('.dock-busy-note, .dock-test-note')?.textContent ?? '';
  const banner = document.querySelector('.dock-banner-slot .banner.error')?.textContent ?? '';
  return `${button.getAttribute('aria-busy')}|${button.disabled}|${note}|${banner}`;
})())js";
}

// A rectangle of a window, in the window's coordinates.
struct DrawnBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The Dock's note under its tools and its banner's room, whose content changes in place.
constexpr std::string_view NOTE_SLOT = R"js(document.querySelector('.dock-test-slot'))js";
constexpr std::string_view BANNER_SLOT = R"js(document.querySelector('.dock-banner-slot'))js";

// The language's code, in the name of each test of it.
void PrintTo(DockTexts const& texts, std::ostream* stream) { *stream << texts.language; }

class GtkDockTest : public ::testing::TestWithParam<DockTexts> {
protected:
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
        s_probe_dir = make_temp_dir("vanto-gtk-dock-probe-");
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
        VANTO_REQUIRE_DESKTOP(*s_session, NeedsBus::Yes, s_webkit_failure);
        m_environment = s_session->environment();
        m_home = make_temp_dir("vanto-gtk-dock-");
        m_environment.insert(m_environment.end(),
            {
                "VANTO_APP_DATA_DIR=" + (m_home / "data").string(),
                "XDG_DATA_HOME=" + (m_home / "xdg").string(),
                "HOME=" + m_home.string(),
                "VANTO_OVERLAY_PORT=0",
                "VANTO_CLOUD_BASE_URL=http://127.0.0.1:9",
                "VANTO_REMOTE_CONFIG_URL=",
                "XDG_CACHE_HOME=" + (m_home / "cache").string(),
                m_inspector.environment_entry(),
            });
    }

    void TearDown() override
    {
        std::error_code error;
        if (!m_home.empty())
            std::filesystem::remove_all(m_home, error);
    }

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

    std::optional<std::string> read_page(std::string_view page, std::string_view expression) const
    {
        return m_inspector.evaluate(page, expression, machine_scaled(5s));
    }

    std::optional<std::string> read_dock(std::string_view expression) const
    {
        return m_inspector.evaluate_in_frame(DOCK_WINDOW_PAGE, m_dock_address, expression, machine_scaled(5s));
    }

    // The middle of what `element` names, in the page's coordinates; nothing while it is not there.
    static std::optional<std::pair<int, int>> middle_of(std::optional<std::string> const& text)
    {
        if (!text)
            return std::nullopt;
        std::istringstream numbers(*text);
        std::pair<int, int> point;
        if (!(numbers >> point.first >> point.second))
            return std::nullopt;
        return point;
    }

    static std::string middle_script(std::string_view element)
    {
        return "(() => { const element = " + std::string(element) + R"js(;
  if (!element) return null;
  const box = element.getBoundingClientRect();
  return `${Math.round(box.left + box.width / 2)} ${Math.round(box.top + box.height / 2)}`;
})())js";
    }

    // The box of `element`: left, top, width and height, in the page's coordinates.
    static std::string box_script(std::string_view element)
    {
        return "(() => { const element = " + std::string(element) + R"js(;
  if (!element) return null;
  const box = element.getBoundingClientRect();
  return `${Math.round(box.left)} ${Math.round(box.top)} ${Math.round(box.width)} ${Math.round(box.height)}`;
})())js";
    }

    static std::string corner_script(std::string_view element)
    {
        return "(() => { const element = " + std::string(element) + R"js(;
  if (!element) return null;
  const box = element.getBoundingClientRect();
  return `${Math.round(box.left)} ${Math.round(box.top)}`;
})())js";
    }

    // Clicks `element` of the dashboard's `page` as the streamer's pointer does.
    bool click_in_main(XWindowInfo const& window, std::string_view page, std::string_view element) const
    {
        auto point = middle_of(read_page(page, middle_script(element)));
        if (!point)
            return false;
        click_at(s_session->display(), window.x + point->first, window.y + point->second);
        return true;
    }

    // Clicks the Dock's `element`: its place in the frame, plus the frame's place in the window.
    bool click_in_dock(XWindowInfo const& window, std::string_view element) const
    {
        auto frame = middle_of(read_page(DOCK_WINDOW_PAGE, corner_script(DOCK_FRAME)));
        auto point = middle_of(read_dock(middle_script(element)));
        if (!frame || !point)
            return false;
        click_at(
            s_session->display(), window.x + frame->first + point->first, window.y + frame->second + point->second);
        return true;
    }

    // Where the Dock's `element` lies in its window: its box in the frame, moved by the frame's place.
    std::optional<DrawnBox> dock_box(std::string_view element) const
    {
        auto frame = middle_of(read_page(DOCK_WINDOW_PAGE, corner_script(DOCK_FRAME)));
        auto text = read_dock(box_script(element));
        if (!frame || !text)
            return std::nullopt;
        std::istringstream numbers(*text);
        DrawnBox box;
        if (!(numbers >> box.x >> box.y >> box.width >> box.height) || box.width < 1 || box.height < 1)
            return std::nullopt;
        box.x += frame->first;
        box.y += frame->second;
        return box;
    }

    // The box of `element`, waited for while the Dock does not answer.
    DrawnBox wait_for_dock_box(std::string_view element) const
    {
        std::optional<DrawnBox> box;
        EXPECT_TRUE(wait_until([&] { return (box = dock_box(element)).has_value(); }, WINDOW_LIMIT))
            << "the Dock never said where " << element << " is";
        return box.value_or(DrawnBox {});
    }

    // What the Dock's window shows in `box`, as a digest of its pixels: the window as drawn, not
    // the page's text, which the page may hold while nothing of it is drawn.
    std::uint64_t drawn(DrawnBox const& box) const
    {
        return pixel_digest_in(s_session->display(), m_dock_window->id, box.x, box.y, box.width, box.height);
    }

    // Whether `box` shows text in the colour of a failure's note (#ffb3b3), which is redder than
    // it is blue, where the Dock's muted notes (#a79fc2) and its background are bluer.
    bool draws_failure_note(DrawnBox const& box) const
    {
        auto const reddish = [](std::uint32_t pixel) { return int((pixel >> 16) & 0xFFU) - int(pixel & 0xFFU) > 40; };
        return count_pixels_in(s_session->display(), m_dock_window->id, box.x, box.y, box.width, box.height, reddish)
            > 0;
    }

    // The Dock's question: a shown window with the program's name that is neither the dashboard nor the Dock.
    static std::optional<XWindowInfo> dock_question(XWindowInfo const& dashboard)
    {
        for (auto const& window : top_level_windows(s_session->display())) {
            if (window.viewable && window.title == MAIN_TITLE && window.id != dashboard.id)
                return window;
        }
        return std::nullopt;
    }

    // Starts the program, opens the Dock's window from Konektor and chooses `texts`' language in
    // the Dock; the dashboard's and the Dock's windows are kept in m_main_window and m_dock_window.
    void open_dock(ChildProcess& program, DockTexts const& texts)
    {
        ASSERT_TRUE(program.start({ VANTO_BINARY }, m_environment, true));
        auto port = overlay_port(program);
        ASSERT_TRUE(port) << "the program never reported its overlay server";
        m_dock_address = "http://127.0.0.1:" + std::to_string(*port) + "/dock-control";
        Display* display = s_session->display();
        ASSERT_TRUE(wait_until([&] { return find_window(display, MAIN_TITLE, true).has_value(); }, START_LIMIT))
            << "the dashboard never showed";
        ASSERT_TRUE(wait_until([&] { return !find_window(display, SPLASH_TITLE).has_value(); }, WINDOW_LIMIT));
        m_main_window = find_window(display, MAIN_TITLE, true);
        ASSERT_TRUE(m_main_window);

        // "Buka Dock Control" on Konektor, again while the dashboard is still drawing its first page.
        ASSERT_TRUE(wait_until(
            [&] {
                click_in_main(*m_main_window, KONEKTOR_PAGE, OPEN_DOCK_BUTTON);
                return wait_until([&] { return find_window(display, DOCK_TITLE, true).has_value(); }, 2s);
            },
            START_LIMIT))
            << "\"Buka Dock Control\" did not bring up the Dock's window";
        m_dock_window = find_window(display, DOCK_TITLE, true);
        ASSERT_TRUE(m_dock_window);
        ASSERT_TRUE(wait_until([&] { return read_dock(dock_view_script("Bersihkan")).has_value(); }, START_LIMIT))
            << "the Dock never drew its tools";
        // The streamer's language, chosen in the Dock itself.
        auto choose = std::string(R"js((() => { const choice = document.querySelector('.dock-lang');
  choice.value = ')js")
            + texts.language
            + R"js('; choice.dispatchEvent(new Event('change', { bubbles: true })); return 'chosen'; })())js";
        // Chosen again while the Dock does not show it: a read may come while the frame is still busy.
        ASSERT_TRUE(wait_until(
            [&] {
                if (read_dock(dock_view_script(texts.clear)))
                    return true;
                read_dock(choose);
                return wait_until([&] { return read_dock(dock_view_script(texts.clear)).has_value(); }, 2s);
            },
            WINDOW_LIMIT))
            << "the Dock did not take the language " << texts.language;
    }

    // Presses the Dock's `label` button, again while a busy page does not answer where it is: a
    // read that failed clicked nothing.
    void press_in_dock(std::string_view label)
    {
        ASSERT_TRUE(wait_until([&] { return click_in_dock(*m_dock_window, dock_button(label)); }, WINDOW_LIMIT))
            << "the Dock never said where \"" << label << "\" is";
    }

    // "Bersihkan", then yes to the question it asks over the Dock.
    void clear_and_confirm(DockTexts const& texts)
    {
        std::optional<XWindowInfo> question;
        ASSERT_TRUE(wait_until(
            [&] {
                click_in_dock(*m_dock_window, dock_button(texts.clear));
                return wait_until([&] { return (question = dock_question(*m_main_window)).has_value(); }, 3s);
            },
            START_LIMIT))
            << "\"" << texts.clear << "\" asked nothing";
        answer_question(*question);
    }

    // Has the Dock keep each of its views (dock_view_script) of the button `label` from now on,
    // so that what it held while the window was watched is read afterwards: a read through the
    // inspector has the whole page painted again, which would draw what the window left out.
    void record_views(std::string_view label)
    {
        auto script = "(() => { const view = () => " + dock_view_script(label) + R"js(;
  window.__views = [view()];
  new MutationObserver(() => {
    const now = view();
    if (window.__views.at(-1) !== now && window.__views.length < 100) window.__views.push(now);
  }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  return 'recording';
})())js";
        ASSERT_TRUE(wait_until([&] { return read_dock(script) == "recording"; }, WINDOW_LIMIT))
            << "the Dock did not keep its views";
    }

    // Whether the Dock held `view` since record_views, and all that it held when it did not.
    ::testing::AssertionResult held_view(std::string const& view) const
    {
        auto views = read_dock("window.__views.join('\\n')");
        if (!views)
            return ::testing::AssertionFailure() << "the Dock did not say what it held";
        if (("\n" + *views + "\n").find("\n" + view + "\n") != std::string::npos)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the Dock held " << *views;
    }

    // Yes to the Dock's question: Return in its window once it has the keyboard.
    void answer_question(XWindowInfo const& question)
    {
        Display* display = s_session->display();
        ASSERT_TRUE(wait_until(
            [&] {
                focus_window(display, question.id);
                if (has_input_focus(display, question.id))
                    press_keys(display, { "Return" });
                return wait_until([&] { return !dock_question(*m_main_window).has_value(); }, 2s);
            },
            WINDOW_LIMIT))
            << "the Dock's question took no answer";
    }

    static inline XSession* s_session = nullptr;
    static inline std::filesystem::path s_probe_dir;
    static inline std::optional<std::string> s_webkit_failure;
    std::filesystem::path m_home;
    std::vector<std::string> m_environment;
    std::string m_dock_address;
    std::optional<XWindowInfo> m_main_window;
    std::optional<XWindowInfo> m_dock_window;
    PageInspector m_inspector { vanto::test_support::reserved_loopback_port() };
};

TEST_P(GtkDockTest, ADockActionShowsItWorksThenItsFailureWhichGoesOnceTheDatabaseFrees)
{
    auto const& texts = GetParam();
    ChildProcess program;
    ASSERT_NO_FATAL_FAILURE(open_dock(program, texts));
    Display* display = s_session->display();
    auto const& main_window = m_main_window;
    vanto::test_support::WriteHold hold(m_home / "data" / "vanto.db");
    // The note's and the banner's rooms as drawn while both are empty.
    auto const note_slot = wait_for_dock_box(NOTE_SLOT);
    auto const banner_slot = wait_for_dock_box(BANNER_SLOT);
    auto const no_note = drawn(note_slot);
    auto const no_banner = drawn(banner_slot);

    ASSERT_NO_FATAL_FAILURE(record_views(texts.clear));

    // The question comes over the Dock; the dashboard takes a click on its side bar meanwhile.
    std::optional<XWindowInfo> question;
    ASSERT_TRUE(wait_until(
        [&] {
            click_in_dock(*m_dock_window, dock_button(texts.clear));
            return wait_until([&] { return (question = dock_question(*main_window)).has_value(); }, 3s);
        },
        START_LIMIT))
        << "\"" << texts.clear << "\" asked nothing";
    ASSERT_TRUE(wait_until(
        [&] {
            click_in_main(*main_window, KONEKTOR_PAGE, OVERLAY_ASSET_LINK);
            return wait_until([&] { return read_page(OVERLAY_ASSET_PAGE, "location.pathname") == "/dashboard"; }, 3s);
        },
        WINDOW_LIMIT))
        << "the dashboard took no click while the Dock's question was open";
    ASSERT_TRUE(dock_question(*main_window)) << "the Dock's question went by itself";

    // Yes to the question: the clear waits for the database, and the Dock says that it works on it.
    ASSERT_NO_FATAL_FAILURE(answer_question(*question));
    // What the page holds is drawn: the working note while the clear waits (5 s), then the banner
    // with the note's room empty again. Seen in the window's pixels alone; the page is read after.
    EXPECT_TRUE(wait_until([&] { return drawn(note_slot) != no_note; }, WINDOW_LIMIT))
        << "the window never drew \"" << texts.clearing << "\"";
    EXPECT_TRUE(save_screenshot(display,
        std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / (std::string("gtk-dock-clearing-") + texts.language + ".png")));
    EXPECT_TRUE(wait_until([&] { return drawn(banner_slot) != no_banner; }, ANSWER_LIMIT))
        << "the window never drew the banner \"" << texts.banner << "\"";
    EXPECT_TRUE(wait_until([&] { return drawn(note_slot) == no_note; }, WINDOW_LIMIT))
        << "the window still draws a note after the clear's answer";
    auto const clear_view = dock_view_script(texts.clear);
    auto const busy = std::string("true|true|") + texts.clearing + "|";
    EXPECT_TRUE(held_view(busy)) << "while the clear waited";
    std::optional<std::string> seen;
    auto const failed = std::string("false|false||") + texts.banner;
    EXPECT_TRUE(wait_until([&] { return (seen = read_dock(clear_view)) == failed; }, ANSWER_LIMIT))
        << "the Dock showed " << seen.value_or("nothing") << " after the clear's answer";

    // A test button likewise, then the page's sentence for the program's reason.
    ASSERT_NO_FATAL_FAILURE(press_in_dock(texts.test_like));
    auto const like_view = dock_view_script(texts.test_like);
    auto const sending = std::string("true|true|") + texts.sending + "|" + texts.banner;
    EXPECT_TRUE(wait_until([&] { return (seen = read_dock(like_view)) == sending; }, WINDOW_LIMIT))
        << "the Dock showed " << seen.value_or("nothing") << " while the test event waited";
    auto const not_stored = std::string("false|false|") + texts.not_stored + "|" + texts.banner;
    EXPECT_TRUE(wait_until([&] { return (seen = read_dock(like_view)) == not_stored; }, ANSWER_LIMIT))
        << "the Dock showed " << seen.value_or("nothing") << " after the test event's answer";
    EXPECT_TRUE(save_screenshot(display,
        std::filesystem::path(VANTO_E2E_ARTIFACT_DIR) / (std::string("gtk-dock-held-") + texts.language + ".png")));

    // Once the database is free the banner goes, and so does the note, the event being stored.
    hold.release();
    auto const free = std::string("false|false||");
    EXPECT_TRUE(wait_until([&] { return (seen = read_dock(clear_view)) == free; }, ANSWER_LIMIT))
        << "the Dock showed " << seen.value_or("nothing") << " after the database was let go";

    program.terminate();
    EXPECT_TRUE(program.wait(machine_scaled(20s)).has_value());
}

// A test's answer that the event is not stored shows under the tools; "Bersihkan" pressed then
// says that it works over that answer, its failure shows in the banner with the answer back under
// the tools, and both go once the database frees (the event is stored then).
TEST_P(GtkDockTest, AClearPressedWhileATestsAnswerShowsSaysItWorksThenItsFailure)
{
    auto const& texts = GetParam();
    ChildProcess program;
    ASSERT_NO_FATAL_FAILURE(open_dock(program, texts));
    Display* display = s_session->display();
    vanto::test_support::WriteHold hold(m_home / "data" / "vanto.db");
    auto const note_slot = wait_for_dock_box(NOTE_SLOT);
    auto const banner_slot = wait_for_dock_box(BANNER_SLOT);
    auto const no_note = drawn(note_slot);
    auto const no_banner = drawn(banner_slot);

    ASSERT_NO_FATAL_FAILURE(press_in_dock(texts.test_like));
    auto const clear_view = dock_view_script(texts.clear);
    auto const not_stored = std::string("false|false|") + texts.not_stored + "|";
    std::optional<std::string> seen;
    ASSERT_TRUE(wait_until([&] { return (seen = read_dock(clear_view)) == not_stored; }, ANSWER_LIMIT))
        << "the Dock showed " << seen.value_or("nothing") << " after the test event's answer";
    // The answer as drawn once the window is still, a read of the page between two looks, in the
    // answer's own colour: a busy window may draw its page late, and so still show, unchanged
    // across a read, the muted note that the event is on its way.
    std::uint64_t noted = no_note;
    ASSERT_TRUE(wait_until(
        [&] {
            auto before = drawn(note_slot);
            (void)read_dock(clear_view);
            noted = drawn(note_slot);
            return noted == before && noted != no_note && draws_failure_note(note_slot);
        },
        WINDOW_LIMIT))
        << "the window never drew the test's answer";

    // The working note is drawn over the answer, then the banner with the answer back under the
    // tools: seen in the window's pixels before the page is read again.
    ASSERT_NO_FATAL_FAILURE(record_views(texts.clear));
    ASSERT_NO_FATAL_FAILURE(clear_and_confirm(texts));
    EXPECT_TRUE(wait_until(
        [&] {
            auto now = drawn(note_slot);
            return now != noted && now != no_note;
        },
        WINDOW_LIMIT))
        << "the window never drew \"" << texts.clearing << "\" over the test's answer";
    EXPECT_TRUE(wait_until([&] { return drawn(banner_slot) != no_banner; }, ANSWER_LIMIT))
        << "the window never drew the banner \"" << texts.banner << "\"";
    EXPECT_TRUE(wait_until([&] { return drawn(note_slot) == noted; }, WINDOW_LIMIT))
        << "the window did not draw the test's answer back under the tools";
    EXPECT_TRUE(held_view(std::string("true|true|") + texts.clearing + "|")) << "while the clear waited";
    auto const failed = std::string("false|false|") + texts.not_stored + "|" + texts.banner;
    EXPECT_TRUE(wait_until([&] { return (seen = read_dock(clear_view)) == failed; }, ANSWER_LIMIT))
        << "the Dock showed " << seen.value_or("nothing") << " after the clear's answer";
    EXPECT_TRUE(save_screenshot(display,
        std::filesystem::path(VANTO_E2E_ARTIFACT_DIR)
            / (std::string("gtk-dock-clear-after-test-") + texts.language + ".png")));

    hold.release();
    auto const free = std::string("false|false||");
    EXPECT_TRUE(wait_until([&] { return (seen = read_dock(clear_view)) == free; }, ANSWER_LIMIT))
        << "the Dock showed " << seen.value_or("nothing") << " after the database was let go";
    EXPECT_TRUE(
        wait_until([&] { return drawn(banner_slot) == no_banner && drawn(note_slot) == no_note; }, WINDOW_LIMIT))
        << "the window still draws a banner or a note that the page no longer holds";

    program.terminate();
    EXPECT_TRUE(program.wait(machine_scaled(20s)).has_value());
}

INSTANTIATE_TEST_SUITE_P(InEachLanguage, GtkDockTest, ::testing::Values(INDONESIAN, ENGLISH),
    [](auto const& info) { return std::string(info.param.language); });

}
