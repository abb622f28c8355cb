#include "e2e/page_inspector.hpp"

#include "common/json.hpp"
#include "support/raw_http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <map>

namespace vanto::e2e {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The one request sent to the page, told apart from the inspector's own messages by its id.
constexpr int EVALUATION_ID = 1;

// Where the inspector of the window whose page address begins with `address_prefix` listens:
// the inspector's list of pages has a row for each, naming the page's address, then the path
// of its socket.
std::optional<std::string> socket_path_of(std::uint16_t port, std::string_view address_prefix)
{
    constexpr std::string_view ADDRESS_MARK = "class=\"targeturl\">";
    constexpr std::string_view SOCKET_MARK = "'/socket/";
    auto list = test_support::body_of(test_support::http_get(port, "/", "Connection: close\r\n"));
    for (auto address = list.find(ADDRESS_MARK); address != std::string::npos;
         address = list.find(ADDRESS_MARK, address + 1)) {
        auto socket = list.find(SOCKET_MARK, address);
        auto socket_end = socket == std::string::npos ? socket : list.find('\'', socket + 1);
        if (socket_end == std::string::npos)
            return std::nullopt;
        if (std::string_view(list).substr(address + ADDRESS_MARK.size()).starts_with(address_prefix))
            return list.substr(socket + 1, socket_end - socket - 1);
    }
    return std::nullopt;
}

// The frame of `tree` (a frame tree of the inspector's page domain) whose address begins with `prefix`.
std::optional<std::string> frame_id_of(Json const& tree, std::string_view prefix)
{
    auto frame = tree.value("frame", Json::object());
    if (frame.value("url", std::string()).starts_with(prefix))
        return frame.value("id", std::string());
    for (auto const& child : tree.value("childFrames", Json::array())) {
        if (auto found = frame_id_of(child, prefix))
            return found;
    }
    return std::nullopt;
}

// A message to the page `target`, wrapped as the inspector takes it.
asio::awaitable<void> send_to_target(
    beast::websocket::stream<beast::tcp_stream>& socket, int id, std::string const& target, Json const& message)
{
    Json envelope = {
        { "id", id },
        { "method", "Target.sendMessageToTarget" },
        { "params", { { "targetId", target }, { "message", message.dump() } } },
    };
    co_await socket.async_write(asio::buffer(envelope.dump()), asio::use_awaitable);
}

// The inspector of a window speaks for the pages it has shown; a script goes to the page it
// names as its own (not one still loading), wrapped in a message to that page. A script for a
// frame of the page (`frame_prefix` not empty) runs in that frame's own context, which the page
// names once its frames and their contexts are listed.
asio::awaitable<void> evaluate_in_page(std::uint16_t port, std::string path, std::string expression,
    std::string frame_prefix, std::optional<std::string>& value)
{
    constexpr int PAGE_ID = 4;
    constexpr int CONTEXTS_ID = 2;
    constexpr int FRAMES_ID = 3;
    auto executor = co_await asio::this_coro::executor;
    beast::websocket::stream<beast::tcp_stream> socket(executor);
    co_await beast::get_lowest_layer(socket).async_connect(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    co_await socket.async_handshake("127.0.0.1:" + std::to_string(port), path, asio::use_awaitable);
    Json evaluation = {
        { "id", EVALUATION_ID },
        { "method", "Runtime.evaluate" },
        { "params", { { "expression", expression }, { "returnByValue", true } } },
    };
    // Made before any wait: g++ 12 cannot keep the array of a braced list across a co_await.
    // The page's domain first: without it the runtime names no frame's context.
    Json const enable_page = { { "id", PAGE_ID }, { "method", "Page.enable" } };
    Json const list_contexts = { { "id", CONTEXTS_ID }, { "method", "Runtime.enable" } };
    Json const list_frames = { { "id", FRAMES_ID }, { "method", "Page.getResourceTree" } };
    std::string page;
    int envelope_id = 1;
    std::map<std::string, int> frame_contexts;
    std::optional<std::string> frame;
    bool evaluating = false;
    for (;;) {
        beast::flat_buffer buffer;
        co_await socket.async_read(buffer, asio::use_awaitable);
        auto message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        if (!message.is_object())
            continue;
        auto method = message.value("method", std::string());
        auto parameters = message.value("params", Json::object());
        if (method == "Target.targetCreated") {
            auto target = parameters.value("targetInfo", Json::object());
            if (target.value("type", std::string()) != "page" || target.value("isProvisional", false))
                continue;
            page = target.value("targetId", std::string());
            if (frame_prefix.empty()) {
                evaluating = true;
                co_await send_to_target(socket, envelope_id++, page, evaluation);
                continue;
            }
            co_await send_to_target(socket, envelope_id++, page, enable_page);
            co_await send_to_target(socket, envelope_id++, page, list_contexts);
            co_await send_to_target(socket, envelope_id++, page, list_frames);
            continue;
        }
        if (method != "Target.dispatchMessageFromTarget" || parameters.value("targetId", std::string()) != page)
            continue;
        auto answer = Json::parse(parameters.value("message", std::string()), nullptr, false);
        if (!answer.is_object())
            continue;
        if (answer.value("method", std::string()) == "Runtime.executionContextCreated") {
            auto context = answer.value("params", Json::object()).value("context", Json::object());
            if (context.value("type", std::string("normal")) == "normal")
                frame_contexts[context.value("frameId", std::string())] = context.value("id", 0);
        } else if (answer.value("id", 0) == FRAMES_ID) {
            frame
                = frame_id_of(answer.value("result", Json::object()).value("frameTree", Json::object()), frame_prefix);
            if (!frame)
                co_return;
        } else if (answer.value("id", 0) == EVALUATION_ID) {
            auto result = answer.value("result", Json::object());
            auto shown = result.value("result", Json::object());
            if (!result.value("wasThrown", false) && shown.contains("value") && shown["value"].is_string())
                value = shown["value"].get<std::string>();
            co_return;
        }
        if (evaluating || !frame || !frame_contexts.contains(*frame))
            continue;
        evaluating = true;
        auto in_frame = evaluation;
        in_frame["params"]["contextId"] = frame_contexts[*frame];
        co_await send_to_target(socket, envelope_id++, page, in_frame);
    }
}

}

std::string PageInspector::environment_entry() const
{
    return "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(m_port);
}

std::optional<std::string> PageInspector::evaluate(
    std::string_view address_prefix, std::string_view expression, std::chrono::milliseconds limit) const
{
    return evaluate_in_frame(address_prefix, {}, expression, limit);
}

std::optional<std::string> PageInspector::evaluate_in_frame(std::string_view address_prefix,
    std::string_view frame_prefix, std::string_view expression, std::chrono::milliseconds limit) const
{
    auto path = socket_path_of(m_port, address_prefix);
    if (!path)
        return std::nullopt;
    std::optional<std::string> value;
    asio::io_context context;
    asio::co_spawn(context, evaluate_in_page(m_port, *path, std::string(expression), std::string(frame_prefix), value),
        [](std::exception_ptr const&) {});
    // An inspector that does not answer in time leaves the read unfinished; the context ends it.
    context.run_for(limit);
    return value;
}

}
