#pragma once

#include "common/clock.hpp"
#include "overlay_server/services.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// FIXME: song requests and the cloud services are not built yet. Until they are,
// these stand-ins answer their operations with fixed values of the documented shapes (never
// an error), so that the pages work against an idle program.
namespace vanto::wiring {

struct StandInOptions {
    std::filesystem::path data_dir;
    std::function<std::int64_t()> now_ms;
    // The key-value store the least forms of the state, settings-status and preference
    // operations use; an in-memory map when empty.
    overlay::KvStore kv;
    // The clock of the gift battles, which are real and kept in memory; the system clock
    // when empty.
    std::shared_ptr<Clock const> clock = nullptr;
};

// Every group filled: least forms of the dashboard-state, settings-status and preference
// operations over the key-value store, an idle live session, gift battles of their own, and
// fixed answers for the subsystems not built yet.
overlay::OverlayServices stand_in_services(StandInOptions options);

// An in-memory key-value store (tests and a server run on its own).
overlay::KvStore memory_kv_store();

// The dashboard-state and settings-status least forms, usable with any key-value store.
overlay::ShellServices kv_shell_services(overlay::KvStore kv, std::function<std::int64_t()> now_ms);

// The rest of a comment that starts with the trigger word (ASCII letters compared without
// case; "play" when the word is empty), one "-" or ":" after it dropped, trimmed; empty
// when the comment does not start with the word or has nothing after it.
std::string parse_youtube_trigger_comment(std::string const& comment, std::string const& prefix);

// The built-in page served for every path when no asset table is wired in.
std::optional<overlay::EmbeddedAsset> built_in_index_asset(std::string const& key);

}
