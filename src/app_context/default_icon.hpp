#pragma once

#include "platform/shell/icon_image.hpp"

namespace vanto {

// The program's icon at 16 × 16: a black disc with a smoothed rim and a white triangle
// pointing up in its middle, as RGBA in read-only data.
IconImage default_window_icon();

}
