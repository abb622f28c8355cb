/*
 * Builds an English phrase from two row counts without decrypting anything. It works on a Database
 * the caller already holds and takes no lock itself; a failing query ends it with that error.
 */
#include "store/unreadable_rows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <vector>

namespace vanto::store {

namespace {
constexpr char const* COUNT_KV_BY_NAMESPACE
    = "SELECT namespace, COUNT(*) FROM kv GROUP BY namespace ORDER BY namespace";
constexpr char const* COUNT_LIVE_EVENTS = "SELECT COUNT(*) FROM live_events";
}

Result<std::string> describe_rows_sealed_before_new_key(Database& database)
{
    std::int64_t entries = 0;
    std::vector<std::string> namespaces;
    {
        auto statement = TRY(database.prepare(COUNT_KV_BY_NAMESPACE));
        while (TRY(statement.step())) {
            auto count = statement.column_int64(1);
            // The total is summed from the groups, so it agrees with the list in brackets: client
            // 1, dock 1 and preferences 3 make 5.
            entries += count;
            namespaces.push_back(fmt::format("{} {}", statement.column_text(0), count));
        }
    }
    std::int64_t events = 0;
    {
        auto statement = TRY(database.prepare(COUNT_LIVE_EVENTS));
        if (TRY(statement.step()))
            events = statement.column_int64(0);
    }
    std::vector<std::string> parts;
    if (entries > 0)
        parts.push_back(fmt::format(
            "{} settings {} ({})", entries, entries == 1 ? "entry" : "entries", fmt::join(namespaces, ", ")));
    if (events > 0)
        parts.push_back(fmt::format("{} stored live {}", events, events == 1 ? "event" : "events"));
    if (parts.empty())
        return std::string("nothing");
    // The joiner appears only between two parts: one dock entry and no events read "1 settings
    // entry (dock 1)".
    return fmt::format("{}", fmt::join(parts, " and "));
}

}
