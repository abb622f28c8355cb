#include "common/json.hpp"
#include "telemetry/report.hpp"
