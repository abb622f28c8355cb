#pragma once

#include "common/clock.hpp"
#include "overlay_server/services.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Services for an overlay server that runs without the application: the route tests, the
// standalone server of the browser test and the load benchmark. They answer with fixed values
// of the shapes the pages expect (never an error), keep what is written in memory, and run
// real gift battles of their own. The application never uses them: it wires every operation
// from its subsystems.
namespace vanto::fakes {

// A stored entry's value as the stand-ins' own operations read it (a preference, the document a
// change is applied to), which no route's permit covers.
using KvPeek = std::function<Result<std::optional<Json>>(std::string const& name_space, std::string const& key)>;

struct StandInOptions {
    std::filesystem::path data_dir;
    std::function<std::int64_t()> now_ms;
    // The key-value store of the state, settings-status and preference operations, and how the
    // stand-ins read it; an in-memory map when empty.
    overlay::KvStore kv;
    KvPeek peek = {};
    // The clock of the gift battles; the system clock when empty.
    std::shared_ptr<Clock const> clock = nullptr;
};

// Every member of every group filled.
overlay::OverlayServices stand_in_services(StandInOptions options);

// An in-memory key-value store, and its reads for the stand-ins.
struct MemoryKv {
    overlay::KvStore kv;
    KvPeek peek;
};
MemoryKv memory_kv_store();

// Dashboard state, settings status and preferences over any key-value store.
overlay::ShellServices kv_shell_services(overlay::KvStore kv, KvPeek peek, std::function<std::int64_t()> now_ms);

// The overlay server's game routes over battles of their own.
overlay::GameServices own_game_services(std::shared_ptr<Clock const> clock);

// The built-in page served for every path when no asset folder is given.
std::optional<overlay::EmbeddedAsset> built_in_index_asset(std::string const& key);

}
