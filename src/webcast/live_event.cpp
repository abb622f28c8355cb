#include "webcast/live_event.hpp"

namespace vanto::webcast {

namespace {

template<class> constexpr std::string_view fixed_name = "";
template<> constexpr std::string_view fixed_name<events::Connected> = "Connected";
template<> constexpr std::string_view fixed_name<events::Reconnecting> = "Reconnecting";
template<> constexpr std::string_view fixed_name<events::Disconnected> = "Disconnected";
template<> constexpr std::string_view fixed_name<events::Unknown> = "Unknown";

template<class T>
concept NamedEvent = requires { T::name; };

}

std::string_view live_event_name(LiveEvent const& event)
{
    return std::visit(
        []<class T>(T const&) -> std::string_view {
            if constexpr (NamedEvent<T>)
                return T::name;
            else
                return fixed_name<T>;
        },
        event);
}

}
