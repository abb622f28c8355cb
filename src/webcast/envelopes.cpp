/*
 * Takes the bytes of a push message to a decoded frame, and a frame's payload to a decoded
 * response. The payload path looks at the first two bytes, inflates gzip data under a size cap,
 * then decodes the result. Inflate and decode failures both end as plain message texts there,
 * while the direct decoders keep the structured error.
 */
#include "webcast/envelopes.hpp"

#include <array>
#include <fmt/format.h>
#include <zlib.h>

namespace vanto::webcast {

std::expected<WebcastPushFrame, WebcastDecodeError> decode_push_frame(std::string_view bytes)
{
    return decode_record<WebcastPushFrame>(bytes);
}

std::expected<WebcastPushFrame, WebcastDecodeError> decode_push_frame(std::span<std::uint8_t const> bytes)
{
    return decode_record<WebcastPushFrame>(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

std::expected<WebcastResponse, WebcastDecodeError> decode_webcast_response(std::string_view bytes)
{
    return decode_record<WebcastResponse>(bytes);
}

bool is_gzip_payload(std::string_view payload)
{
    // The size test comes first so that both reads are in range. The casts matter where char is
    // signed: 8B would be negative and never equal 0x8B.
    return payload.size() > 1 && static_cast<unsigned char>(payload[0]) == 0x1F
        && static_cast<unsigned char>(payload[1]) == 0x8B;
}

namespace {

// Ties the zlib state to a scope, so each return of the inflate loop releases it. Copying is
// barred because zlib's state points back to its own z_stream and two owners would free it twice.
class Inflater {
public:
    // Adding 16 to the window bits makes zlib accept only the gzip wrapper, not raw or
    // zlib-wrapped data.
    Inflater() { m_ok = inflateInit2(&m_stream, 16 + MAX_WBITS) == Z_OK; }
    ~Inflater()
    {
        if (m_ok)
            inflateEnd(&m_stream);
    }
    Inflater(Inflater const&) = delete;
    Inflater& operator=(Inflater const&) = delete;

    bool ok() const { return m_ok; }
    z_stream& stream() { return m_stream; }

private:
    z_stream m_stream {};
    bool m_ok = false;
};

std::string zlib_message(z_stream const& stream, char const* fallback)
{
    // zlib leaves msg null for some failures, hence the fallback.
    return fmt::format("gzip: {}", stream.msg != nullptr ? stream.msg : fallback);
}

}

Result<std::string> gunzip_payload(std::string_view payload)
{
    Inflater inflater;
    if (!inflater.ok())
        return fail_message("gzip: cannot initialise the decompressor");
    auto& stream = inflater.stream();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    stream.avail_in = static_cast<uInt>(payload.size());

    std::string output;
    std::array<char, 64 * 1024> chunk;
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = static_cast<uInt>(chunk.size());
        int const status = inflate(&stream, Z_NO_FLUSH);
        std::size_t const produced = chunk.size() - stream.avail_out;
        // Checked before appending, so the output never passes the cap; exactly the cap is still
        // accepted. The total runs across members.
        if (output.size() + produced > MAX_GUNZIPPED_PAYLOAD)
            return fail_message(fmt::format("gzip: decompressed payload exceeds {} bytes", MAX_GUNZIPPED_PAYLOAD));
        output.append(chunk.data(), produced);
        if (status == Z_STREAM_END) {
            // Concatenated gzip members form one stream; anything else after the end is
            // read as a further member and fails as such.
            if (stream.avail_in == 0)
                return output;
            if (inflateReset(&stream) != Z_OK)
                return fail_message(zlib_message(stream, "cannot reset the decompressor"));
            continue;
        }
        // No progress without input means the stream was cut short; this also ends the loop for an
        // empty payload.
        if (status == Z_BUF_ERROR || (status == Z_OK && stream.avail_in == 0 && produced == 0))
            return fail_message("gzip: unexpected end of compressed data");
        if (status != Z_OK)
            return fail_message(zlib_message(stream, "invalid compressed data"));
    }
}

Result<WebcastResponse> decode_response_payload(std::string_view payload)
{
    // The test cannot mistake an uncompressed response for gzip: as a field key, 1F has wire type
    // 7, which read_key refuses.
    if (!is_gzip_payload(payload)) {
        auto response = decode_webcast_response(payload);
        if (!response)
            return fail_message(response.error().text());
        return std::move(*response);
    }
    auto inflated = TRY(gunzip_payload(payload));
    auto response = decode_webcast_response(inflated);
    if (!response)
        return fail_message(response.error().text());
    return std::move(*response);
}

}
