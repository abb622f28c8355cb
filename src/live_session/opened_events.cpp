/*
 * Caches decrypted events under their sealed bytes in two maps, so that a repeated poll skips
 * decryption and parsing. A hit in the older map moves the entry to the recent one, and a full
 * recent map replaces the older, dropping what was not asked for since.
 */
#include "live_session/opened_events.hpp"

#include "common/collections.hpp"
#include "live_session/tiktok_state.hpp"

#include <algorithm>
#include <utility>

namespace vanto::live_session {

OpenedEvents::OpenedEvents(std::size_t kept)
    : m_kept(std::max<std::size_t>(kept, 1))
{
}

std::shared_ptr<OpenedEvent const> OpenedEvents::open(
    store::PayloadCipher const& cipher, std::span<std::uint8_t const> sealed)
{
    std::string_view key(reinterpret_cast<char const*>(sealed.data()), sealed.size());
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_recent.find(key); found != m_recent.end())
            return found->second;
        if (auto found = m_older.find(key); found != m_older.end()) {
            // Taken out before make_room(), which may discard the whole older map and this entry
            // with it.
            auto entry = m_older.extract(found);
            make_room();
            return m_recent.insert(std::move(entry)).position->second;
        }
    }
    // Opened outside the lock: other polls find what is already open meanwhile.
    auto value = store::decrypt_payload(cipher, sealed);
    if (!value)
        return nullptr;
    auto opened = std::make_shared<OpenedEvent const>(OpenedEvent {
        .text = to_compact_json(*value),
        .exact_seq = exact_event_seq(*value),
        .seq = event_seq(*value),
        .event_type = event_type_text(*value),
    });
    std::lock_guard lock(m_mutex);
    make_room();
    // If another thread opened the same bytes meanwhile, emplace keeps its entry; both values are
    // equal.
    m_recent.emplace(std::string(key), opened);
    return opened;
}

void OpenedEvents::make_room()
{
    // With m_kept 2, opening A, B, C leaves A and B older and C recent; asking for A, then opening
    // D, drops B.
    if (m_recent.size() >= m_kept)
        m_older = std::exchange(m_recent, {});
}

}
