#include "store/database.hpp"
#include "store/detail/json_members.hpp"
