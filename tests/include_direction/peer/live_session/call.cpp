#include "common/json.hpp"
#include "overlay_server/services.hpp"
