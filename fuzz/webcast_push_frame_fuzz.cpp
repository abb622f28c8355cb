// The push frame decoder on arbitrary bytes: it must never crash, and a frame that decodes
// must encode to bytes that decode to the same frame.
#include "webcast/envelopes.hpp"
#include "webcast/frames.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace vanto::webcast;
    auto const frame = decode_push_frame(std::span(data, size));
    if (!frame) {
        (void)frame.error().text();
        return 0;
    }
    auto const encoded = encode_push_frame(*frame);
    auto const again = decode_push_frame(std::span(encoded));
    if (!again || !(*again == *frame))
        std::abort();
    return 0;
}
