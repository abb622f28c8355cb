#include "common/log.hpp"

#include "common/file_descriptor.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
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

namespace {

constexpr int APPEND_FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

enum class Found { OwnFile, Link, Other };

struct OpenedLog {
    FileDescriptor file;
    Found found = Found::Other;
};

// The log opened to append, when it is a file of the program's own. A link (symbolic, or a
// second name of a file that may lie anywhere) is reported as such and not opened, and so is
// anything but a regular file; O_NONBLOCK keeps a FIFO at the name from holding the writer.
OpenedLog open_to_append(std::filesystem::path const& file)
{
    FileDescriptor descriptor;
    do {
        descriptor = FileDescriptor(::open(file.c_str(), APPEND_FLAGS, 0600));
    } while (!descriptor.valid() && errno == EINTR);
    if (!descriptor.valid())
        return { {}, errno == ELOOP ? Found::Link : Found::Other };
    struct stat status { };
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    if (has_second_name(status))
        return { {}, Found::Link };
    return { std::move(descriptor), Found::OwnFile };
}

std::mutex g_replacing;

// The log holds user names and gift names, so it is never appended to a file elsewhere that a
// link at its name leads to; the streamer still finds a log where they look for it. One writer
// at a time replaces it, so that a second one never removes the fresh file of the first.
FileDescriptor replace_with_own_file(std::filesystem::path const& file)
{
    std::lock_guard lock(g_replacing);
    auto opened = open_to_append(file);
    if (opened.found != Found::Link)
        return std::move(opened.file);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return {};
    FileDescriptor fresh(::open(file.c_str(), APPEND_FLAGS | O_EXCL, 0600));
    if (fresh.valid()) {
        (void)std::fputs(fmt::format("{} was a link to another file, which is left as it was; the log goes on in a "
                                     "new file of its own.\n",
                             file.string())
                             .c_str(),
            stderr);
    }
    return fresh;
}

}

void append_line_to_file(std::filesystem::path const& file, std::string_view line)
{
    auto opened = open_to_append(file);
    if (opened.found == Found::Link)
        opened.file = replace_with_own_file(file);
    if (!opened.file.valid())
        return;
    // A log line that cannot be written has nowhere else to be reported.
    [[maybe_unused]] auto written = opened.file.write_all(line);
}

void append_log_line(std::optional<std::filesystem::path> const& data_dir, Clock const& clock, std::string_view message)
{
    auto file = log_file_path(data_dir);
    if (!file)
        return;
    append_line_to_file(*file, format_log_line(clock.unix_ms(), message));
}

}
