#pragma once

// The wire core that every generated record decoder is built from. Everything here is
// inline: the generated decoders call these primitives once per field.
//
// Positions: a Reader always reads up to the end of the whole input, never only to the end
// of the body it is in. A body is read until its declared end; a field whose data runs past
// that end is noticed there ("delimited length exceeded"), exactly as the decoding rules ask.

#include "webcast/decode_error.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vanto::webcast::detail {

using Kind = WebcastDecodeError::Kind;

inline constexpr int FULL_BUDGET = 100;

struct DecodeContext {
    WebcastDecodeError error;
    std::size_t memory_left = 0;

    bool fail(Kind kind, std::uint64_t detail = 0)
    {
        error.kind = kind;
        error.detail = detail;
        return false;
    }
    bool fail_wire_type(WireType met, WireType expected)
    {
        error.kind = Kind::UnexpectedWireType;
        error.met = met;
        error.expected = expected;
        return false;
    }
    // Adds this record's step to the path of an error that is leaving a field decoder.
    bool fail_at(std::string_view record, std::string_view field)
    {
        error.path.push_back({ record, field });
        return false;
    }
    bool charge(std::size_t bytes)
    {
        if (bytes > memory_left) [[unlikely]]
            return fail(Kind::MemoryLimit);
        memory_left -= bytes;
        return true;
    }
};

struct Reader {
    std::uint8_t const* cur;
    std::uint8_t const* end;

    std::size_t left() const { return static_cast<std::size_t>(end - cur); }
};

bool validate_utf8(std::uint8_t const* data, std::size_t size);

bool read_varint_slow(Reader& reader, std::uint64_t& value, DecodeContext& context);

inline bool read_varint(Reader& reader, std::uint64_t& value, DecodeContext& context)
{
    if (reader.cur != reader.end && *reader.cur < 0x80) [[likely]] {
        value = *reader.cur++;
        return true;
    }
    return read_varint_slow(reader, value, context);
}

inline bool read_key(Reader& reader, std::uint32_t& field, WireType& wire_type, DecodeContext& context)
{
    std::uint64_t key;
    if (!read_varint(reader, key, context))
        return false;
    if (key > 0xFFFFFFFFu) [[unlikely]]
        return context.fail(Kind::InvalidKey, key);
    auto const type = static_cast<std::uint32_t>(key & 7);
    if (type > 5) [[unlikely]]
        return context.fail(Kind::InvalidWireTypeValue, type);
    field = static_cast<std::uint32_t>(key >> 3);
    if (field == 0) [[unlikely]]
        return context.fail(Kind::InvalidTag);
    wire_type = static_cast<WireType>(type);
    return true;
}

bool skip_field(Reader& reader, std::uint32_t field, WireType wire_type, int budget, DecodeContext& context);

inline bool expect(WireType met, WireType expected, DecodeContext& context)
{
    if (met != expected) [[unlikely]]
        return context.fail_wire_type(met, expected);
    return true;
}

inline bool read_int64(Reader& reader, WireType wire_type, std::int64_t& out, DecodeContext& context)
{
    std::uint64_t value;
    if (!expect(wire_type, WireType::Varint, context) || !read_varint(reader, value, context))
        return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

inline bool read_int32(Reader& reader, WireType wire_type, std::int32_t& out, DecodeContext& context)
{
    std::uint64_t value;
    if (!expect(wire_type, WireType::Varint, context) || !read_varint(reader, value, context))
        return false;
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return true;
}

inline bool read_bool(Reader& reader, WireType wire_type, bool& out, DecodeContext& context)
{
    std::uint64_t value;
    if (!expect(wire_type, WireType::Varint, context) || !read_varint(reader, value, context))
        return false;
    out = value != 0;
    return true;
}

// Reads a length and checks it against what is left of the whole input.
inline bool read_length(Reader& reader, std::size_t& length, DecodeContext& context)
{
    std::uint64_t value;
    if (!read_varint(reader, value, context))
        return false;
    if (value > reader.left()) [[unlikely]]
        return context.fail(Kind::BufferUnderflow);
    length = static_cast<std::size_t>(value);
    return true;
}

inline bool read_bytes(Reader& reader, WireType wire_type, std::string& out, DecodeContext& context)
{
    std::size_t length;
    if (!expect(wire_type, WireType::LengthDelimited, context) || !read_length(reader, length, context))
        return false;
    out.assign(reinterpret_cast<char const*>(reader.cur), length);
    reader.cur += length;
    return true;
}

inline bool read_string(Reader& reader, WireType wire_type, std::string& out, DecodeContext& context)
{
    std::size_t length;
    if (!expect(wire_type, WireType::LengthDelimited, context) || !read_length(reader, length, context))
        return false;
    if (!validate_utf8(reader.cur, length)) [[unlikely]]
        return context.fail(Kind::InvalidString);
    out.assign(reinterpret_cast<char const*>(reader.cur), length);
    reader.cur += length;
    return true;
}

// Makes room for one more element of a list, charging what the list's growth allocates.
// Lists double their capacity here, so that the charge matches the allocation exactly.
template<class T> bool reserve_next(std::vector<T>& list, DecodeContext& context)
{
    if (list.size() < list.capacity()) [[likely]]
        return true;
    std::size_t const growth = list.capacity() == 0 ? 1 : list.capacity();
    if (!context.charge(growth * sizeof(T)))
        return false;
    list.reserve(list.capacity() + growth);
    return true;
}

inline bool append_string(Reader& reader, WireType wire_type, std::vector<std::string>& out, DecodeContext& context)
{
    if (!reserve_next(out, context))
        return false;
    return read_string(reader, wire_type, out.emplace_back(), context);
}

inline bool append_bytes(Reader& reader, WireType wire_type, std::vector<std::string>& out, DecodeContext& context)
{
    if (!reserve_next(out, context))
        return false;
    return read_bytes(reader, wire_type, out.emplace_back(), context);
}

// Repeated int32 / int64: packed runs and single varints, mixed freely.
template<class Int>
bool append_varints(Reader& reader, WireType wire_type, std::vector<Int>& out, DecodeContext& context)
{
    std::uint64_t value;
    if (wire_type == WireType::Varint) {
        if (!read_varint(reader, value, context) || !reserve_next(out, context))
            return false;
        out.push_back(static_cast<Int>(value));
        return true;
    }
    if (wire_type != WireType::LengthDelimited) [[unlikely]]
        return context.fail_wire_type(wire_type, WireType::Varint);
    std::size_t length;
    if (!read_length(reader, length, context))
        return false;
    auto const* limit = reader.cur + length;
    while (reader.cur < limit) {
        if (!read_varint(reader, value, context) || !reserve_next(out, context))
            return false;
        out.push_back(static_cast<Int>(value));
    }
    if (reader.cur != limit) [[unlikely]]
        return context.fail(Kind::DelimitedLengthExceeded);
    return true;
}

// Enters a length-delimited body: checks the wire type, the budget and the length, runs
// `merge_body(reader, limit, inner_budget)` and checks that the body ended exactly.
template<class MergeBody>
bool read_body(Reader& reader, WireType wire_type, int budget, DecodeContext& context, MergeBody&& merge_body)
{
    if (!expect(wire_type, WireType::LengthDelimited, context))
        return false;
    if (budget <= 0) [[unlikely]]
        return context.fail(Kind::RecursionLimit);
    std::size_t length;
    if (!read_length(reader, length, context))
        return false;
    auto const* limit = reader.cur + length;
    if (!merge_body(reader, limit, budget - 1))
        return false;
    if (reader.cur != limit) [[unlikely]]
        return context.fail(Kind::DelimitedLengthExceeded);
    return true;
}

// A map occurrence: one entry body with the key in field 1 and the value in field 2.
// ReadKey/ReadValue: (reader, wire type, target, entry budget) -> bool.
template<class Key, class Value, class ReadKey, class ReadValue>
bool read_map_entry(Reader& reader, WireType wire_type, int budget, std::map<Key, Value>& out, DecodeContext& context,
    ReadKey&& read_entry_key, ReadValue&& read_entry_value)
{
    Key key {};
    Value value {};
    bool const ok
        = read_body(reader, wire_type, budget, context, [&](Reader& body, std::uint8_t const* limit, int entry_budget) {
              while (body.cur < limit) {
                  std::uint32_t field;
                  WireType type;
                  if (!read_key(body, field, type, context))
                      return false;
                  if (field == 1) {
                      if (!read_entry_key(body, type, key, entry_budget))
                          return false;
                  } else if (field == 2) {
                      if (!read_entry_value(body, type, value, entry_budget))
                          return false;
                  } else if (!skip_field(body, field, type, entry_budget, context)) {
                      return false;
                  }
              }
              return true;
          });
    if (!ok || !context.charge(sizeof(std::pair<Key const, Value>) + 4 * sizeof(void*)))
        return false;
    out.insert_or_assign(std::move(key), std::move(value));
    return true;
}

}
