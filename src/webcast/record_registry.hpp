#pragma once

#include "webcast/decode_error.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vanto::webcast {

// Every record of the schema by name, with a decoder that renders the decoded record as
// its dump text. Tests, fuzz targets and benchmarks use it to reach any record by name.
struct RecordCodec {
    std::string_view name;
    std::expected<std::string, WebcastDecodeError> (*decode_and_dump)(std::string_view bytes);
};

// Sorted by name.
std::span<RecordCodec const> record_codecs();

}
