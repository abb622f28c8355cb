#pragma once

#include "overlay_server/detail/body_budget.hpp"
#include "overlay_server/request.hpp"
#include "overlay_server/response.hpp"
#include "overlay_server/services.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vanto::overlay {

// The replies of the polling routes (status, joins, messages, events) and of the routes that
// show one stored document (the dashboard state, an overlay's configuration, the song-request
// list), built once per change of what they show and shared, as immutable bytes, by every
// request that asks the same while nothing changed. Requests that arrive while a reply is
// being built wait for it instead of building it again.
//
// Two requests ask the same when their route reads the same of them (shared_reply_key), so a
// query the route ignores makes no new entry. The kept replies hold at most MAX_BYTES (their
// keys and bookkeeping counted) in at most MAX_ENTRIES entries: the oldest go first, and a reply
// larger than that is shared by the requests waiting for it but not kept. Every shared body is
// charged to the server's body budget for as long as anything holds it, kept or being written.
class ReplyCache {
public:
    static constexpr std::uint64_t MAX_BYTES = 4ULL * 1024 * 1024;
    static constexpr std::size_t MAX_ENTRIES = 256;

    explicit ReplyCache(detail::BodyBudget& budget);
    ReplyCache(ReplyCache const&) = delete;
    ReplyCache& operator=(ReplyCache const&) = delete;

    // Whether a request may make a new entry. A request another site's page makes (an <img>
    // on any web page) may not: it would let that page fill the cache. It may still share what
    // is kept, or what is being built.
    enum class NewEntry : std::uint8_t { Allowed, Refused };

    // The cached reply for the request when it is a polling or document GET or HEAD and the
    // version is known; otherwise, or when the reply cannot be shared (anything but a 200 JSON
    // reply), the reply that `build` makes. Nothing when `build` makes none.
    std::optional<OverlayResponse> answer(OverlayServices const& services, OverlayRequest const& request,
        NewEntry new_entry, std::function<std::optional<OverlayResponse>()> const& build);

    // The reply of a polling or document request when one is built and kept for the current
    // version; nothing otherwise. Never builds and never waits on a reply being built, so that
    // an event loop may ask: the version is read from memory, never from the database.
    std::optional<OverlayResponse> kept(OverlayServices const& services, OverlayRequest const& request);

    // What the kept replies hold, by the count MAX_BYTES bounds.
    std::uint64_t kept_bytes();

    static bool is_polling_request(OverlayRequest const& request);
    static bool is_document_request(OverlayRequest const& request);

private:
    using SharedBody = std::shared_ptr<std::string const>;

    struct Entry {
        std::shared_future<SharedBody> body;
        // When it was claimed: the oldest kept entry goes first, and a builder finds its own
        // entry by it once built.
        std::uint64_t order = 0;
        // What it holds once kept, by the bound's count; 0 while it is being built.
        std::uint64_t bytes = 0;
    };

    // The replies kept for one version of what a kind of route shows.
    struct Shelf {
        std::optional<PollVersion> version;
        std::unordered_map<std::string, Entry> entries;
    };

    // What a request is answered from: its shelf, the version of what it shows now and its key;
    // nothing when the request is neither kind, or the version cannot be told.
    struct Place {
        Shelf* shelf;
        PollVersion version;
        std::string key;
    };
    std::optional<Place> place_for(OverlayServices const& services, OverlayRequest const& request);

    // The entry of the request's key, or a new one this request builds (`order` set to its
    // order): entries of other versions are dropped. Nothing when the request is to build its
    // reply unshared: an older version than the kept one, or no new entry allowed or room for one.
    std::shared_future<SharedBody> claim(
        Place const& place, NewEntry new_entry, std::promise<SharedBody>& promise, std::uint64_t& order);
    // Keeps the built body under its entry when it fits the bound, the oldest entries let go of
    // to make room; else, or when the entry has gone meanwhile, forgets it.
    void keep(Place const& place, std::uint64_t order, SharedBody const& body);
    void forget(Place const& place, std::uint64_t order);
    // With the lock held.
    void drop(Shelf& shelf, std::unordered_map<std::string, Entry>::iterator entry);
    void clear(Shelf& shelf);
    bool drop_oldest_kept(Entry const* spared);
    // The body charged to the budget until the last reply that holds it goes.
    SharedBody charged(std::string text);

    detail::BodyBudget& m_budget;
    std::mutex m_mutex;
    Shelf m_polls;
    Shelf m_documents;
    std::uint64_t m_kept_bytes = 0;
    std::uint64_t m_next_order = 0;
};

// The shareable reply for a body: 200 "OK", the JSON content type, no extra headers.
OverlayResponse shared_json_reply(std::shared_ptr<std::string const> body);

}
