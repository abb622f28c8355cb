#include "webcast/detail/wire.hpp"

namespace vanto::webcast::detail {

bool read_varint_slow(Reader& reader, std::uint64_t& value, DecodeContext& context)
{
    std::uint64_t result = 0;
    for (int index = 0; index < 10; ++index) {
        if (reader.cur == reader.end) [[unlikely]]
            return context.fail(Kind::InvalidVarint);
        std::uint8_t const byte = *reader.cur++;
        // The tenth byte holds only bit 63; anything more does not fit 64 bits.
        if (index == 9 && byte > 1) [[unlikely]]
            return context.fail(Kind::InvalidVarint);
        result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
        if (byte < 0x80) {
            value = result;
            return true;
        }
    }
    return context.fail(Kind::InvalidVarint);
}

bool skip_field(Reader& reader, std::uint32_t field, WireType wire_type, int budget, DecodeContext& context)
{
    if (budget <= 0) [[unlikely]]
        return context.fail(Kind::RecursionLimit);
    switch (wire_type) {
    case WireType::Varint: {
        std::uint64_t ignored;
        return read_varint(reader, ignored, context);
    }
    case WireType::SixtyFourBit:
    case WireType::ThirtyTwoBit: {
        std::size_t const size = wire_type == WireType::SixtyFourBit ? 8 : 4;
        if (reader.left() < size)
            return context.fail(Kind::BufferUnderflow);
        reader.cur += size;
        return true;
    }
    case WireType::LengthDelimited: {
        std::size_t length;
        if (!read_length(reader, length, context))
            return false;
        reader.cur += length;
        return true;
    }
    case WireType::StartGroup:
        for (;;) {
            std::uint32_t inner_field;
            WireType inner_type;
            if (!read_key(reader, inner_field, inner_type, context))
                return false;
            if (inner_type == WireType::EndGroup) {
                if (inner_field != field)
                    return context.fail(Kind::UnexpectedEndGroup);
                return true;
            }
            if (!skip_field(reader, inner_field, inner_type, budget - 1, context))
                return false;
        }
    case WireType::EndGroup:
        return context.fail(Kind::UnexpectedEndGroup);
    }
    return context.fail(Kind::InvalidWireTypeValue, static_cast<std::uint64_t>(wire_type));
}

namespace {

// Standard UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF. This is not the shared text decoder: a string field of a push frame is refused
// as a whole at its first ill-formed byte (nothing is replaced), and it runs on every field
// of every frame, so it checks bytes in place without decoding characters.
bool validate_tail(std::uint8_t const* data, std::size_t size)
{
    std::size_t index = 0;
    while (index < size) {
        std::uint8_t const lead = data[index];
        if (lead < 0x80) {
            ++index;
            continue;
        }
        std::size_t length;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (size - index < length)
            return false;
        if (data[index + 1] < low || data[index + 1] > high)
            return false;
        for (std::size_t next = 2; next < length; ++next) {
            if ((data[index + next] & 0xC0) != 0x80)
                return false;
        }
        index += length;
    }
    return true;
}

}

bool validate_utf8(std::uint8_t const* data, std::size_t size)
{
    std::size_t index = 0;
    // Most texts are ASCII: check eight bytes at a time until the first non-ASCII byte.
    while (size - index >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data + index, 8);
        if (word & 0x8080808080808080ull)
            break;
        index += 8;
    }
    return validate_tail(data + index, size - index);
}

}
