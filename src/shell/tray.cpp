#include "shell/tray.hpp"

#include "app_context/windows.hpp"
#include "shell/app.hpp"
#include "shell/desktop_state.hpp"
#include "shell/windows.hpp"

namespace vanto {

TrayConfig tray_config(ShellApp const& app)
{
    TrayConfig config;
    config.icon = app.context().default_window_icon;
    config.tooltip = "VANTO Vovodu Zozurez";
    // An empty id marks the separator between the two items.
    config.items = {
        { std::string(TRAY_SHOW_ITEM), "Show VANTO" },
        { "", "" },
        { std::string(TRAY_QUIT_ITEM), "Quit" },
    };
    config.menu_on_left_click = false;
    return config;
}

Result<void> build_tray(ShellApp& app)
{
    std::weak_ptr<ShellApp> weak = app.weak_from_this();
    app.shell().set_tray_handler([weak](TrayEvent const& event) {
        if (auto strong = weak.lock())
            on_tray_event(*strong, event);
    });
    return app.shell().create_tray(tray_config(app));
}

void on_tray_event(ShellApp& app, TrayEvent const& event)
{
    if (event.kind == TrayEvent::Kind::LeftClick) {
        show_window(app, MAIN_WINDOW_LABEL);
        return;
    }
    if (event.item_id == TRAY_SHOW_ITEM) {
        show_window(app, MAIN_WINDOW_LABEL);
        return;
    }
    if (event.item_id == TRAY_QUIT_ITEM && confirm_quit(app))
        quit_app(app);
}

bool confirm_quit(ShellApp& app) { return app.shell().ask_yes_no(QUIT_TITLE, QUIT_QUESTION) == MessageBoxAnswer::Yes; }

void quit_app(ShellApp& app)
{
    if (auto state = app.state()) {
        if (auto flag = state->quitting.lock())
            **flag = true;
    }
    // What the streamer typed and the page has not stored yet (its pause not over, a failed
    // save's second try) is stored before the process goes.
    std::weak_ptr<ShellApp> weak = app.weak_from_this();
    app.shell().call_page(MAIN_WINDOW_LABEL, FLUSH_PAGE_BODY, FLUSH_PAGE_LIMIT, [weak] {
        if (auto strong = weak.lock())
            strong->shell().exit(0);
    });
}

}
