#include "overlay_server/reply_cache.hpp"

#include <algorithm>
#include <chrono>

namespace vanto::overlay {

namespace {

constexpr std::string_view POLLING_PATHS[]
    = { "/api/tiktok/status", "/api/tiktok/joins", "/api/tiktok/messages", "/api/tiktok/events" };

// The routes whose reply is one stored document as read, and changes only with a write of it.
constexpr std::string_view DOCUMENT_PATHS[] = { "/api/state", "/api/overlay/config", "/api/song-requests" };

// Distinct queries kept per version; pages poll with a handful.
constexpr std::size_t MAX_ENTRIES = 256;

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

}

OverlayResponse shared_json_reply(std::shared_ptr<std::string const> body)
{
    auto response = json_text_response(200, "OK", {});
    response.shared_body = std::move(body);
    return response;
}

// A HEAD poll shares GET's reply: a poll moves no cursor on the server (the page sends the
// one it has), so the two read the same thing, and the head then names the very length the
// GET sends.
bool ReplyCache::is_polling_request(OverlayRequest const& request)
{
    return is_get_or_head(request) && std::ranges::find(POLLING_PATHS, request.path) != std::end(POLLING_PATHS);
}

bool ReplyCache::is_document_request(OverlayRequest const& request)
{
    return is_get_or_head(request) && std::ranges::find(DOCUMENT_PATHS, request.path) != std::end(DOCUMENT_PATHS);
}

std::optional<std::pair<ReplyCache::Shelf*, PollVersion>> ReplyCache::shelf_for(
    OverlayServices const& services, OverlayRequest const& request)
{
    if (is_polling_request(request)) {
        if (!services.live.poll_version)
            return std::nullopt;
        auto version = services.live.poll_version();
        if (!version)
            return std::nullopt;
        return std::pair { &m_polls, *version };
    }
    if (is_document_request(request)) {
        if (!services.kv.version)
            return std::nullopt;
        auto version = services.kv.version();
        if (!version)
            return std::nullopt;
        return std::pair { &m_documents, PollVersion { .live_state = 0, .store = *version } };
    }
    return std::nullopt;
}

std::shared_future<ReplyCache::SharedBody> ReplyCache::claim(
    Shelf& shelf, std::string const& key, PollVersion version, std::promise<SharedBody>& promise, bool& builder)
{
    builder = false;
    std::lock_guard lock(m_mutex);
    if (shelf.version && older(version, *shelf.version))
        return {};
    if (shelf.version != version || shelf.entries.size() >= MAX_ENTRIES) {
        shelf.entries.clear();
        shelf.version = version;
    }
    if (auto found = shelf.entries.find(key); found != shelf.entries.end())
        return found->second;
    builder = true;
    auto future = promise.get_future().share();
    shelf.entries.emplace(key, future);
    return future;
}

std::optional<OverlayResponse> ReplyCache::kept(OverlayServices const& services, OverlayRequest const& request)
{
    auto shelf = shelf_for(services, request);
    if (!shelf)
        return std::nullopt;
    auto [kept, version] = *shelf;
    auto key = request.path + '?' + request.query;
    SharedBody body;
    {
        std::lock_guard lock(m_mutex);
        if (kept->version != version)
            return std::nullopt;
        auto found = kept->entries.find(key);
        if (found == kept->entries.end()
            || found->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return std::nullopt;
        body = found->second.get();
    }
    if (!body)
        return std::nullopt;
    return shared_json_reply(std::move(body));
}

std::optional<OverlayResponse> ReplyCache::answer(OverlayServices const& services, OverlayRequest const& request,
    std::function<std::optional<OverlayResponse>()> const& build)
{
    auto shelf = shelf_for(services, request);
    if (!shelf)
        return build();
    auto [kept, version] = *shelf;
    auto key = request.path + '?' + request.query;
    std::promise<SharedBody> promise;
    bool builder = false;
    auto future = claim(*kept, key, version, promise, builder);
    if (!future.valid())
        return build();
    if (!builder) {
        if (auto body = future.get())
            return shared_json_reply(std::move(body));
        // The builder's reply could not be shared (a failure): this request builds its own.
        return build();
    }

    auto forget = [&] {
        promise.set_value(nullptr);
        std::lock_guard lock(m_mutex);
        if (kept->version == version)
            kept->entries.erase(key);
    };
    // Whatever fails before the reply is kept, running out of memory while keeping it too,
    // forgets the entry: those waiting build their own, and the next request builds it again
    // rather than finding a promise that was never kept.
    std::optional<OverlayResponse> built;
    SharedBody body;
    try {
        built = build();
        if (built && shareable(*built))
            body = std::make_shared<std::string const>(std::move(built->body));
    } catch (...) {
        forget();
        throw;
    }
    if (!body) {
        forget();
        return built;
    }
    promise.set_value(body);
    return shared_json_reply(std::move(body));
}

}
