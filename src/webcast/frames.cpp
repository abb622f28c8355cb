/*
 * Encodes outgoing push-channel messages in Protobuf wire format and builds the ready-to-send
 * heartbeat, enter-room and ack frames. Encoding takes two passes over the same fields: the first
 * adds up the exact size, the second writes into a buffer of that size. The builders encode an
 * inner request as a string, which then becomes the payload of an outer push frame. Room ids given
 * as text are parsed first and reach the same builders as numbers.
 */
#include "webcast/frames.hpp"

#include <cstring>

namespace vanto::webcast {

namespace {

// Counts the seven-bit groups of the value, with one byte for zero: 127 takes 1, 300 takes 2. A
// negative number cast to unsigned has its top bit set and takes the full 10.
constexpr std::size_t varint_size(std::uint64_t value)
{
    std::size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

// Sizes and writes of single fields; a field holding its default takes no bytes at all.
std::size_t varint_field_size(std::uint64_t value) { return value == 0 ? 0 : 1 + varint_size(value); }

std::size_t bytes_field_size(std::string_view bytes)
{
    // One key byte, the length prefix and the data: 200 bytes of data take 1 + 2 + 200 = 203.
    return bytes.empty() ? 0 : 1 + varint_size(bytes.size()) + bytes.size();
}

// Fills a buffer sized once at construction. Writes are not bounds-checked, so the size passed in
// must equal the sum of what is written: too small overruns the buffer, too large leaves zero
// bytes at the end. Each field method must therefore skip the same values as its size function.
template<class Output> class Writer {
public:
    explicit Writer(std::size_t size) { m_output.resize(size); }

    void varint(std::uint64_t value)
    {
        // Low groups go first, and the high bit marks that more follow: 300 is written as AC 02.
        while (value >= 0x80) {
            m_output[m_position++] = static_cast<typename Output::value_type>((value & 0x7F) | 0x80);
            value >>= 7;
        }
        m_output[m_position++] = static_cast<typename Output::value_type>(value);
    }
    // Keys of fields 1 to 15 fit one byte.
    void key(unsigned field, unsigned wire_type) { varint(field << 3 | wire_type); }
    void varint_field(unsigned field, std::uint64_t value)
    {
        if (value == 0)
            return;
        key(field, 0);
        varint(value);
    }
    void bool_field(unsigned field, bool value)
    {
        if (!value)
            return;
        key(field, 0);
        varint(1);
    }
    void bytes_field(unsigned field, std::string_view bytes)
    {
        if (bytes.empty())
            return;
        key(field, 2);
        varint(bytes.size());
        raw(bytes);
    }
    void raw(std::string_view bytes)
    {
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!bytes.empty())
            std::memcpy(m_output.data() + m_position, bytes.data(), bytes.size());
        m_position += bytes.size();
    }

    // Moves the buffer out, so the writer must not be used afterwards.
    Output finish() { return std::move(m_output); }

private:
    Output m_output;
    std::size_t m_position = 0;
};

// Output is FrameBytes for a standalone message or std::string for a payload to be wrapped. A room
// id of 0 encodes to nothing at all.
template<class Output> Output encode_heartbeat_as(HeartbeatRequest const& request)
{
    Writer<Output> writer(varint_field_size(static_cast<std::uint64_t>(request.room_id)));
    writer.varint_field(1, static_cast<std::uint64_t>(request.room_id));
    return writer.finish();
}

template<class Output> Output encode_enter_room_as(EnterRoomRequest const& request)
{
    // Each term here pairs with one write below; a field added to one list must be added to the
    // other. The flag counts 2 bytes, its key and the value 1.
    std::size_t const size = varint_field_size(static_cast<std::uint64_t>(request.room_id))
        + bytes_field_size(request.text_2) + bytes_field_size(request.text_3)
        + varint_field_size(static_cast<std::uint64_t>(request.live_id)) + bytes_field_size(request.identity)
        + bytes_field_size(request.text_6) + varint_field_size(static_cast<std::uint64_t>(request.number_7))
        + varint_field_size(static_cast<std::uint64_t>(request.number_8)) + bytes_field_size(request.text_9)
        + (request.flag_10 ? 2 : 0);
    Writer<Output> writer(size);
    writer.varint_field(1, static_cast<std::uint64_t>(request.room_id));
    writer.bytes_field(2, request.text_2);
    writer.bytes_field(3, request.text_3);
    writer.varint_field(4, static_cast<std::uint64_t>(request.live_id));
    writer.bytes_field(5, request.identity);
    writer.bytes_field(6, request.text_6);
    writer.varint_field(7, static_cast<std::uint64_t>(request.number_7));
    writer.varint_field(8, static_cast<std::uint64_t>(request.number_8));
    writer.bytes_field(9, request.text_9);
    writer.bool_field(10, request.flag_10);
    return writer.finish();
}

// Size of an entry's body alone, without the outer key and length. It serves both the size pass
// and the length prefix, so the two cannot disagree.
std::size_t header_entry_size(std::string const& key, std::string const& value)
{
    return bytes_field_size(key) + bytes_field_size(value);
}

// Wraps an encoded payload in a push frame. A log_id of 0 leaves that field out of the output.
FrameBytes frame_for(std::string_view payload_type, std::string payload, std::uint64_t log_id = 0)
{
    WebcastPushFrame frame;
    frame.log_id = static_cast<std::int64_t>(log_id);
    frame.payload_encoding = "pb";
    frame.payload_type = payload_type;
    frame.payload = std::move(payload);
    return encode_push_frame(frame);
}

constexpr std::string_view ROOM_ID_PARSE_PREFIX = "room_id parse u64: ";

}

FrameBytes encode_heartbeat(HeartbeatRequest const& request) { return encode_heartbeat_as<FrameBytes>(request); }

FrameBytes encode_enter_room(EnterRoomRequest const& request) { return encode_enter_room_as<FrameBytes>(request); }

FrameBytes encode_push_frame(WebcastPushFrame const& frame)
{
    std::size_t size = varint_field_size(static_cast<std::uint64_t>(frame.seq_id))
        + varint_field_size(static_cast<std::uint64_t>(frame.log_id))
        + varint_field_size(static_cast<std::uint64_t>(frame.service))
        + varint_field_size(static_cast<std::uint64_t>(frame.method)) + bytes_field_size(frame.payload_encoding)
        + bytes_field_size(frame.payload_type) + bytes_field_size(frame.payload);
    // Unlike plain fields, an entry is written even when its key and value are both empty: it then
    // takes 2 bytes, 2A 00.
    for (auto const& [key, value] : frame.headers) {
        std::size_t const entry = header_entry_size(key, value);
        size += 1 + varint_size(entry) + entry;
    }
    Writer<FrameBytes> writer(size);
    writer.varint_field(1, static_cast<std::uint64_t>(frame.seq_id));
    writer.varint_field(2, static_cast<std::uint64_t>(frame.log_id));
    writer.varint_field(3, static_cast<std::uint64_t>(frame.service));
    writer.varint_field(4, static_cast<std::uint64_t>(frame.method));
    // std::map keeps the headers in byte order of their keys, the order they are written in.
    for (auto const& [key, value] : frame.headers) {
        writer.key(5, 2);
        writer.varint(header_entry_size(key, value));
        writer.bytes_field(1, key);
        writer.bytes_field(2, value);
    }
    writer.bytes_field(6, frame.payload_encoding);
    writer.bytes_field(7, frame.payload_type);
    writer.bytes_field(8, frame.payload);
    return writer.finish();
}

// Accepts decimal digits with at most one leading plus sign. Leading zeros are allowed; spaces, a
// minus sign and a lone plus are refused as invalid digits.
std::expected<std::uint64_t, std::string> parse_room_id(std::string_view text)
{
    if (text.empty())
        return std::unexpected("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::unexpected("invalid digit found in string");
    std::uint64_t value = 0;
    for (char const character : digits) {
        if (character < '0' || character > '9')
            return std::unexpected("invalid digit found in string");
        auto const digit = static_cast<std::uint64_t>(character - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes, while 6
        // lowers the bound to 1844674407370955160 and fails.
        if (value > (UINT64_MAX - digit) / 10)
            return std::unexpected("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

EnterRoomRequest make_enter_room_request(std::uint64_t room_id)
{
    EnterRoomRequest request;
    // Ids above INT64_MAX turn negative here, but the encoder casts back to unsigned, so the same
    // 64 bits reach the wire.
    request.room_id = static_cast<std::int64_t>(room_id);
    request.live_id = 12;
    // Move-assigned from temporaries: copying a literal into the fresh strings trips a
    // false -Wrestrict of g++ 12 at -O3.
    request.identity = std::string("audience");
    request.text_9 = std::string("0");
    return request;
}

// Room id 5 gives the payload 08 05, which the frame carries in field 8.
FrameBytes build_heartbeat_frame(std::uint64_t room_id)
{
    HeartbeatRequest request;
    request.room_id = static_cast<std::int64_t>(room_id);
    return frame_for("hb", encode_heartbeat_as<std::string>(request));
}

FrameBytes build_enter_room_frame(std::uint64_t room_id)
{
    return frame_for("im_enter_room", encode_enter_room_as<std::string>(make_enter_room_request(room_id)));
}

Result<FrameBytes> build_heartbeat_frame(std::string_view room_id)
{
    auto parsed = parse_room_id(room_id);
    if (!parsed)
        return fail_message(std::string(ROOM_ID_PARSE_PREFIX) + parsed.error());
    // The parsed value is a uint64, so this picks the numeric overload and does not recurse.
    return build_heartbeat_frame(*parsed);
}

Result<FrameBytes> build_enter_room_frame(std::string_view room_id)
{
    auto parsed = parse_room_id(room_id);
    if (!parsed)
        return fail_message(std::string(ROOM_ID_PARSE_PREFIX) + parsed.error());
    return build_enter_room_frame(*parsed);
}

// The payload is internal_ext as raw bytes, not an encoded record; when it is empty, the payload
// field is left out.
FrameBytes build_ack_frame(std::uint64_t log_id, std::string_view internal_ext)
{
    return frame_for("ack", std::string(internal_ext), log_id);
}

}
