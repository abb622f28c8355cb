#include "overlay_server/reply_cache.hpp"

#include "overlay_server/router.hpp"

#include <algorithm>
#include <chrono>

namespace vanto::overlay {

namespace {

constexpr std::string_view POLLING_PATHS[]
    = { "/api/tiktok/status", "/api/tiktok/joins", "/api/tiktok/messages", "/api/tiktok/events" };

// What an entry holds beside its key and body: its map node, future and shared state.
constexpr std::uint64_t ENTRY_OVERHEAD_BYTES = 256;

bool older(PollVersion const& a, PollVersion const& b)
{
    return a.live_state <= b.live_state && a.store <= b.store && !(a == b);
}

bool shareable(OverlayResponse const& response)
{
    return response.status == 200 && response.reason == "OK" && response.content_type == JSON_CONTENT_TYPE
        && response.extra_headers.empty() && !response.shared_body;
}

bool is_get_or_head(OverlayRequest const& request) { return request.method == "GET" || request.method == "HEAD"; }

// A shared body with the share of the budget it holds, which goes back with the last reply
// that holds the body.
struct ChargedText {
    std::string text;
    detail::BodyBudget::Lease lease;
};

}

OverlayResponse shared_json_reply(std::shared_ptr<std::string const> body)
{
    auto response = json_text_response(200, "OK", {});
    response.shared_body = std::move(body);
    return response;
}

ReplyCache::ReplyCache(detail::BodyBudget& budget)
    : m_budget(budget)
{
}

// A HEAD poll shares GET's reply: a poll moves no cursor on the server (the page sends the
// one it has), so the two read the same thing, and the head then names the very length the
// GET sends.
bool ReplyCache::is_polling_request(OverlayRequest const& request)
{
    return is_get_or_head(request) && std::ranges::find(POLLING_PATHS, request.path) != std::end(POLLING_PATHS);
}

// A static overlay's item is found in the dashboard document's reply, which is shared as it is
// for the document's own reads; the item's reply is a file. A preference is read once by the page
// that stored it, as it loads, never polled, so its reply is not worth keeping.
bool ReplyCache::is_document_request(OverlayRequest const& request)
{
    if (!is_get_or_head(request))
        return false;
    switch (stored_document_read(request)) {
    case StoredDocumentRead::None:
    case StoredDocumentRead::Preference:
    case StoredDocumentRead::DashboardItem:
        return false;
    case StoredDocumentRead::Dashboard:
    case StoredDocumentRead::OverlayConfig:
    case StoredDocumentRead::SongRequests:
        return true;
    }
    return false;
}

std::uint64_t ReplyCache::kept_bytes()
{
    std::lock_guard lock(m_mutex);
    return m_kept_bytes;
}

std::optional<ReplyCache::Place> ReplyCache::place_for(OverlayServices const& services, OverlayRequest const& request)
{
    Shelf* shelf = nullptr;
    std::optional<PollVersion> version;
    if (is_polling_request(request)) {
        if (!services.live.poll_version)
            return std::nullopt;
        shelf = &m_polls;
        version = services.live.poll_version();
    } else if (is_document_request(request)) {
        if (!services.kv.version)
            return std::nullopt;
        shelf = &m_documents;
        if (auto store = services.kv.version())
            version = PollVersion { .live_state = 0, .store = *store };
    }
    if (!version)
        return std::nullopt;
    auto key = shared_reply_key(request);
    if (!key)
        return std::nullopt;
    return Place { .shelf = shelf, .version = *version, .key = std::move(*key) };
}

void ReplyCache::drop(Shelf& shelf, std::unordered_map<std::string, Entry>::iterator entry)
{
    m_kept_bytes -= entry->second.bytes;
    shelf.entries.erase(entry);
}

void ReplyCache::clear(Shelf& shelf)
{
    for (auto const& [key, entry] : shelf.entries)
        m_kept_bytes -= entry.bytes;
    shelf.entries.clear();
}

// Entries being built hold nothing yet and are never dropped for room: their builders and
// those waiting hold their futures.
bool ReplyCache::drop_oldest_kept(Entry const* spared)
{
    Shelf* oldest_shelf = nullptr;
    std::unordered_map<std::string, Entry>::iterator oldest;
    for (auto* shelf : { &m_polls, &m_documents }) {
        for (auto entry = shelf->entries.begin(); entry != shelf->entries.end(); ++entry) {
            if (entry->second.bytes == 0 || &entry->second == spared)
                continue;
            if (!oldest_shelf || entry->second.order < oldest->second.order) {
                oldest_shelf = shelf;
                oldest = entry;
            }
        }
    }
    if (!oldest_shelf)
        return false;
    drop(*oldest_shelf, oldest);
    return true;
}

std::shared_future<ReplyCache::SharedBody> ReplyCache::claim(
    Place const& place, NewEntry new_entry, std::promise<SharedBody>& promise, std::uint64_t& order)
{
    std::lock_guard lock(m_mutex);
    auto& shelf = *place.shelf;
    if (shelf.version && older(place.version, *shelf.version))
        return {};
    if (shelf.version == place.version) {
        if (auto found = shelf.entries.find(place.key); found != shelf.entries.end())
            return found->second.body;
    }
    if (new_entry == NewEntry::Refused)
        return {};
    if (shelf.version != place.version) {
        clear(shelf);
        shelf.version = place.version;
    }
    if (m_polls.entries.size() + m_documents.entries.size() >= MAX_ENTRIES && !drop_oldest_kept(nullptr))
        return {};
    order = ++m_next_order;
    auto future = promise.get_future().share();
    shelf.entries.emplace(place.key, Entry { .body = future, .order = order, .bytes = 0 });
    return future;
}

void ReplyCache::keep(Place const& place, std::uint64_t order, SharedBody const& body)
{
    std::lock_guard lock(m_mutex);
    auto& shelf = *place.shelf;
    auto found = shelf.entries.find(place.key);
    if (found == shelf.entries.end() || found->second.order != order)
        return;
    auto const bytes = body->size() + place.key.size() + ENTRY_OVERHEAD_BYTES;
    if (bytes > MAX_BYTES) {
        drop(shelf, found);
        return;
    }
    while (m_kept_bytes + bytes > MAX_BYTES && drop_oldest_kept(&found->second)) { }
    found->second.bytes = bytes;
    m_kept_bytes += bytes;
}

void ReplyCache::forget(Place const& place, std::uint64_t order)
{
    std::lock_guard lock(m_mutex);
    auto& shelf = *place.shelf;
    auto found = shelf.entries.find(place.key);
    if (found != shelf.entries.end() && found->second.order == order)
        drop(shelf, found);
}

ReplyCache::SharedBody ReplyCache::charged(std::string text)
{
    auto const bytes = text.size();
    auto held = std::make_shared<ChargedText>(
        ChargedText { .text = std::move(text), .lease = m_budget.take_held_shared_reply(bytes) });
    return SharedBody(held, &held->text);
}

std::optional<OverlayResponse> ReplyCache::kept(OverlayServices const& services, OverlayRequest const& request)
{
    auto place = place_for(services, request);
    if (!place)
        return std::nullopt;
    SharedBody body;
    {
        std::lock_guard lock(m_mutex);
        auto& shelf = *place->shelf;
        if (shelf.version != place->version)
            return std::nullopt;
        auto found = shelf.entries.find(place->key);
        if (found == shelf.entries.end()
            || found->second.body.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return std::nullopt;
        body = found->second.body.get();
    }
    if (!body)
        return std::nullopt;
    return shared_json_reply(std::move(body));
}

std::optional<OverlayResponse> ReplyCache::answer(OverlayServices const& services, OverlayRequest const& request,
    NewEntry new_entry, std::function<std::optional<OverlayResponse>()> const& build)
{
    auto place = place_for(services, request);
    if (!place)
        return build();
    std::promise<SharedBody> promise;
    std::uint64_t order = 0;
    auto future = claim(*place, new_entry, promise, order);
    if (!future.valid())
        return build();
    if (order == 0) {
        if (auto body = future.get())
            return shared_json_reply(std::move(body));
        // The builder's reply could not be shared (a failure): this request builds its own.
        return build();
    }

    // Whatever fails before the reply is kept, running out of memory while keeping it too,
    // forgets the entry: those waiting build their own, and the next request builds it again
    // rather than finding a promise that was never kept.
    auto give_up = [&] {
        promise.set_value(nullptr);
        forget(*place, order);
    };
    std::optional<OverlayResponse> built;
    SharedBody body;
    try {
        built = build();
        if (built && shareable(*built))
            body = charged(std::move(built->body));
    } catch (...) {
        give_up();
        throw;
    }
    if (!body) {
        give_up();
        return built;
    }
    promise.set_value(body);
    keep(*place, order, body);
    return shared_json_reply(std::move(body));
}

}
