// Feeds arbitrary bytes to the overlay server's request reader, in two pieces split where the
// input says, as a socket may deliver them, and to the parsers that work on what a request
// carries: query, ranges, file names and the Host/Origin gate.
#include "common/url.hpp"
#include "overlay_server/origin_gate.hpp"
#include "overlay_server/request.hpp"
#include "overlay_server/request_reader.hpp"
#include "overlay_server/response.hpp"
#include "overlay_server/runtime_clients.hpp"
#include "overlay_server/uploads.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace vanto::overlay;
    if (size == 0)
        return 0;
    auto split = static_cast<std::size_t>(data[0]) * (size - 1) / 255;
    std::string_view bytes(reinterpret_cast<char const*>(data) + 1, size - 1);
    RequestReader reader;
    auto progress = reader.take(bytes.substr(0, split));
    if (progress && *progress != RequestReader::Progress::Complete)
        progress = reader.take(bytes.substr(split));
    if (reader.head_done()) {
        auto& request = reader.request();
        (void)accept_absolute_target(request, 18991);
        (void)gate_refusal(request, 18991);
        (void)vanto::query_text_parameter(request.query, "sid");
        (void)query_event_list(request.query);
        (void)query_i64(request.query, "since");
        (void)redact_query(request.query);
        (void)parse_json_body(request.body);
        (void)check_asset_file_name(request.path);
        if (auto range = request.header("range"))
            (void)parse_byte_range(*range, 1000);
    }
    (void)percent_decode(bytes);
    (void)decode_base64_strict(bytes);
    (void)mime_for_path(bytes);
    return 0;
}
