#pragma once

// Reads a page of the desktop program as the page itself sees it: its fields' values, which
// part of it is open. WebKit serves its remote inspector on a loopback port when the program
// starts with WEBKIT_INSPECTOR_HTTP_SERVER in its environment; a test evaluates a script in a
// window's page there, instead of comparing pixels that fonts and styles may draw otherwise.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vanto::e2e {

class PageInspector {
public:
    // The inspector of a program started with `environment_entry()` in its environment.
    explicit PageInspector(std::uint16_t port)
        : m_port(port)
    {
    }

    std::string environment_entry() const;

    // The string that `expression` gives in the page of the window whose address begins with
    // `address_prefix`, read within `limit`; nothing when no such page answers in time or the
    // expression throws or gives no string. The page is looked up at each call, so that a
    // page reloaded by its window is read as it is now.
    std::optional<std::string> evaluate(
        std::string_view address_prefix, std::string_view expression, std::chrono::milliseconds limit) const;

    // The same in the frame of that page whose address begins with `frame_prefix` (the Dock's
    // window frames its page from the overlay server, another origin than the window's page).
    std::optional<std::string> evaluate_in_frame(std::string_view address_prefix, std::string_view frame_prefix,
        std::string_view expression, std::chrono::milliseconds limit) const;

private:
    std::uint16_t m_port;
};

}
