#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vanto::webcast {

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

char const* wire_type_name(WireType type);

// One step of a decode-error path: the record that failed and the field it was reading.
// Both names are static texts that live as long as the program.
struct DecodePathStep {
    std::string_view record;
    std::string_view field;
    bool operator==(DecodePathStep const&) const = default;
};

// The one error of every webcast decode.
struct WebcastDecodeError {
    enum class Kind : std::uint8_t {
        InvalidVarint,
        InvalidKey, // detail: the key
        InvalidWireTypeValue, // detail: 6 or 7
        InvalidTag,
        UnexpectedWireType, // met, expected
        BufferUnderflow,
        DelimitedLengthExceeded,
        UnexpectedEndGroup,
        InvalidString,
        RecursionLimit,
        // Not a wire-format fault: the decoded records would take more memory than the input
        // justifies (see decode_memory_limit), so a small input cannot exhaust memory.
        MemoryLimit,
    };

    Kind kind = Kind::InvalidVarint;
    std::uint64_t detail = 0;
    WireType met = WireType::Varint;
    WireType expected = WireType::Varint;
    // Innermost record first.
    std::vector<DecodePathStep> path;

    // The kind's own text, e.g. "buffer underflow".
    std::string description() const;
    // "failed to decode Protobuf message: " + "Record.field: " for each step + description.
    std::string text() const;

    bool operator==(WebcastDecodeError const&) const = default;
};

// The most memory (in bytes, approximate) that decoding `input_size` bytes may take for
// records, lists and maps before it fails with the MemoryLimit kind.
std::size_t decode_memory_limit(std::size_t input_size);

}
