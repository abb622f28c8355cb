/*
 * Answers chat completion requests over loopback TLS with replies that the test sets beforehand.
 * The two reply builders wrap content in the JSON shape of a completion, and the server hands the
 * replies out by a running count. Requests, replies and the count share one mutex, and
 * wait_for_requests sleeps until serve has recorded enough requests.
 */
#include "fakes/fake_groq.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

namespace vanto::fakes {

std::optional<std::string> FakeGroqRequest::header(std::string_view name) const
{
    // Borrows the search of FakeHttpRequest, which ignores the case of header names.
    FakeHttpRequest head { method, target, headers };
    return head.header(name);
}

FakeGroqReply groq_content_reply(std::string const& content)
{
    Json body { { "choices",
        Json::array(
            { Json { { "index", 0 }, { "message", Json { { "role", "assistant" }, { "content", content } } } } }) } };
    return FakeGroqReply { .status = 200, .reason = "OK", .body = body.dump(), .hold = false };
}

FakeGroqReply groq_results_reply(Json const& results)
{
    // The results are turned into text first and then placed as a string in the outer JSON, so a
    // client has to parse twice.
    return groq_content_reply(Json { { "results", results } }.dump());
}

FakeGroqServer::FakeGroqServer(TestCertificates const& certificates, std::vector<FakeGroqReply> replies)
    : m_replies(std::move(replies))
    , m_server(UseTls::Yes, &certificates, [this](FakeStream& stream, std::size_t) { serve(stream); })
{
}

std::string FakeGroqServer::base_url() const { return fmt::format("https://127.0.0.1:{}", m_server.port()); }

std::vector<FakeGroqRequest> FakeGroqServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void FakeGroqServer::set_replies(std::vector<FakeGroqReply> replies)
{
    std::lock_guard lock(m_mutex);
    m_replies = std::move(replies);
    // Starts the new list from its first reply; requests recorded so far are kept.
    m_answered = 0;
}

bool FakeGroqServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
}

void FakeGroqServer::serve(FakeStream& stream)
{
    auto head_text = stream.read_until("\r\n\r\n");
    if (!head_text)
        return;
    auto head = parse_request_head(*head_text);
    if (!head)
        return;
    auto length_text = head->header("Content-Length").value_or("0");
    auto length = static_cast<std::size_t>(std::strtoull(length_text.c_str(), nullptr, 10));
    // The buffer may already hold part of the body, so only the rest is read.
    while (stream.buffer().size() < length) {
        if (!stream.fill())
            return;
    }
    FakeGroqRequest request { head->method, head->target, head->headers, stream.buffer().substr(0, length) };
    FakeGroqReply reply;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(request));
        // With two replies, the first three requests get replies 0, 1 and 1. An empty list gives a
        // plain 200 with an empty body.
        reply = m_replies.empty() ? FakeGroqReply {} : m_replies[std::min(m_answered, m_replies.size() - 1)];
        ++m_answered;
        m_changed.notify_all();
    }
    if (reply.hold) {
        // Reads on until the client leaves, with the request already recorded.
        while (stream.fill()) { }
        return;
    }
    stream.write(serialize_response(FakeHttpResponse { .status = reply.status,
        .reason = reply.reason,
        .headers = { { "Content-Type", "application/json" } },
        .body = reply.body }));
}

}
