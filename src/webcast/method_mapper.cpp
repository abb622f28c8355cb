#include "webcast/method_mapper.hpp"

#include <algorithm>
#include <array>

namespace vanto::webcast {

namespace {

using Events = std::vector<LiveEvent>;
using MethodHandler
    = void (*)(std::string_view method, std::string_view payload, DiagnosticSink* diagnostics, Events& out);

struct MethodEntry {
    std::string_view name;
    MethodHandler handler;
};

void emit(DiagnosticSink* diagnostics, DiagnosticLevel level, auto&& make_message)
{
    if (diagnostics == nullptr || !diagnostics->enabled(level))
        return;
    diagnostics->emit(Diagnostic { level, MAPPER_TARGET, make_message() });
}

void push_unknown(std::string_view method, std::string_view payload, Events& out)
{
    out.emplace_back(events::Unknown { std::string(method), std::string(payload) });
}

// The derived second event of a decoded record, if its tested field selects one.
template<class Event> void add_derived(Events&, typename Event::record_type const&) { }

template<> void add_derived<events::Social>(Events& out, WebcastSocialMessage const& record)
{
    if (record.action == 1)
        out.emplace_back(events::Follow { Box(record) });
    else if (record.action >= 2 && record.action <= 5)
        out.emplace_back(events::Share { Box(record) });
}

template<> void add_derived<events::Member>(Events& out, WebcastMemberMessage const& record)
{
    if (record.action == 1)
        out.emplace_back(events::Join { Box(record) });
}

template<> void add_derived<events::Control>(Events& out, WebcastControlMessage const& record)
{
    if (record.action == 3)
        out.emplace_back(events::LiveEnded { Box(record) });
}

// The common step behind every method: decode the payload as the method's record and wrap
// it, or make one Unknown event after a warning.
template<class Event>
void decode_method_event(std::string_view method, std::string_view payload, DiagnosticSink* diagnostics, Events& out)
{
    using Record = typename Event::record_type;
    auto record = decode_record<Record>(payload);
    if (!record) {
        emit(diagnostics, DiagnosticLevel::Warning,
            [&] { return "failed to decode " + escape_for_diagnostic(method) + ": " + record.error().text(); });
        push_unknown(method, payload, out);
        return;
    }
    // The method's own event is first; a derived event, when there is one, follows with an
    // equal copy of the record.
    Box<Record> boxed(std::move(*record));
    auto const& decoded = *boxed;
    std::size_t const first = out.size();
    out.emplace_back(Event { Box<Record>() });
    add_derived<Event>(out, decoded);
    std::get<Event>(out[first]).message = std::move(boxed);
}

#define VANTO_WEBCAST_METHOD_ENTRY(Variant, Record) MethodEntry { #Record, &decode_method_event<events::Variant> },

std::array<MethodEntry, 65> sorted_method_table()
{
    std::array<MethodEntry, 65> table { {
        VANTO_WEBCAST_MESSAGE_EVENTS(VANTO_WEBCAST_METHOD_ENTRY)
        // A second name for the room verification message.
        MethodEntry { "RoomVerifyMessage", &decode_method_event<events::RoomVerify> },
    } };
    std::ranges::sort(table, {}, &MethodEntry::name);
    return table;
}

#undef VANTO_WEBCAST_METHOD_ENTRY

std::array<MethodEntry, 65> const& method_table()
{
    static auto const table = sorted_method_table();
    return table;
}

MethodHandler find_method(std::string_view method)
{
    auto const& table = method_table();
    auto const found = std::ranges::lower_bound(table, method, {}, &MethodEntry::name);
    if (found == table.end() || found->name != method)
        return nullptr;
    return found->handler;
}

}

std::vector<LiveEvent> map_webcast_message(
    std::string_view method, std::string_view payload, DiagnosticSink* diagnostics)
{
    emit(diagnostics, DiagnosticLevel::Trace, [&] {
        return "decoding " + escape_for_diagnostic(method) + " (" + std::to_string(payload.size()) + " bytes)";
    });
    Events out;
    out.reserve(2);
    auto const handler = find_method(method);
    if (handler == nullptr) {
        emit(diagnostics, DiagnosticLevel::Trace,
            [&] { return "unknown message type: " + escape_for_diagnostic(method); });
        push_unknown(method, payload, out);
        return out;
    }
    handler(method, payload, diagnostics, out);
    return out;
}

std::span<std::string_view const> known_method_names()
{
    static auto const names = [] {
        std::array<std::string_view, 65> names;
        std::ranges::transform(method_table(), names.begin(), &MethodEntry::name);
        return names;
    }();
    return names;
}

}
