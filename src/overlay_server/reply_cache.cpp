#include "overlay_server/reply_cache.hpp"

#include <algorithm>
#include <chrono>

namespace vanto::overlay {

namespace {

constexpr std::string_view POLLING_PATHS[]
    = { "/api/tiktok/status", "/api/tiktok/joins", "/api/tiktok/messages", "/api/tiktok/events" };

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
    return (request.method == "GET" || request.method == "HEAD")
        && std::ranges::find(POLLING_PATHS, request.path) != std::end(POLLING_PATHS);
}

std::shared_future<ReplyCache::SharedBody> ReplyCache::claim(
    std::string const& key, PollVersion version, std::promise<SharedBody>& promise, bool& builder)
{
    builder = false;
    std::lock_guard lock(m_mutex);
    if (m_version && older(version, *m_version))
        return {};
    if (m_version != version || m_entries.size() >= MAX_ENTRIES) {
        m_entries.clear();
        m_version = version;
    }
    if (auto found = m_entries.find(key); found != m_entries.end())
        return found->second;
    builder = true;
    auto future = promise.get_future().share();
    m_entries.emplace(key, future);
    return future;
}

std::optional<OverlayResponse> ReplyCache::kept(LiveSessionServices const& live, OverlayRequest const& request)
{
    if (!live.poll_version || !is_polling_request(request))
        return std::nullopt;
    auto version = live.poll_version();
    if (!version)
        return std::nullopt;
    auto key = request.path + '?' + request.query;
    SharedBody body;
    {
        std::lock_guard lock(m_mutex);
        if (m_version != version)
            return std::nullopt;
        auto found = m_entries.find(key);
        if (found == m_entries.end() || found->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return std::nullopt;
        body = found->second.get();
    }
    if (!body)
        return std::nullopt;
    return shared_json_reply(std::move(body));
}

std::optional<OverlayResponse> ReplyCache::answer(LiveSessionServices const& live, OverlayRequest const& request,
    std::function<std::optional<OverlayResponse>()> const& build)
{
    if (!live.poll_version || !is_polling_request(request))
        return build();
    auto version = live.poll_version();
    if (!version)
        return build();
    auto key = request.path + '?' + request.query;
    std::promise<SharedBody> promise;
    bool builder = false;
    auto future = claim(key, *version, promise, builder);
    if (!future.valid())
        return build();
    if (!builder) {
        if (auto body = future.get())
            return shared_json_reply(std::move(body));
        // The builder's reply could not be shared (a failure): this request builds its own.
        return build();
    }

    std::optional<OverlayResponse> built;
    try {
        built = build();
    } catch (...) {
        promise.set_value(nullptr);
        std::lock_guard lock(m_mutex);
        if (m_version == version)
            m_entries.erase(key);
        throw;
    }
    if (!built || !shareable(*built)) {
        promise.set_value(nullptr);
        std::lock_guard lock(m_mutex);
        if (m_version == version)
            m_entries.erase(key);
        return built;
    }
    auto body = std::make_shared<std::string const>(std::move(built->body));
    promise.set_value(body);
    return shared_json_reply(std::move(body));
}

}
