#pragma once

#include "common/app_error.hpp"
#include "common/clock.hpp"
#include "common/file_descriptor.hpp"
#include "store/store_ref.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vanto {

// The journal of the dashboard changes taken and not yet stored, in the data folder: one line of
// compact JSON per change, {"page":…,"patch":…,"seq":…,"sid":…}, synced before a change is
// answered; a page's last number that no kept change holds any more and the database does not
// hold yet has a line of its own, {"page":…,"seq":…}. Only a regular file with one name is read or written at its name:
// anything else found there (a link, a second name of a file elsewhere, a folder, a FIFO) is set aside under a name of
// its own, named in the log, and a new journal is made, so that saving goes on.
class StateJournal {
public:
    // One change as a line holds it; `patch` is compact JSON text, empty for a page's number alone.
    struct Record {
        std::string_view session;
        std::string_view page;
        std::int64_t seq = 0;
        std::string_view patch;
    };

    StateJournal(std::filesystem::path path, store::LogSink const& log, Clock const& clock);

    // The record's line, its end included.
    static std::string line_of(Record const& record);

    // Hands each line of the journal to `take` with its number (from 1), without its end; a line
    // longer than `longest_line` is handed over as an empty view, since it cannot be a change.
    // Reads in pieces of a fixed size, so that memory never holds more than one line. Nothing
    // is read from anything at the name but a regular file with one name; that is set aside.
    // Answers whether the last line lacked its end (a write cut short).
    Result<bool> read(
        std::size_t longest_line, std::function<void(std::size_t number, std::string_view line)> const& take);

    // Appends one line (its end included) and syncs it. A line that cannot be written whole is
    // taken out again, so that nothing of it is left for the next one to be glued to.
    Result<void> append(std::string_view line);

    // Writes the journal again with the records `next` gives until it gives nothing: beside it,
    // synced and renamed over it, so that a crash leaves the old journal or the new one. Empties
    // it in place when `next` gives nothing at all.
    Result<void> rewrite(std::function<std::optional<Record>()> const& next);

private:
    // The journal open to append, made or repaired first when it must be.
    Result<void> open_to_append();
    // Moves whatever stands at the journal's name out of its way.
    void set_aside(std::string_view what);
    void log_line(std::string const& line) const;

    std::filesystem::path const m_path;
    store::LogSink const& m_log;
    Clock const& m_clock;
    FileDescriptor m_file;
};

}
