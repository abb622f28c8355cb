#include "common/json.hpp"
#include "store/kv_store.hpp"
