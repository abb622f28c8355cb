// The method mapper on arbitrary names and payloads. Input: the method name, a NUL byte,
// then the payload (no NUL: the whole input is the name and the payload is empty).
#include "support/carried_record.hpp"
#include "webcast/method_mapper.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace vanto::webcast;
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const separator = input.find('\0');
    auto const method = input.substr(0, separator);
    auto const payload = separator == std::string_view::npos ? std::string_view() : input.substr(separator + 1);

    auto const events = map_webcast_message(method, payload);
    if (events.empty() || events.size() > 2)
        std::abort();
    if (auto const* unknown = std::get_if<events::Unknown>(&events.front())) {
        if (unknown->method != method || unknown->payload != payload || events.size() != 1)
            std::abort();
        return 0;
    }
    // A decoded record dumps, and a second event carries an equal record. Each event is read by
    // a visit of its own, its record behind a type-erased pointer: a visit nested in a visit
    // would instantiate the comparison for every pair of alternatives.
    std::visit(
        [](auto const& first) {
            if constexpr (requires { first.message; })
                (void)dump(*first.message);
        },
        events.front());
    if (events.size() == 2) {
        auto const first = vanto::test_support::carried_record(events.front());
        auto const second = vanto::test_support::carried_record(events[1]);
        if (first.record != nullptr && second.record != nullptr
            && (first.type != second.type || !first.equal(first.record, second.record)))
            std::abort();
    }
    return 0;
}
