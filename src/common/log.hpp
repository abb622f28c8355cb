#pragma once

#include "common/clock.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vanto {

// The one log file of the application. It only grows: no rotation, size limit or header.
inline constexpr std::string_view LOG_FILE_NAME = "overlay-server.log";

// The path of the running program file (/proc/self/exe), or nothing when it cannot be read.
std::optional<std::filesystem::path> running_program_path();

// Where log lines go: "overlay-server.log" in the data directory once it is known, before
// that beside the running program file; nothing when neither can be determined.
std::optional<std::filesystem::path> log_file_path(std::optional<std::filesystem::path> const& data_dir);

// The line as written: the Unix ms in decimal, one space, the message unchanged, one "\n".
std::string format_log_line(std::int64_t unix_ms, std::string_view message);

// Appends `line` to `file` in one append-mode write sequence (created 0600 when missing). A
// link at the name (symbolic, or a second name of another file) is replaced by a new file, and
// the file it led to is left as it was. Every failure is ignored: the caller's work goes on and
// the line is lost.
void append_line_to_file(std::filesystem::path const& file, std::string_view line);

// The log writer: appends the time-stamped `message` to the log file chosen by
// log_file_path. The shell wraps it with the data directory of the registered state
// (absent before registration). Never fails visibly; safe from any thread.
void append_log_line(
    std::optional<std::filesystem::path> const& data_dir, Clock const& clock, std::string_view message);

}
