/*
 * Encodes protobuf messages by hand, from the inside out: a user record goes into a chat or like
 * payload, payloads go into a response, and the response, gzipped if asked, goes into a push
 * frame. The field writers append to a string, so a nested message has to be finished before its
 * length can be written. Only the outer frame uses the webcast encoder, and payload_type_of reads
 * it back through the matching decoder.
 */
#include "fakes/push_frames.hpp"

#include "webcast/envelopes.hpp"
#include "webcast/frames.hpp"

#include <stdexcept>
#include <zlib.h>

namespace vanto::fakes {

// Writes seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes AC
// 02. Zero still takes one byte.
static void varint(std::string& out, std::uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void varint_field(std::string& out, int field, std::uint64_t value)
{
    varint(out, static_cast<std::uint64_t>(field) << 3);
    varint(out, value);
}

void bytes_field(std::string& out, int field, std::string_view bytes)
{
    // Wire type 2 means a length and then that many bytes. Field 38 gives the tag 306, which
    // itself takes two bytes, B2 02.
    varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
    varint(out, bytes.size());
    out.append(bytes);
}

std::string user(std::string_view nickname)
{
    std::string out;
    // The id is the same for each user, so senders differ by nickname alone.
    varint_field(out, 1, 12345);
    bytes_field(out, 3, nickname);
    bytes_field(out, 38, nickname);
    return out;
}

std::string push_frame(std::string_view payload_type, std::string payload, std::uint64_t log_id)
{
    webcast::WebcastPushFrame frame;
    frame.log_id = static_cast<decltype(frame.log_id)>(log_id);
    frame.payload_encoding = "pb";
    frame.payload_type = std::string(payload_type);
    frame.payload = std::move(payload);
    auto bytes = webcast::encode_push_frame(frame);
    return std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size());
}

std::string response_bytes(ScriptedResponse const& response)
{
    std::string out;
    for (auto const& [method, payload] : response.messages) {
        std::string message;
        bytes_field(message, 1, method);
        bytes_field(message, 2, payload);
        bytes_field(out, 1, message);
    }
    if (!response.internal_ext.empty())
        bytes_field(out, 5, response.internal_ext);
    // Left out when false, since a missing protobuf field reads as its default.
    if (response.needs_ack)
        varint_field(out, 9, 1);
    return out;
}

// The parameter is called compress here because the name gzip would hide the function it calls.
// The frame's encoding stays "pb" either way.
std::string msg_frame(ScriptedResponse const& response, bool compress, std::uint64_t log_id)
{
    auto payload = response_bytes(response);
    return push_frame("msg", compress ? gzip(payload) : payload, log_id);
}

std::string gzip(std::string_view bytes)
{
    z_stream stream {};
    // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // One deflate call has to finish the stream, so the buffer must hold the worst case; resize
    // later cuts it to total_out.
    std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string chat_payload(std::string_view nickname, std::string_view comment)
{
    std::string out;
    bytes_field(out, 2, user(nickname));
    bytes_field(out, 3, comment);
    return out;
}

std::string like_payload(std::string_view nickname, std::int32_t like_count)
{
    std::string out;
    bytes_field(out, 5, user(nickname));
    // A negative count is sign-extended and takes ten bytes, as protobuf encodes an int32.
    varint_field(out, 2, static_cast<std::uint64_t>(like_count));
    return out;
}

std::string payload_type_of(std::string_view frame)
{
    auto decoded = webcast::decode_push_frame(frame);
    if (!decoded)
        return "<undecodable>";
    return decoded->payload_type;
}

}
