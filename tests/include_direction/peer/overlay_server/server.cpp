#include "common/json.hpp"
