#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vanto {

// Where a window's page comes from: one of the application's own pages, served by the shell
// from the embedded front end, or an outside address (the splash page's file address).
struct WindowPage {
    enum class Kind { App, External };

    Kind kind = Kind::App;
    std::string location = "index.html";

    static WindowPage app(std::string path) { return { Kind::App, std::move(path) }; }
    static WindowPage external(std::string url) { return { Kind::External, std::move(url) }; }

    bool operator==(WindowPage const&) const = default;
};

// What a window draws by itself under its page until the page paints over it, so that its first
// frame already says something while the web engine starts (seconds on a busy machine): lines of
// text, centred on the window's background colour, styled by a CSS sheet that names the column
// "#first-frame" and its lines "#first-frame-line-0", "#first-frame-line-1", ... The page must
// paint an opaque backdrop of its own. Nothing when there are no lines.
struct FirstFrame {
    std::vector<std::string> lines;
    std::string style;

    bool operator==(FirstFrame const&) const = default;
};

// The shell's record for one window to create. Members keep the shell's defaults unless a
// record sets them; sizes are logical pixels.
struct WindowSettings {
    std::string label = "main";
    WindowPage page;
    std::optional<std::string> title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool centered = false;
    bool visible = true;
    bool create_at_start = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool focus = true;
    bool focusable = true;
    bool drag_drop = true;
    bool transparent = false;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool visible_on_all_workspaces = false;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool incognito = false;
    bool javascript_disabled = false;
    bool use_https_scheme = false;
    bool general_autofill = true;
    std::optional<std::string> user_agent;
    // What the web view shows until its page first paints (a CSS colour, "#rrggbb"); the engine's
    // own white when absent.
    std::optional<std::string> background_color;
    FirstFrame first_frame;
    std::optional<bool> devtools;

    bool operator==(WindowSettings const&) const = default;
};

}
