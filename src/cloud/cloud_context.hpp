#pragma once

#include "cloud/cloud_settings.hpp"
#include "common/app_error.hpp"
#include "common/json.hpp"
#include "store/store_ref.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace vanto::cloud {

// The narrow slice of the application that the cloud services work on. The shell builds
// one and keeps it for the life of the program (the sync lock must be shared by every run).
struct CloudContext {
    store::StoreRef store;
    // The read connection's store, for what the package routes only read: the installed
    // packages, the catalog and the session tokens never wait behind a write held up by
    // another process.
    store::StoreRef reads;
    std::filesystem::path data_dir;
    CloudSettings settings;

    // Rewrites saved theme references after a sync; answers how many records changed.
    // Empty: no saved references are repaired.
    std::function<Result<std::size_t>(std::set<std::string> const& installed_keys)> apply_remote_themes;
    // The session's dashboard document (creating the default one when it has none).
    std::function<Result<Json>(std::string const& session_id)> load_app_state;
    // The stored overlay configuration {"config": ...} or an object with "error".
    std::function<Result<Json>(std::string const& session_id, std::string const& overlay_id, std::string const& cfg)>
        get_overlay_config;
    // The live session's latest join sequence, or nothing when its lock failed.
    std::function<std::optional<std::int64_t>()> latest_join_seq;

    // One package sync at a time: two runs would share install folders and the cache.
    std::shared_ptr<std::mutex> package_sync_lock = std::make_shared<std::mutex>();
};

}
