#pragma once

// The decoded record an event carries, if any, with its type and their comparison, read from one
// event at a time: a visit of two events at once compiles a case for every pair of the variant's
// alternatives. Shared by the mapper's tests and its fuzz target.

#include "webcast/live_event.hpp"

#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <variant>

namespace vanto::test_support {

template<class Record> bool equal_records(void const* left, void const* right)
{
    return *static_cast<Record const*>(left) == *static_cast<Record const*>(right);
}

struct CarriedRecord {
    void const* record = nullptr;
    std::type_index type = typeid(void);
    // Compares two records of `type`.
    bool (*equal)(void const*, void const*) = nullptr;
};

inline CarriedRecord carried_record(webcast::LiveEvent const& event)
{
    return std::visit(
        [](auto const& alternative) {
            if constexpr (requires { alternative.message; }) {
                using Record = std::decay_t<decltype(*alternative.message)>;
                return CarriedRecord { &*alternative.message, typeid(Record), &equal_records<Record> };
            } else {
                return CarriedRecord {};
            }
        },
        event);
}

}
