#pragma once

#include "common/clock.hpp"
#include "common/json.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vanto::live_session {

// The newest events, each kept with its compact JSON text, written once when the event is
// added: every poll then copies a reference to that text instead of the event, and twenty
// overlay pages do not serialize the same event twenty times. Events never change once
// added, so the text stays true, and the event itself can be shared with whoever else
// holds it (the writer, the listeners).
class EventRing {
public:
    struct Entry {
        std::shared_ptr<Json const> value;
        std::shared_ptr<std::string const> text;
        // Read once from the value, for the polls that pick events by kind: event_seq, the
        // "eventType" text (none when it is not a text) and whether the event is a highlight.
        std::int64_t seq = 0;
        std::optional<std::string> event_type;
        bool highlighted = false;
    };

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Json;
        using difference_type = std::ptrdiff_t;
        using pointer = Json const*;
        using reference = Json const&;

        const_iterator() = default;
        explicit const_iterator(std::deque<Entry>::const_iterator at)
            : m_at(at)
        {
        }
        reference operator*() const { return *m_at->value; }
        pointer operator->() const { return m_at->value.get(); }
        const_iterator& operator++()
        {
            ++m_at;
            return *this;
        }
        const_iterator operator++(int)
        {
            auto before = *this;
            ++m_at;
            return before;
        }
        bool operator==(const_iterator const&) const = default;

    private:
        std::deque<Entry>::const_iterator m_at;
    };

    void push_back(Json value);
    void push_back(std::shared_ptr<Json const> value);
    void pop_front() { m_entries.pop_front(); }
    void pop_back() { m_entries.pop_back(); }
    void clear() { m_entries.clear(); }
    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    Json const& front() const { return *m_entries.front().value; }
    Json const& back() const { return *m_entries.back().value; }
    std::shared_ptr<std::string const> const& back_text() const { return m_entries.back().text; }
    const_iterator begin() const { return const_iterator(m_entries.begin()); }
    const_iterator end() const { return const_iterator(m_entries.end()); }
    std::deque<Entry> const& entries() const { return m_entries; }

private:
    std::deque<Entry> m_entries;
};

// The one in-memory record of the live connection, held in the shared state behind the
// TikTok state lock. Field names follow the status object the pages see.
struct TikTokState {
    std::string username;
    std::string roomId;
    std::string liveSessionKey;
    std::string status = "disconnected";
    std::string lastError;
    std::string lastWarning;
    // Newest last; at most 500 messages and 300 joins are kept.
    EventRing messages;
    std::deque<Json> joins;
    std::map<std::string, std::int64_t> eventTotals;
    std::int64_t messageCount = 0;
    std::int64_t joinCount = 0;
    std::int64_t viewerCount = 0;
    std::int64_t totalViewerCount = 0;
    std::int64_t lastMessageAt = 0;
    std::int64_t updatedAt = 0;
    std::int64_t messageSeq = 0;
    std::int64_t joinSeq = 0;
    std::int64_t clearSeq = 0;
    // Every stored event of liveSessionKey numbered from here on was also put on `messages`
    // by this process (until the list drops it), so a poll from here needs no stored row.
    // Rows numbered below it may exist only in the store: from an earlier run that used the
    // same session, or stored before the key was adopted.
    std::int64_t messagesCoverFrom = 1;
    // Moves with every connect or disconnect: a session task whose generation is gone stops.
    std::uint64_t generation = 0;
    // Moves only when the lists start over for another session (a connect). A disconnect keeps
    // the lists on show, so a clear that waited for the database while one came still empties
    // them: they are the lists of the rows it deleted.
    std::uint64_t listsEpoch = 0;
    bool isConnected = false;
    bool isConnecting = false;
    bool active = false;
};

// A chat highlight, which the messages polls that pick events by kind always take.
bool is_highlight_event(Json const& event);

// The "seq" of an event when it is a whole number within the signed 64-bit range.
std::optional<std::int64_t> exact_event_seq(Json const& event);

// The "eventType" of an event when it is a text.
std::optional<std::string> event_type_text(Json const& event);

// Where the connection stands. The status text and the two flags the pages read are set
// together by set_connection_phase, so that they never disagree.
enum class ConnectionPhase { Disconnected, Connecting, Connected, Error };

// status "disconnected", "connecting", "connected" or "error"; isConnected only when
// connected, isConnecting only while connecting.
void set_connection_phase(TikTokState& state, ConnectionPhase phase);

inline constexpr char const* TIKTOK_STATE_LOCK_FAILED = "TikTok state lock failed.";

// A fresh record in status "disconnected": empty texts, lists and totals, counters 0, and
// updatedAt the current Unix ms (0 before 1970).
TikTokState set_tiktok_disconnected();
TikTokState set_tiktok_disconnected(Clock const& clock);

// Bounds of the in-memory lists: the newest entries stay.
inline constexpr std::size_t MESSAGES_KEPT = 500;
inline constexpr std::size_t JOINS_KEPT = 300;

// The fourteen-key status object the pages and the overlay server see. Pure: the caller
// holds the lock or owns the record.
Json tiktok_status_json(TikTokState const& state);

// Appends a copy and drops the oldest entries beyond `bound`.
template<class List, class Entry> void push_bounded(List& list, Entry entry, std::size_t bound)
{
    list.push_back(std::move(entry));
    while (list.size() > bound)
        list.pop_front();
}

}
