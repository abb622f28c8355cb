#include "overlay_server/runtime_clients.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <new>
#include <system_error>

namespace vanto::overlay {

namespace {

constexpr std::string_view SECRET_WORDS[]
    = { "token", "key", "secret", "password", "license", "credential", "authorization" };

// Every text of a record is cut, so that one record has a fixed upper size and the record
// cap bounds the whole registry whatever paths and methods clients send. The path and the
// user agent are cut alike: a shorter form in the key, a longer one in the record.
constexpr std::size_t RECORD_TEXT_CHARS = 160;
constexpr std::size_t KEY_TEXT_CHARS = 96;
constexpr std::size_t METHOD_CHARS = 16;

bool qualifies(std::string_view path)
{
    if (path == "/api/runtime/clients")
        return false;
    return path == "/" || path.starts_with("/api/") || path.starts_with("/overlay")
        || path.starts_with("/dock-control");
}

}

std::string redact_query_pair(std::string_view piece)
{
    auto equals = piece.find('=');
    auto raw_key = piece.substr(0, equals);
    auto raw_value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    auto key = percent_decode(raw_key);
    if (raw_value.empty())
        return key;
    auto lowered = to_ascii_lowercase(key);
    bool secret = std::ranges::any_of(
        SECRET_WORDS, [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
    auto value = secret ? std::string("***") : take_chars_with_ellipsis(percent_decode(raw_value), 80);
    return key + "=" + value;
}

std::string redact_query(std::string_view raw_query)
{
    std::string joined;
    for (int count = 0; count < 24; ++count) {
        auto ampersand = raw_query.find('&');
        if (count > 0)
            joined += '&';
        joined += redact_query_pair(raw_query.substr(0, ampersand));
        if (ampersand == std::string_view::npos)
            break;
        raw_query.remove_prefix(ampersand + 1);
    }
    return take_chars_with_ellipsis(joined, 180);
}

void record_runtime_client(OverlayContext const& context, OverlayRequest const& request, std::string const& remote_ip,
    std::string const& remote_addr, std::string const& local_addr)
{
    if (!qualifies(request.path) || !context.state.runtime_clients)
        return;
    auto now = context.now_ms();
    auto agent_header = request.header("user-agent");
    std::string user_agent
        = agent_header ? take_chars_with_ellipsis(*agent_header, RECORD_TEXT_CHARS) : std::string("unknown");
    std::string agent_key
        = agent_header ? take_chars_with_ellipsis(*agent_header, KEY_TEXT_CHARS) : std::string("unknown");
    auto method = take_chars_with_ellipsis(request.method, METHOD_CHARS);
    auto route = take_chars_with_ellipsis(request.path, RECORD_TEXT_CHARS);
    auto key
        = method + "|" + take_chars_with_ellipsis(request.path, KEY_TEXT_CHARS) + "|" + remote_ip + "|" + agent_key;
    auto query = trim_white_space(request.query).empty() ? std::string() : redact_query(request.query);

    // Everything is allocated before the lock: a holder that runs out of memory part way
    // through a change would leave the lock failed for the rest of the run.
    RuntimeClientMap added;
    auto& record = added[key];
    record = RuntimeClientRecord {
        .method = std::move(method),
        .route = std::move(route),
        .query = query,
        .user_agent = std::move(user_agent),
        .remote_addr = remote_addr,
        .local_addr = local_addr,
        .first_seen_ms = now,
        .last_seen_ms = now,
        .request_count = 1,
    };
    auto registry = context.state.runtime_clients->lock();
    if (!registry)
        return;
    auto& clients = **registry;
    if (auto found = clients.find(key); found != clients.end()) {
        auto& kept = found->second;
        kept.query = std::move(record.query);
        kept.remote_addr = std::move(record.remote_addr);
        kept.local_addr = std::move(record.local_addr);
        kept.last_seen_ms = now;
        kept.request_count += 1;
        return;
    }
    if (clients.size() >= MAX_RUNTIME_CLIENTS) {
        auto oldest
            = std::ranges::min_element(clients, {}, [](auto const& entry) { return entry.second.last_seen_ms; });
        clients.erase(oldest);
    }
    // Growing the buckets may run out of memory still; the map is then as it was, and this
    // client goes uncounted rather than the lock failed.
    try {
        clients.insert(added.extract(added.begin()));
    } catch (std::bad_alloc const&) {
    }
}

Json overlay_clients_snapshot(std::vector<RuntimeClientRecord> const& records, std::int64_t now)
{
    auto clients = Json::array();
    for (auto const& record : records) {
        auto span = record.last_seen_ms - record.first_seen_ms;
        double divisor = span >= 2 ? static_cast<double>(span) : 1.0;
        clients.push_back(Json {
            { "ageMs", now - record.first_seen_ms },
            { "firstSeenMs", record.first_seen_ms },
            { "idleMs", now - record.last_seen_ms },
            { "lastSeenMs", record.last_seen_ms },
            { "localAddr", record.local_addr },
            { "method", record.method },
            { "query", record.query },
            { "remoteAddr", record.remote_addr },
            { "requestCount", record.request_count },
            { "requestRatePerMinute", static_cast<double>(record.request_count) * 60000.0 / divisor },
            { "route", record.route },
            { "userAgent", record.user_agent },
        });
    }
    return clients;
}

Result<Json> runtime_clients_status(OverlayContext const& context)
{
    auto now = context.now_ms();
    std::error_code error;
    auto size = std::filesystem::file_size(context.data_dir / "vanto.db", error);
    std::uint64_t db_size = error ? 0 : size;
    std::uint64_t active = context.state.active_connections ? context.state.active_connections->load() : 0;
    if (!context.state.runtime_clients)
        return fail_message(RUNTIME_CLIENTS_LOCK_FAILED);

    std::vector<RuntimeClientRecord> listed;
    // A holder that unwinds leaves the lock failed, so running out of memory while copying is
    // let out only once the lock is released: nothing was changed.
    bool ran_out = false;
    {
        auto registry = TRY(context.state.runtime_clients->lock_for_reading());
        try {
            listed = collect_client_snapshots(*registry, now);
        } catch (std::bad_alloc const&) {
            ran_out = true;
        }
    }
    if (ran_out)
        throw std::bad_alloc();
    sort_client_snapshots(listed);
    return Json {
        { "activeConnections", active },
        { "clientCount", listed.size() },
        { "clients", overlay_clients_snapshot(listed, now) },
        { "dbSizeBytes", db_size },
        { "generatedAt", now },
        { "ok", true },
        { "ttlMs", RUNTIME_CLIENT_FRESH_MS },
    };
}

}
