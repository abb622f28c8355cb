#pragma once

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "platform/shell/command_bridge.hpp"
#include "platform/shell/icon_image.hpp"
#include "platform/shell/shell_operations.hpp"
#include "platform/shell/window_settings.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vanto {

// What a close request of a window turns into.
enum class CloseDecision { Allow, Prevent };

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TrayConfig {
    std::string id = "main";
    std::optional<IconImage> icon;
    std::string tooltip;
    std::vector<TrayMenuItem> items;
    bool menu_on_left_click = false;
};

struct TrayEvent {
    enum class Kind { MenuItem, LeftClick };

    Kind kind = Kind::LeftClick;
    std::string item_id;
};

enum class MessageBoxAnswer { Yes, No };

enum class SingleInstanceRole { Primary, Secondary };

// One answer of the asset scheme.
struct AssetResponse {
    std::vector<std::uint8_t> bytes;
    std::string mime_type;
};

// Given the path of an asset-scheme request (query and fragment removed), the content to
// serve, or none for "not found".
using AssetResolver = std::function<std::optional<AssetResponse>(std::string_view path)>;
using CloseRequestHandler = std::function<CloseDecision(std::string const& window_label)>;
using TrayHandler = std::function<void(TrayEvent const&)>;
using SecondInstanceHandler = std::function<void(std::vector<std::string> const& arguments)>;
using QuitRequestHandler = std::function<void()>;

// The desktop web-view shell as the application sees it. Every operation may be called from
// any thread; handlers are called on the thread that runs the event loop. Handlers are set
// before run().
class Shell {
public:
    virtual ~Shell() = default;

    // Windows, found by label. Operations on a label that does not exist fail.
    virtual Result<void> create_window(WindowSettings const& settings) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual Result<void> show_window(std::string_view label) = 0;
    virtual Result<void> hide_window(std::string_view label) = 0;
    virtual Result<void> focus_window(std::string_view label) = 0;
    virtual Result<void> unminimize_window(std::string_view label) = 0;
    virtual Result<bool> is_window_visible(std::string_view label) const = 0;
    virtual Result<void> close_window(std::string_view label) = 0;
    virtual Result<void> eval_script(std::string_view label, std::string_view script) = 0;
    virtual Result<std::string> current_url(std::string_view label) const = 0;
    virtual Result<void> navigate(std::string_view label, std::string_view url) = 0;
    // Runs `body` as a function in the page's own world of the window and calls `done` on the
    // event loop's thread once it answered (a promise it gives back has settled), or once
    // `limit` has passed, whichever comes first: a page that hangs holds up nothing longer.
    // Without such a window, or a page that runs scripts, `done` runs at once.
    virtual void call_page(std::string_view /*label*/, std::string_view /*body*/, std::chrono::milliseconds /*limit*/,
        std::function<void()> done)
    {
        auto answer = std::move(done);
        answer();
    }

    // A close request (the user closing a window) asks this handler first; Prevent keeps the
    // window. Without a handler the window closes.
    virtual void set_close_request_handler(CloseRequestHandler handler) = 0;

    // Sends a named event to every page that listens for it; the payload reaches the page's
    // listener as a function argument, never as script text.
    virtual Result<void> emit_event(std::string_view event, Json const& payload) = 0;

    // The command bridge: every call of a page is first checked, then answered by the shell's
    // own operations or by the application's handler. A backend offers the bridge to top-level
    // frames only and fills in the calling window's label and the origin of that window's
    // top-level page itself; nothing a page sends decides either. Pages see it as
    // window.vanto.invoke(name, args) and window.vanto.on(event, handler), the latter built on
    // SHELL_EVENT_LISTEN ({event}) and SHELL_EVENT_UNLISTEN ({event, eventId}).
    virtual void set_access_check(AccessCheck check) = 0;
    virtual void set_command_handler(CommandHandler handler) = 0;
    // The commands whose calls carry files (LargeCommand); every other call keeps the general limit.
    virtual void set_large_commands(std::vector<LargeCommand> commands) = 0;
    // Where the shell writes what went wrong out of any page's sight: a command that threw,
    // an asset that could not be read.
    virtual void set_log(ShellLog log) = 0;

    // The scheme that serves the embedded front end to the windows (page_url.hpp).
    virtual void set_asset_resolver(AssetResolver resolver) = 0;

    // The tray icon with its menu; clicks and menu items go to the handler.
    virtual Result<void> create_tray(TrayConfig const& config) = 0;
    virtual void set_tray_handler(TrayHandler handler) = 0;

    // A modal Yes/No question; blocks the caller until it is answered. There is one question
    // at a time: asked again while one is open, the open one comes to the front and the
    // second call answers No at once, so that the first answer takes effect without waiting
    // for another.
    virtual MessageBoxAnswer ask_yes_no(std::string_view title, std::string_view text) = 0;

    // A modal notice of an error with a single button; blocks the caller until it is closed.
    // Nothing to show it on (no display) returns at once.
    virtual void show_error(std::string_view title, std::string_view text) = 0;

    // Registers this process as the application's one instance. A Secondary process has
    // handed its arguments to the running one and should end.
    virtual Result<SingleInstanceRole> register_single_instance(std::string_view identifier) = 0;
    virtual void set_second_instance_handler(SecondInstanceHandler handler) = 0;

    // Hands an http or https address to the system's default handler (is_openable_url).
    virtual Result<void> open_url(std::string_view url) = 0;

    // A request to quit from outside the windows (SIGINT, SIGTERM, SIGHUP as a logout sends):
    // the handler runs on the thread that runs the event loop, as the tray's Quit does, and ends
    // the program its own way; without a handler the loop ends with code 0. request_quit() may
    // be called from any thread, also before the loop runs.
    virtual void set_quit_request_handler(QuitRequestHandler handler) = 0;
    virtual void request_quit() = 0;

    // Runs the event loop on the calling thread until exit() is called; returns its code.
    virtual int run() = 0;
    virtual void exit(int code) = 0;
};

// The MIME type the asset scheme sends for a key, from its extension.
std::string mime_type_for_path(std::string_view path);

}
