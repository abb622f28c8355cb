/*
 * Puts decoding failures into words and sets how much memory a decode may use. The full text is a
 * fixed opening, then the path to the failing field, then the description of the failure kind.
 */
#include "webcast/decode_error.hpp"

#include <fmt/format.h>

namespace vanto::webcast {

char const* wire_type_name(WireType type)
{
    switch (type) {
    case WireType::Varint:
        return "Varint";
    case WireType::SixtyFourBit:
        return "SixtyFourBit";
    case WireType::LengthDelimited:
        return "LengthDelimited";
    case WireType::StartGroup:
        return "StartGroup";
    case WireType::EndGroup:
        return "EndGroup";
    case WireType::ThirtyTwoBit:
        return "ThirtyTwoBit";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "?";
}

// Which other members matter depends on the kind: detail is read for a bad key or wire type value,
// met and expected for an unexpected wire type, and the rest use fixed wording.
std::string WebcastDecodeError::description() const
{
    switch (kind) {
    case Kind::InvalidVarint:
        return "invalid varint";
    case Kind::InvalidKey:
        return fmt::format("invalid key value: {}", detail);
    case Kind::InvalidWireTypeValue:
        return fmt::format("invalid wire type value: {}", detail);
    case Kind::InvalidTag:
        return "invalid tag value: 0";
    case Kind::UnexpectedWireType:
        return fmt::format("invalid wire type: {} (expected {})", wire_type_name(met), wire_type_name(expected));
    case Kind::BufferUnderflow:
        return "buffer underflow";
    case Kind::DelimitedLengthExceeded:
        return "delimited length exceeded";
    case Kind::UnexpectedEndGroup:
        return "unexpected end group tag";
    case Kind::InvalidString:
        return "invalid string value: data is not UTF-8 encoded";
    case Kind::RecursionLimit:
        return "recursion limit reached";
    case Kind::MemoryLimit:
        return "decoded size limit exceeded";
    }
    return "unknown decode error";
}

std::string WebcastDecodeError::text() const
{
    std::string text = "failed to decode Protobuf message: ";
    // Steps are written in stored order. One step with record "User" and field "id" on a buffer
    // underflow gives "failed to decode Protobuf message: User.id: buffer underflow".
    for (auto const& step : path) {
        text.append(step.record);
        text.push_back('.');
        text.append(step.field);
        text.append(": ");
    }
    text.append(description());
    return text;
}

std::size_t decode_memory_limit(std::size_t input_size)
{
    // Real traffic decodes into two or three times its size; eight times plus a fixed
    // allowance leaves ample room, and the ceiling bounds even the largest gunzipped payload.
    constexpr std::size_t fixed_allowance = std::size_t { 16 } << 20;
    constexpr std::size_t per_input_byte = 8;
    constexpr std::size_t ceiling = std::size_t { 256 } << 20;
    // Compared before multiplying, so a huge input size cannot overflow. The threshold is (256 -
    // 16) / 8 = 30 MiB, where both branches give 256 MiB; an empty input gets 16 MiB and 1 MiB
    // gets 24 MiB.
    if (input_size >= (ceiling - fixed_allowance) / per_input_byte)
        return ceiling;
    return fixed_allowance + input_size * per_input_byte;
}

}
