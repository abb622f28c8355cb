#pragma once

#include "common/json.hpp"
#include "store/sealed_payload.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vanto::live_session {

// A stored event opened for a messages reply written as text: its compact JSON text and what
// the reply orders and picks it by.
struct OpenedEvent {
    std::string text;
    // The "seq" when it is a whole number within the signed 64-bit range.
    std::optional<std::int64_t> exact_seq;
    // event_seq of the event.
    std::int64_t seq = 0;
    // The "eventType" when it is a text.
    std::optional<std::string> event_type;
};

// Stored events as opened before, by their sealed bytes. The leaderboards ask for the newest
// 500 events of a kind every 1.5 seconds, and most of those rows are older than the
// in-memory list: without this every such poll decrypts, parses and writes out the same
// rows again. Sealed bytes open to the same event every time under the one cipher of the
// store, so an entry never goes stale. The newest rows opened stay; the oldest are dropped.
class OpenedEvents {
public:
    explicit OpenedEvents(std::size_t kept = 2048);

    // The opened event, or nothing when the bytes do not open to JSON.
    std::shared_ptr<OpenedEvent const> open(store::PayloadCipher const& cipher, std::span<std::uint8_t const> sealed);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view bytes) const { return std::hash<std::string_view> {}(bytes); }
    };
    using Map = std::unordered_map<std::string, std::shared_ptr<OpenedEvent const>, Hash, std::equal_to<>>;

    // Under the lock: turns the generations over when the recent one is full.
    void make_room();

    std::size_t m_kept;
    std::mutex m_mutex;
    // Two generations: entries used since the last turn, and those of the turn before. An
    // entry found among the older is moved up, so whatever the polls keep asking for stays.
    Map m_recent;
    Map m_older;
};

}
