#include "app_context/windows.hpp"

#include "app_context/config.hpp"

namespace vanto {

WindowSettings main_window_settings()
{
    WindowSettings window;
    window.label = std::string(MAIN_WINDOW_LABEL);
    window.page = WindowPage::app("tiktok.html");
    window.title = std::string(PRODUCT_NAME);
    window.width = 1000;
    window.height = 800;
    window.min_width = 1000;
    window.min_height = 800;
    window.centered = true;
    window.visible = false;
    // The pages' own dark backdrop (app.css's --bg) from the window's first frame, not the web
    // view's white while the page loads.
    window.background_color = "#0f0d17";
    return window;
}

WindowSettings dock_control_window_settings()
{
    WindowSettings window;
    window.label = std::string(DOCK_CONTROL_WINDOW_LABEL);
    window.page = WindowPage::app("dock-dialog.html");
    window.title = "VANTO Dock Control";
    window.width = 660;
    window.height = 760;
    window.min_width = 520;
    window.min_height = 620;
    window.centered = true;
    window.visible = false;
    // The window page's backdrop (dock-dialog.css) from its first frame.
    window.background_color = "#100c1c";
    return window;
}

std::vector<WindowSettings> application_windows() { return { main_window_settings(), dock_control_window_settings() }; }

}
