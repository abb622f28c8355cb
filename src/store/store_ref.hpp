#pragma once

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "store/database.hpp"
#include "store/sealed_payload.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vanto::store {

// Receives one log line (English, no time stamp; the writer adds it).
using LogSink = std::function<void(std::string const&)>;

// What every store operation works on: the database lock that owns the one connection,
// the read-only cipher, the clock and the log. The shared state hands one out with
// DesktopState::store(); tests build one over their own parts.
struct StoreRef {
    Guarded<Database>& db;
    PayloadCipher const& cipher;
    Clock const& clock;
    LogSink const& log;

    void log_line(std::string const& line) const
    {
        if (log)
            log(line);
    }

    // Logs the failure of a write that the caller goes on without.
    template<class T> void log_if_failed(Result<T> const& result, std::string_view action) const
    {
        vanto::log_if_failed(result, action, [this](std::string const& line) { log_line(line); });
    }
};

inline constexpr char const* DATABASE_LOCK_FAILED = "Database lock failed.";

// The polls' own read connection beside `db` (see open_reader), under a lock of the same rank;
// nothing for a database without a file, whose polls then read on `db` itself.
std::unique_ptr<Guarded<Database>> guarded_reader_beside(Guarded<Database>& db);

}
