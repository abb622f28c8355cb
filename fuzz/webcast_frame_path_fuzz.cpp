// The whole road of one binary WebSocket message: push frame, gunzip, response, the
// acknowledgement and the mapper for every message, as the live-room connection runs it.
#include "webcast/envelopes.hpp"
#include "webcast/frames.hpp"
#include "webcast/method_mapper.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

class CountingSink : public vanto::webcast::DiagnosticSink {
public:
    void emit(vanto::webcast::Diagnostic const& diagnostic) override
    {
        // Escaped peer text never carries a line break into a diagnostic line.
        if (diagnostic.message.find('\n') != std::string::npos)
            std::abort();
        ++count;
    }
    std::size_t count = 0;
};

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace vanto::webcast;
    auto const frame = decode_push_frame(std::span(data, size));
    if (!frame)
        return 0;
    // Every payload is tried as a response, not only "msg" frames, so the fuzzer need not
    // find that text first.
    auto const response = decode_response_payload(frame->payload);
    if (!response)
        return 0;
    if (response->needs_ack && !response->internal_ext.empty())
        (void)build_ack_frame(static_cast<std::uint64_t>(frame->log_id), response->internal_ext);
    CountingSink sink;
    for (auto const& message : response->messages) {
        auto const events = map_webcast_message(message.type, message.payload, &sink);
        if (events.empty() || events.size() > 2)
            std::abort();
        for (auto const& event : events)
            (void)live_event_name(event);
    }
    return 0;
}
