// Feeds arbitrary bytes to the overlay server's request reader and the parsers that work on
// what a request carries: head, headers, query, ranges, file names and the Host/Origin gate.
#include "overlay_server/origin_gate.hpp"
#include "overlay_server/request.hpp"
#include "overlay_server/response.hpp"
#include "overlay_server/runtime_clients.hpp"
#include "overlay_server/uploads.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace vanto::overlay;
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    if (auto head = find_head_end(bytes)) {
        (void)declared_content_length(bytes.substr(0, *head));
        if (auto request = parse_overlay_request(bytes, *head)) {
            (void)request_allowed(*request, 18991);
            (void)get_query_param(request->query, "sid");
            (void)query_event_list(request->query);
            (void)query_i64(request->query, "since");
            (void)redact_query(request->query);
            (void)parse_json_body(request->body);
            (void)check_asset_file_name(request->path);
            if (auto range = request->header("range"))
                (void)parse_byte_range(*range, 1000);
        }
    }
    (void)percent_decode(bytes);
    (void)decode_base64_strict(bytes);
    (void)mime_for_path(bytes);
    return 0;
}
