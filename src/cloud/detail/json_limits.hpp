#pragma once

#include "common/json.hpp"

namespace vanto::cloud::detail {

// Limits for JSON from the cloud: a catalogue or a signed manifest is small and flat.
inline constexpr JsonLimits CLOUD_JSON_LIMITS { .max_bytes = 8 * 1024 * 1024, .max_depth = 64 };

}
