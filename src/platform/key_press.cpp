/*
 * Translates virtual-key codes to X keysyms and plays them as one chord on an X display. The whole
 * list becomes keycodes before the first event is sent, so an unknown code fails with no key
 * pressed. The connection belongs to one call, and its unique_ptr closes it on each return path.
 */
#include "platform/key_press.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <memory>
#include <ranges>
#include <thread>
#include <vector>

namespace vanto::platform {

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

}

std::optional<unsigned long> keysym_of_virtual_key(std::uint8_t code)
{
    // Digit and letter codes equal their ASCII values, so an offset is enough: 67 ('C') gives
    // XK_c. Letters map to the lower-case keysym; a capital needs code 16 (shift) in the list too.
    if (code >= '0' && code <= '9')
        return XK_0 + (code - '0');
    if (code >= 'A' && code <= 'Z')
        return XK_a + (code - 'A');
    // 112 gives XK_F1 and 135 gives XK_F24.
    if (code >= 112 && code <= 135)
        return XK_F1 + (code - 112);
    switch (code) {
    case 8:
        return XK_BackSpace;
    case 9:
        return XK_Tab;
    case 13:
        return XK_Return;
    case 16:
        return XK_Shift_L;
    case 17:
        return XK_Control_L;
    case 18:
        return XK_Alt_L;
    case 27:
        return XK_Escape;
    case 32:
        return XK_space;
    case 33:
        return XK_Page_Up;
    case 34:
        return XK_Page_Down;
    case 35:
        return XK_End;
    case 36:
        return XK_Home;
    case 37:
        return XK_Left;
    case 38:
        return XK_Up;
    case 39:
        return XK_Right;
    case 40:
        return XK_Down;
    case 46:
        return XK_Delete;
    case 91:
        return XK_Super_L;
    default:
        return std::nullopt;
    }
}

Result<void> press_virtual_keys(std::span<std::uint8_t const> codes, KeyPressOptions const& options)
{
    // A null name makes XOpenDisplay use DISPLAY.
    auto const* name = options.display_name ? options.display_name->c_str() : nullptr;
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(name));
    if (!display)
        return fail_message("No X display is available for key presses (DISPLAY is unset or cannot be opened).");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
        return fail_message("The X display has no XTest extension for key presses.");

    std::vector<KeyCode> keys;
    keys.reserve(codes.size());
    for (auto code : codes) {
        auto keysym = keysym_of_virtual_key(code);
        // XKeysymToKeycode returns 0 when no key carries the keysym, so 0 stands for both kinds of
        // unknown code.
        KeyCode key = keysym ? XKeysymToKeycode(display.get(), *keysym) : 0;
        if (key == 0)
            return fail_message(fmt::format("No key on the X display for key code {}.", code));
        keys.push_back(key);
    }
    for (auto key : keys)
        XTestFakeKeyEvent(display.get(), key, True, CurrentTime);
    // Xlib buffers requests. Without this sync the presses could wait out the pause in the buffer
    // and arrive together with the releases.
    XSync(display.get(), False);
    std::this_thread::sleep_for(options.hold);
    // For Ctrl then C, C goes up while Ctrl is still down.
    for (auto key : std::views::reverse(keys))
        XTestFakeKeyEvent(display.get(), key, False, CurrentTime);
    XSync(display.get(), False);
    return {};
}

}
