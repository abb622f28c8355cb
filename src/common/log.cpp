#include "common/log.hpp"

#include "common/file_descriptor.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <system_error>
#include <unistd.h>

namespace vanto {

std::optional<std::filesystem::path> running_program_path()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty())
        return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> log_file_path(std::optional<std::filesystem::path> const& data_dir)
{
    if (data_dir)
        return *data_dir / LOG_FILE_NAME;
    auto program = running_program_path();
    if (!program || !program->has_parent_path())
        return std::nullopt;
    return program->parent_path() / LOG_FILE_NAME;
}

std::string format_log_line(std::int64_t unix_ms, std::string_view message)
{
    return fmt::format("{} {}\n", unix_ms, message);
}

void append_line_to_file(std::filesystem::path const& file, std::string_view line)
{
    FileDescriptor descriptor;
    do {
        descriptor = FileDescriptor(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    } while (!descriptor.valid() && errno == EINTR);
    if (!descriptor.valid())
        return;
    // A log line that cannot be written has nowhere else to be reported.
    [[maybe_unused]] auto written = descriptor.write_all(line);
}

void append_log_line(std::optional<std::filesystem::path> const& data_dir, Clock const& clock, std::string_view message)
{
    auto file = log_file_path(data_dir);
    if (!file)
        return;
    append_line_to_file(*file, format_log_line(clock.unix_ms(), message));
}

}
