#pragma once

#include "cloud/cloud_context.hpp"

namespace vanto::cloud {

// Brings the cloud state up to date once at launch: the update check, then the remote
// configuration, then the package sync (both unforced), each awaited before the next. Every
// answer and every failure is dropped: the pages see only what the three store.
void startup_sync_task(CloudContext const& context);

}
