#pragma once

#include <string>

namespace vanto::overlay {

// Whether the overlay server is listening, and the text of its last failure.
struct OverlayServerStatus {
    bool running = false;
    std::string last_error;
};

}
