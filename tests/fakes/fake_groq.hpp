#pragma once

#include "common/json.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/test_ca.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace vanto::fakes {

struct FakeGroqRequest {
    std::string method;
    std::string target;
    std::vector<HttpHeader> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

struct FakeGroqReply {
    int status = 200;
    std::string reason = "OK";
    std::string body {};
    // Send nothing and wait until the client gives up (time-out tests).
    bool hold = false;
};

// A 200 reply whose first choice's message content is `content`.
FakeGroqReply groq_content_reply(std::string const& content);
// A 200 reply whose content is the JSON text of {"results": results}.
FakeGroqReply groq_results_reply(Json const& results);

// Groq's chat completions over TLS signed by the test CA: records every request (path,
// headers, body) and answers the scripted replies in order, the last one repeating.
class FakeGroqServer {
public:
    FakeGroqServer(TestCertificates const& certificates, std::vector<FakeGroqReply> replies);

    // The base URL to configure: "https://127.0.0.1:<port>".
    std::string base_url() const;
    std::vector<FakeGroqRequest> requests() const;
    void set_replies(std::vector<FakeGroqReply> replies);
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

private:
    void serve(FakeStream& stream);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<FakeGroqReply> m_replies;
    std::size_t m_answered = 0;
    std::vector<FakeGroqRequest> m_requests;
    LoopbackServer m_server;
};

}
