#pragma once

#include "live_client/config.hpp"

namespace vanto::live::testing {

// A client for one account with Indonesian language and region, as most streamers run it.
inline LiveClientConfig id_config()
{
    LiveClientConfig config;
    config.unique_id = "alice";
    config.language = "id";
    config.region = "ID";
    return config;
}

}
