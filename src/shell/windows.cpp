/*
 * Writes a small loading page to disk and opens it in a splash window, then decides how the main
 * and dock control windows are shown, reloaded, hidden or closed. The splash path runs from
 * finding a logo, through writing logo and page into one folder, to a file URL that the new window
 * loads. The rest turns on two pieces of desktop state: the quitting flag, which lets the main
 * window really close, and the time the main window was hidden. A close stores that time and the
 * next show takes it back, reloading the page if it stayed hidden too long.
 */
#include "shell/windows.hpp"

#include "app_context/windows.hpp"
#include "common/file_descriptor.hpp"
#include "shell/app.hpp"
#include "shell/desktop_state.hpp"

#include <fmt/format.h>
#include <fstream>
#include <iterator>

namespace vanto {

namespace {

// The splash page's background, which its window shows before the page has painted.
constexpr std::string_view SPLASH_BACKGROUND = "#030408";

// Ends inside the status paragraph, so that the status text can follow directly. The image address
// is relative: the logo must lie in the page's own folder under exactly this name.
constexpr std::string_view SPLASH_PAGE = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>VANTO</title>
<style>
html, body {
  width: 100%;
  height: 100%;
  margin: 0;
  overflow: hidden;
  background: #030408;
  color: #fff;
  font-family: Inter, ui-sans-serif, system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif;
}
body {
  display: grid;
  place-items: center;
}
.shell {
  position: relative;
  width: 100%;
  height: 100%;
  display: grid;
  place-items: center;
  background:
    radial-gradient(circle at 50% 18%, rgba(73, 125, 255, 0.22), transparent 34%),
    radial-gradient(circle at 36% 58%, rgba(255, 42, 179, 0.16), transparent 28%),
    linear-gradient(180deg, #05060b 0%, #020308 100%);
}
.shell::before {
  content: "";
  position: absolute;
  inset: 16px;
  border: 1px solid rgba(255, 255, 255, 0.08);
  border-radius: 22px;
}
.wrap {
  position: relative;
  display: grid;
  gap: 12px;
  justify-items: center;
  padding-top: 6px;
}
.logo {
  width: 122px;
  height: 122px;
  object-fit: contain;
  filter: drop-shadow(0 18px 28px rgba(111, 76, 255, 0.38));
  animation: rise 700ms cubic-bezier(0.16, 1, 0.3, 1) both;
}
.status {
  margin: 0;
  color: rgba(255, 255, 255, 0.72);
  font-size: 12px;
  font-weight: 800;
  letter-spacing: 0.08em;
  text-transform: uppercase;
}
.bar {
  position: relative;
  width: 190px;
  height: 5px;
  overflow: hidden;
  border-radius: 999px;
  background: rgba(255, 255, 255, 0.12);
}
.bar::before {
  content: "";
  position: absolute;
  top: 0;
  left: 0;
  width: 46%;
  height: 100%;
  border-radius: 999px;
  background: linear-gradient(90deg, #ff36c7, #7c4dff 50%, #32a8ff);
  animation: load 1.15s ease-in-out infinite;
}
.version {
  margin: 0;
  color: rgba(255, 255, 255, 0.36);
  font-size: 11px;
  font-weight: 700;
}
@keyframes load {
  from { transform: translateX(-115%); }
  to { transform: translateX(240%); }
}
@keyframes rise {
  from { opacity: 0; transform: translateY(10px) scale(0.96); }
  to { opacity: 1; transform: translateY(0) scale(1); }
}
</style>
</head>
<body>
<main class="shell">
<section class="wrap" aria-label="Loading VANTO">
<img class="logo" src="vanto-logo.png" alt="Vanto">
<p class="status">)html";

// Closes the status paragraph and leaves the next one open for the name, so the three pieces only
// form valid HTML in this order.
constexpr std::string_view SPLASH_PAGE_MIDDLE = R"html(</p>
<div class="bar" aria-hidden="true"></div>
<p class="version">)html";

constexpr std::string_view SPLASH_PAGE_END = R"html(</p>
</section>
</main>
</body>
</html>
)html";

// The splash's words, in its page and in the window's own first frame.
constexpr std::string_view SPLASH_STATUS = "Starting connector services";
constexpr std::string_view SPLASH_NAME = "VANTO Vovodu Zozurez";

// The page's column drawn by the window itself until the page has painted: the status in upper
// case (the page's style makes it so), the bar without its moving stripe, and the name, where
// the page puts them. The logo's room stays empty, as the page's logo rises in once it paints.
constexpr std::string_view SPLASH_FIRST_FRAME_STYLE = R"css(
#first-frame { padding-top: 140px; }
#first-frame-line-0 { color: rgba(255, 255, 255, 0.72); font-family: Inter, sans-serif; font-size: 12px;
  font-weight: 800; letter-spacing: 1px; }
#first-frame-line-1 { margin-top: 7px; min-width: 190px; min-height: 5px; font-size: 1px;
  border-radius: 999px; background-color: rgba(255, 255, 255, 0.12); }
#first-frame-line-2 { margin-top: 10px; color: rgba(255, 255, 255, 0.36); font-family: Inter, sans-serif;
  font-size: 11px; font-weight: 700; }
)css";

// Changes only the bytes a to z, whatever the locale, so the bytes of a multi-byte UTF-8 character
// pass through whole. For example, 's' (115) becomes 115 - 97 + 65 = 83, which is 'S'.
std::string ascii_upper(std::string_view text)
{
    std::string upper(text);
    for (auto& character : upper) {
        if (character >= 'a' && character <= 'z')
            character = static_cast<char>(character - 'a' + 'A');
    }
    return upper;
}

// A 1 × 1 transparent PNG: the last resort when neither the program's folder nor the
// embedded front end carries a logo.
constexpr std::uint8_t TRANSPARENT_PIXEL_PNG[] = {
    0x89,
    0x50,
    0x4E,
    0x47,
    0x0D,
    0x0A,
    0x1A,
    0x0A,
    0x00,
    0x00,
    0x00,
    0x0D,
    0x49,
    0x48,
    0x44,
    0x52,
    0x00,
    0x00,
    0x00,
    0x01,
    0x00,
    0x00,
    0x00,
    0x01,
    0x08,
    0x06,
    0x00,
    0x00,
    0x00,
    0x1F,
    0x15,
    0xC4,
    0x89,
    0x00,
    0x00,
    0x00,
    0x0B,
    0x49,
    0x44,
    0x41,
    0x54,
    0x78,
    0x9C,
    0x63,
    0x60,
    0x00,
    0x02,
    0x00,
    0x00,
    0x05,
    0x00,
    0x01,
    0x7A,
    0x5E,
    0xAB,
    0x3F,
    0x00,
    0x00,
    0x00,
    0x00,
    0x49,
    0x45,
    0x4E,
    0x44,
    0xAE,
    0x42,
    0x60,
    0x82,
};

// 16,777,216 bytes; a logo of exactly this size is still accepted.
constexpr std::uintmax_t MAX_LOGO_BYTES = 16 * 1024 * 1024;

// Gives the whole file or nothing: a missing, irregular, oversized or unreadable file is an empty
// optional and not an error, so find_logo_bytes can simply try its next source.
std::optional<std::vector<std::uint8_t>> read_complete_file(std::filesystem::path const& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    auto size = std::filesystem::file_size(path, error);
    if (error || size > MAX_LOGO_BYTES)
        return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    // The stream-buffer iterators copy raw bytes without skipping whitespace. The extra
    // parentheses around the first argument keep the line from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A count that differs from the size asked for earlier means the file changed in between, so a
    // logo caught half written is dropped: 4096 bytes read of an announced 5000 gives nothing.
    if (file.bad() || bytes.size() != size)
        return std::nullopt;
    return bytes;
}

// Replaced, not written in place: a second name of another file at the name is never written.
Result<void> write_file(std::filesystem::path const& path, std::span<std::uint8_t const> bytes)
{
    return write_file_replacing(path, std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

// The characters a URL may carry unescaped, plus the slash, which must stay as it is to separate
// the folders. A percent sign is not among them, so one in a file name becomes %25 and is not
// mistaken for an escape.
bool is_url_safe(unsigned char byte)
{
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '/'
        || byte == '-' || byte == '_' || byte == '.' || byte == '~';
}

}

std::string splash_page_html()
{
    // The page pieces are passed as arguments and not as the format string, because fmt would read
    // the braces of their CSS as replacement fields. The status and the name go in without HTML
    // escaping, so they must hold no markup.
    return fmt::format("{}{}{}{}{}", SPLASH_PAGE, SPLASH_STATUS, SPLASH_PAGE_MIDDLE, SPLASH_NAME, SPLASH_PAGE_END);
}

// The three first-frame lines are matched by position to the rules for #first-frame-line-0 to
// #first-frame-line-2; the empty second one is there for the bar. Adding or reordering lines means
// changing the style too.
WindowSettings splash_window_settings(std::string page_url)
{
    WindowSettings window;
    window.label = std::string(SPLASHSCREEN_WINDOW_LABEL);
    window.page = WindowPage::external(std::move(page_url));
    window.title = "VANTO";
    window.width = 420;
    window.height = 260;
    window.resizable = false;
    window.decorations = false;
    window.always_on_top = true;
    window.centered = true;
    window.visible = true;
    window.focus = true;
    // The page's own backdrop from the first moment, not a white box while the web engine starts.
    window.background_color = std::string(SPLASH_BACKGROUND);
    // Its words from the first frame, while the web engine starts (seconds on a busy machine).
    window.first_frame.lines = { ascii_upper(SPLASH_STATUS), "", std::string(SPLASH_NAME) };
    window.first_frame.style = std::string(SPLASH_FIRST_FRAME_STYLE);
    return window;
}

// Tries the program's folder, its "public" subfolder, the embedded front end and finally the
// transparent pixel, so a missing logo never keeps the splash from opening.
std::vector<std::uint8_t> find_logo_bytes(ShellApp const& app)
{
    if (auto folder = app.program_dir()) {
        // The program's folder is also its resource folder on this platform.
        for (auto const& candidate : { *folder / LOGO_FILE, *folder / "public" / LOGO_FILE }) {
            // The move is needed because the bytes sit inside an optional: returning `*bytes`
            // alone would copy them.
            if (auto bytes = read_complete_file(candidate))
                return std::move(*bytes);
        }
    }
    if (app.context().assets) {
        if (auto bytes = app.context().assets->get_embedded_asset("/vanto-logo.png"))
            return std::move(*bytes);
    }
    return { std::begin(TRANSPARENT_PIXEL_PNG), std::end(TRANSPARENT_PIXEL_PNG) };
}

Result<std::string> file_url_of(std::filesystem::path const& path)
{
    if (!path.is_absolute())
        return fail_message(fmt::format("{}{}", INVALID_SPLASH_PATH_PREFIX, path.string()));
    std::string url = "file://";
    // Normalising is purely textual and does not touch the disk. The bytes are taken as unsigned
    // so that those from 0x80 up format as two hexadecimal digits and not as negative numbers.
    for (unsigned char byte : path.lexically_normal().string()) {
        if (is_url_safe(byte))
            url.push_back(static_cast<char>(byte));
        else
            url += fmt::format("%{:02X}", byte);
    }
    return url;
}

// Both files are written before the window is created, since the page may load at once and ask for
// its logo. A failure on the way is returned before any window exists.
Result<void> open_splashscreen(ShellApp& app, std::filesystem::path const& data_dir)
{
    auto folder = data_dir / SPLASH_FOLDER;
    std::error_code error;
    // A folder left from an earlier run is not an error; its files are replaced below.
    std::filesystem::create_directories(folder, error);
    if (error)
        return fail(AppError::io(error));

    auto logo = find_logo_bytes(app);
    TRY(write_file(folder / LOGO_FILE, logo));
    auto page = splash_page_html();
    TRY(write_file(
        folder / SPLASH_PAGE_FILE, std::span(reinterpret_cast<std::uint8_t const*>(page.data()), page.size())));

    auto url = TRY(file_url_of(folder / SPLASH_PAGE_FILE));
    if (auto created = app.shell().create_window(splash_window_settings(std::move(url))); !created)
        return fail_message(created.error().text());
    // The splash works unfocused; focusing is a courtesy.
    (void)app.shell().focus_window(SPLASHSCREEN_WINDOW_LABEL);
    return {};
}

// Does nothing for a label without a window. For the main window it also ends the hidden period
// that on_main_window_event began.
void show_window(ShellApp& app, std::string_view label)
{
    auto& shell = app.shell();
    if (!shell.has_window(label))
        return;
    // Window operations ignore window errors; only set-up reports them.
    (void)shell.show_window(label);
    (void)shell.unminimize_window(label);
    (void)shell.focus_window(label);
    if (label != MAIN_WINDOW_LABEL)
        return;
    auto state = app.state();
    if (!state)
        return;
    // Reading and clearing in one atomic step means that of two shows close together only one sees
    // the time and can reload. Zero stands for no recorded hiding.
    auto hidden_since = state->main_hidden_since_ms.exchange(0);
    // The page reloads only when strictly more than the limit has passed: exactly the limit does
    // not count, one millisecond more does. The time is wall-clock time, so a clock set back gives
    // a negative difference and no reload.
    if (hidden_since > 0 && app.clock().unix_ms() - hidden_since > MAIN_RELOAD_AFTER_HIDDEN_MS)
        (void)shell.eval_script(MAIN_WINDOW_LABEL, RELOAD_SCRIPT);
}

void reload_main_window(ShellApp& app)
{
    auto& shell = app.shell();
    if (!shell.has_window(MAIN_WINDOW_LABEL))
        return;
    // A window the user can see is left alone. When visibility cannot be determined, the reload
    // goes ahead as for a hidden window.
    if (auto visible = shell.is_window_visible(MAIN_WINDOW_LABEL); visible && *visible)
        return;
    // Window operations ignore window errors; only set-up reports them.
    (void)shell.eval_script(MAIN_WINDOW_LABEL, RELOAD_SCRIPT);
    auto url = shell.current_url(MAIN_WINDOW_LABEL);
    if (!url)
        return;
    auto parsed = parse_page_url(*url);
    // The navigation is tried even if the script failed, but only for web addresses; a page with
    // another scheme, such as file, gets the script alone.
    if (parsed && (parsed->scheme == "http" || parsed->scheme == "https"))
        (void)shell.navigate(MAIN_WINDOW_LABEL, *url);
}

// Window operations ignore window errors here too: the close is decided either way.
CloseDecision on_main_window_event(ShellApp& app, std::string const& window_label)
{
    auto& shell = app.shell();
    auto state = app.state();
    if (window_label == MAIN_WINDOW_LABEL) {
        if (state) {
            bool quitting = false;
            // The flag is the one quit_app sets before it asks the shell to exit. If it cannot be
            // obtained, `quitting` stays false and the close only hides the window.
            if (auto flag = state->quitting.lock())
                quitting = **flag;
            if (quitting)
                return CloseDecision::Allow;
        }
        if (shell.has_window(DOCK_CONTROL_WINDOW_LABEL))
            (void)shell.eval_script(DOCK_CONTROL_WINDOW_LABEL, CLOSE_DOCK_SCRIPT);
        // Recorded before the window is hidden, so that a show following at once already finds the
        // time.
        if (state)
            state->main_hidden_since_ms.exchange(app.clock().unix_ms());
        (void)shell.hide_window(MAIN_WINDOW_LABEL);
        // Refusing the close keeps the window and its page alive, ready for show_window to bring
        // back.
        return CloseDecision::Prevent;
    }
    // The dock control window is likewise kept and hidden, but without a recorded time, so showing
    // it again never triggers a reload.
    if (window_label == DOCK_CONTROL_WINDOW_LABEL) {
        (void)shell.eval_script(DOCK_CONTROL_WINDOW_LABEL, CLOSE_DOCK_SCRIPT);
        (void)shell.hide_window(DOCK_CONTROL_WINDOW_LABEL);
        return CloseDecision::Prevent;
    }
    // Windows with other labels, the splash among them, close normally.
    return CloseDecision::Allow;
}

}
