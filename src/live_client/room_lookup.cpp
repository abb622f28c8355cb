/*
 * Finds a user's live room over HTTP and returns a handle on the connection task it then starts.
 * The lookup address is built from the config, the GET runs through run_blocking, and the reply
 * body is checked step by step until a room id or an error is left. The channel and the task are
 * created only once a room id is known. The handle and the task share the channel, and stopping
 * the handle signals the task on its strand and closes that channel.
 */
#include "live_client/room_lookup.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "live_client/browser.hpp"
#include "live_client/connection.hpp"
#include "live_client/session_cookie.hpp"
#include "live_client/ws_request.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <fmt/format.h>

namespace vanto::live {

// Held jointly by the handle, the completion handler given to co_spawn and the lambda in stop(),
// so the signal outlives the coroutine whose cancellation slot belongs to it.
struct LiveClientHandle::Task {
    explicit Task(asio::strand<asio::any_io_executor> task_strand)
        : strand(std::move(task_strand))
    {
    }
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
};

namespace {

constexpr std::int64_t USER_NOT_FOUND_STATUS = 19881007;

// The path is tested first because at() throws on a missing one. A missing path and a value that
// json_written_integer does not accept both come back as nullopt, which lets the caller try
// another place.
std::optional<std::int64_t> integer_at(Json const& root, char const* pointer)
{
    Json::json_pointer path(pointer);
    if (!root.contains(path))
        return std::nullopt;
    return json_written_integer(root.at(path));
}

}

LiveClientHandle::LiveClientHandle(std::shared_ptr<LiveEventChannel> channel, std::shared_ptr<Task> task)
    : m_channel(std::move(channel))
    , m_task(std::move(task))
{
}

// NOLINTNEXTLINE(bugprone-exception-escape): see the declaration
LiveClientHandle& LiveClientHandle::operator=(LiveClientHandle&& other) noexcept
{
    // A self-move would otherwise stop the very task it should keep. The old task is stopped
    // before its pointer is overwritten, since afterwards nothing here could signal it.
    if (this != &other) {
        stop();
        m_channel = std::move(other.m_channel);
        m_task = std::move(other.m_task);
    }
    return *this;
}

// NOLINTNEXTLINE(bugprone-exception-escape): see the declaration
LiveClientHandle::~LiveClientHandle() { stop(); }

void LiveClientHandle::stop()
{
    if (m_task) {
        // Moving the pointer out leaves m_task null, so a second stop, such as the destructor's
        // after an explicit call, does nothing. The lambda's copy keeps the strand and the signal
        // alive until the emit has run.
        auto task = std::move(m_task);
        // The signal belongs to the task's strand; emit it there.
        asio::dispatch(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
    }
    if (m_channel) {
        m_channel->close();
        m_channel.reset();
    }
}

asio::awaitable<std::optional<LiveEvent>> LiveClientHandle::receive()
{
    if (!m_channel)
        co_return std::nullopt;
    // No structured binding of a non-trivial value from co_await: g++ 12 mishandles it.
    std::tuple<boost::system::error_code, LiveEvent> received = co_await m_channel->async_receive(use_tuple);
    // Stays empty on an error, such as the one a closed channel gives, so the caller sees the end
    // of the events and not an error code.
    std::optional<LiveEvent> event;
    if (!std::get<0>(received))
        event.emplace(std::move(std::get<1>(received)));
    co_return event;
}

std::optional<LiveEvent> LiveClientHandle::try_receive()
{
    std::optional<LiveEvent> received;
    if (m_channel) {
        // The handler runs before try_receive returns, so capturing the local by reference is
        // valid. With no event waiting it is not called and the result stays empty.
        m_channel->try_receive([&](boost::system::error_code error, LiveEvent event) {
            if (!error)
                received = std::move(event);
        });
    }
    return received;
}

std::string build_room_lookup_url(LiveClientConfig const& config)
{
    // The language and region values come from the same http_options_of(config) that fetch_room_id
    // builds its client with, so the query and the client describe one device.
    auto params = device_params(http_options_of(config));
    return fmt::format("{}/api-live/user/room?aid=1988&app_name=tiktok_web&device_platform=web_pc&app_language={}"
                       "&browser_language={}&region={}&user_is_login=false&uniqueId={}&sourceType=54&staleTime=600000",
        config.service.web_origin, percent_encode(params.language), percent_encode(params.browser_language),
        percent_encode(params.region), percent_encode(clean_unique_id(config.unique_id)));
}

LiveResult<std::string> parse_room_lookup_body(std::string_view body, std::string_view cleaned_unique_id)
{
    // The limit is three times the body limit because a replaced invalid byte can grow to the
    // three bytes of U+FFFD in UTF-8.
    auto parsed = parse_json(utf8_lossy(body), JsonLimits { .max_bytes = MAX_LOOKUP_BODY_BYTES * 3, .max_depth = 128 });
    if (!parsed) {
        // The live session recognises a body that is not JSON by "expected value".
        auto const& text = parsed.error().text();
        if (text.find("while parsing value") != std::string::npos)
            return fail_live(LiveClientError::json(fmt::format("expected value: {}", text)));
        return fail_live(LiveClientError::json(text));
    }
    auto const& root = *parsed;
    // The object test comes first because a key lookup needs an object; a body such as [] ends as
    // "no statusCode in response".
    auto status_code
        = root.is_object() && root.contains("statusCode") ? json_written_integer(root["statusCode"]) : std::nullopt;
    if (!status_code)
        return fail_live(LiveClientError::invalid_response("no statusCode in response"));
    if (*status_code == USER_NOT_FOUND_STATUS)
        return fail_live(LiveClientError::user_not_found(std::string(cleaned_unique_id)));
    if (*status_code != 0)
        return fail_live(LiveClientError::invalid_response(fmt::format("tiktok api statusCode={}", *status_code)));
    Json::json_pointer room_pointer("/data/user/roomId");
    if (!root.contains(room_pointer) || !root.at(room_pointer).is_string())
        return fail_live(LiveClientError::room_id_missing());
    auto room_id = root.at(room_pointer).get<std::string>();
    if (room_id.empty() || room_id == "0")
        return fail_live(LiveClientError::host_not_online("no active room"));
    // The room's own status wins and the user's is read only when the first is absent. With
    // liveRoom status 4 and user status 2 the answer is "status=4"; with neither present it is
    // "status=0". Only 2 passes.
    auto status = integer_at(root, "/data/liveRoom/status");
    if (!status)
        status = integer_at(root, "/data/user/status");
    auto live_status = status.value_or(0);
    if (live_status != 2)
        return fail_live(LiveClientError::host_not_online(fmt::format("status={}", live_status)));
    return room_id;
}

asio::awaitable<LiveResult<std::string>> fetch_room_id(LiveClientConfig config)
{
    // The closure owns the config, so the blocking work does not depend on the coroutine's
    // parameter.
    std::function<LiveResult<std::string>(std::atomic<bool> const&)> lookup
        = [config = std::move(config)](std::atomic<bool> const& abort) -> LiveResult<std::string> {
        auto client = TRY(build_http_client(http_options_of(config), config.service));
        auto cleaned = clean_unique_id(config.unique_id);
        auto response = client.get(build_room_lookup_url(config), &abort);
        if (!response)
            return fail_live(LiveClientError::http_failure(response.error()));
        return parse_room_lookup_body(response->body, cleaned);
    };
    auto room_id = co_await detail::run_blocking(std::move(lookup));
    co_return room_id;
}

asio::awaitable<LiveResult<LiveClientHandle>> start_live_client(LiveClientConfig config)
{
    emit_log(config.service, LogLevel::Info, LOG_TARGET, fmt::format("fetching room id for {}", config.unique_id));
    // Passes a copy, because config is needed again for the connection task below.
    auto lookup = fetch_room_id(config);
    auto room_id = co_await std::move(lookup);
    if (!room_id)
        co_return std::unexpected(room_id.error());

    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<LiveEventChannel>(executor, LIVE_EVENT_CHANNEL_CAPACITY);
    LiveEvent connected = webcast::events::Connected { *room_id };
    // Sent before the task is spawned, so Connected comes ahead of every event of the task. The
    // new channel is empty, so this send finds room at once.
    std::tuple<boost::system::error_code> sent
        = co_await channel->async_send(boost::system::error_code {}, std::move(connected), use_tuple);
    if (std::get<0>(sent))
        co_return fail_live(LiveClientError::connection_closed());

    auto task = std::make_shared<LiveClientHandle::Task>(asio::make_strand(executor));
    // Spawning on the task's strand puts the coroutine and the emit in stop() on the same strand,
    // so they cannot run at the same time. The handler's copy of task keeps the slot valid until
    // the coroutine ends.
    asio::co_spawn(task->strand, connect_with_retry(std::move(config), std::move(*room_id), channel),
        asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr const&) {}));
    co_return LiveClientHandle(std::move(channel), std::move(task));
}

}
