#pragma once

#include "overlay_server/detail/loop.hpp"

// Accepting connections on a loop's listener and giving each its place, or the busy reply.
namespace vanto::overlay::detail {

struct ServerShared;

// Starts taking the connections that wait on the loop's listener; on the loop's thread.
void start_accepting(ServerShared& shared, Loop& loop);

}
