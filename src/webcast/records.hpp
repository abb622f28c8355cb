#pragma once

// The webcast records: one plain struct per message of src/webcast/schema/webcast.proto,
// with members named as the schema names its fields (`operator` is `operator_`), numbers
// 0, bools false, texts/bytes/lists/maps empty and nested records absent until decoded.
// Byte fields (`payload`, the `_blob` fields) are held in std::string as raw octets.
//
//   decode_record<WebcastChatMessage>(bytes) -> std::expected<WebcastChatMessage, WebcastDecodeError>
//   dump(record)                             -> one line of canonical text (tests, diagnostics)
#include "webcast/generated/records.hpp"

#include <string>

namespace vanto::webcast {

template<class Record> std::string dump(Record const& record)
{
    std::string text;
    append_dump(text, record);
    return text;
}

}
