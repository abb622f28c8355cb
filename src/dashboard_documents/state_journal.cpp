#include "dashboard_documents/state_journal.hpp"

#include "common/json.hpp"
#include "common/scope_exit.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vanto {

namespace {

// What is read or written in one go: the journal may hold 16 MiB, memory holds this much of it.
constexpr std::size_t PIECE_BYTES = 64 * 1024;

Result<void> sync_descriptor(int descriptor)
{
    if (::fsync(descriptor) != 0)
        return fail(AppError::io_from_errno(errno));
    return {};
}

// A new or renamed entry of the folder lasts a power loss only once the folder is synced too.
Result<void> sync_folder(std::filesystem::path const& folder)
{
    FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor.valid())
        return fail(AppError::io_from_errno(errno));
    return sync_descriptor(descriptor.get());
}

// What stands at the journal's name when it is not a journal of the program's own, or nothing.
std::optional<std::string_view> stranger(struct stat const& info)
{
    if (S_ISDIR(info.st_mode))
        return "a folder";
    if (!S_ISREG(info.st_mode))
        return "a file that is not a regular one";
    if (has_second_name(info))
        return "a file with a second name";
    return std::nullopt;
}

void append_quoted(std::string& out, std::string_view text) { out += to_compact_json(Json(std::string(text))); }

void append_line(std::string& out, StateJournal::Record const& record)
{
    // Members in byte order, as every compact JSON text of the program has them.
    out += R"({"page":)";
    append_quoted(out, record.page);
    if (record.patch.empty()) {
        out += R"(,"seq":)";
        out += std::to_string(record.seq);
        out += "}\n";
        return;
    }
    out += R"(,"patch":)";
    out += record.patch;
    out += R"(,"seq":)";
    out += std::to_string(record.seq);
    out += R"(,"sid":)";
    append_quoted(out, record.session);
    out += "}\n";
}

}

StateJournal::StateJournal(std::filesystem::path path, store::LogSink const& log, Clock const& clock)
    : m_path(std::move(path))
    , m_log(log)
    , m_clock(clock)
{
}

std::string StateJournal::line_of(Record const& record)
{
    std::string line;
    line.reserve(record.patch.size() + record.session.size() + record.page.size() + 64);
    append_line(line, record);
    return line;
}

void StateJournal::log_line(std::string const& line) const
{
    if (m_log)
        m_log(line);
}

void StateJournal::set_aside(std::string_view what)
{
    m_file = FileDescriptor();
    auto aside = m_path;
    aside += fmt::format(".set-aside.{}", m_clock.unix_ms());
    if (::rename(m_path.c_str(), aside.c_str()) != 0) {
        log_line(fmt::format("state journal: {} stands at {} and could not be set aside: {}", what, m_path.string(),
            AppError::io_from_errno(errno).text()));
        return;
    }
    log_line(fmt::format("state journal: {} stood at {}; it was set aside as {} and a new journal is made", what,
        m_path.string(), aside.filename().string()));
}

Result<void> StateJournal::open_to_append()
{
    if (m_file.valid())
        return {};
    // Once for what stands at the name, once more for the journal made in its place.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_NONBLOCK: a FIFO at the name never holds the writer. Read too, for the last byte.
        FileDescriptor file(
            ::open(m_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (!file.valid()) {
            auto const error = errno;
            if (error == ELOOP || error == EISDIR || error == ENXIO) {
                set_aside(error == ELOOP ? "a symbolic link" : error == EISDIR ? "a folder" : "a FIFO");
                continue;
            }
            return fail(AppError::io_from_errno(error));
        }
        struct stat info { };
        if (::fstat(file.get(), &info) != 0)
            return fail(AppError::io_from_errno(errno));
        if (auto what = stranger(info)) {
            set_aside(*what);
            continue;
        }
        // A last line cut short gets its end before anything is appended, so that the next
        // change is a line of its own and is read as one.
        if (info.st_size > 0) {
            char last = '\n';
            if (::pread(file.get(), &last, 1, info.st_size - 1) != 1)
                return fail(AppError::io_from_errno(errno));
            if (last != '\n') {
                TRY(file.write_all("\n"));
                TRY(sync_descriptor(file.get()));
            }
        }
        TRY(sync_folder(m_path.parent_path()));
        m_file = std::move(file);
        return {};
    }
    return fail(AppError::io_from_errno(EEXIST));
}

Result<bool> StateJournal::read(
    std::size_t longest_line, std::function<void(std::size_t number, std::string_view line)> const& take)
{
    FileDescriptor file(::open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT)
            return false;
        if (errno != ELOOP)
            return fail(AppError::io_from_errno(errno));
        set_aside("a symbolic link");
        (void)open_to_append();
        return false;
    }
    struct stat info { };
    if (::fstat(file.get(), &info) != 0)
        return fail(AppError::io_from_errno(errno));
    if (auto what = stranger(info)) {
        file = FileDescriptor();
        set_aside(*what);
        (void)open_to_append();
        return false;
    }

    std::array<char, PIECE_BYTES> piece {};
    std::string line;
    bool too_long = false;
    std::size_t number = 0;
    auto hand_over = [&] {
        ++number;
        take(number, too_long ? std::string_view() : std::string_view(line));
        line.clear();
        too_long = false;
    };
    while (true) {
        auto const read = ::read(file.get(), piece.data(), piece.size());
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return fail(AppError::io_from_errno(errno));
        if (read == 0)
            break;
        std::string_view rest(piece.data(), static_cast<std::size_t>(read));
        while (!rest.empty()) {
            auto const end = rest.find('\n');
            auto const part = rest.substr(0, end);
            if (!too_long && line.size() + part.size() > longest_line) {
                too_long = true;
                line.clear();
                line.shrink_to_fit();
            }
            if (!too_long)
                line += part;
            if (end == std::string_view::npos)
                break;
            hand_over();
            rest.remove_prefix(end + 1);
        }
    }
    bool const torn = !line.empty() || too_long;
    if (torn)
        hand_over();
    return torn;
}

Result<void> StateJournal::append(std::string_view line)
{
    TRY(open_to_append());
    struct stat info { };
    if (::fstat(m_file.get(), &info) != 0)
        return fail(AppError::io_from_errno(errno));
    // Nothing of a change that was not taken may stay behind: a torn line would be glued to
    // the next one. Should even that fail, the journal is opened afresh for the next change,
    // which then ends the torn line first.
    // Taken out however the append ends, the failure's own text not made included.
    bool whole = false;
    ScopeExit take_out([&] {
        if (!whole && ::ftruncate(m_file.get(), info.st_size) != 0)
            m_file = FileDescriptor();
    });
    auto written = m_file.write_all(line);
    if (written)
        written = sync_descriptor(m_file.get());
    whole = written.has_value();
    return written;
}

Result<void> StateJournal::rewrite(std::function<std::optional<Record>()> const& next)
{
    auto record = next();
    if (!record) {
        TRY(open_to_append());
        if (::ftruncate(m_file.get(), 0) != 0)
            return fail(AppError::io_from_errno(errno));
        return sync_descriptor(m_file.get());
    }
    auto temporary = m_path;
    temporary += ".new";
    ::unlink(temporary.c_str());
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid())
        return fail(AppError::io_from_errno(errno));
    // The file beside it goes however the writing ends, throws included, unless it took the name.
    bool renamed = false;
    ScopeExit unlink_temporary([&] {
        if (!renamed)
            ::unlink(temporary.c_str());
    });
    auto written = [&]() -> Result<void> {
        std::string text;
        text.reserve(PIECE_BYTES);
        for (; record; record = next()) {
            append_line(text, *record);
            if (text.size() >= PIECE_BYTES) {
                TRY(file.write_all(text));
                text.clear();
            }
        }
        TRY(file.write_all(text));
        TRY(sync_descriptor(file.get()));
        TRY(file.close());
        if (::rename(temporary.c_str(), m_path.c_str()) != 0)
            return fail(AppError::io_from_errno(errno));
        renamed = true;
        return {};
    }();
    if (!written)
        return written;
    // The name now stands for the new file; appends go to it.
    m_file = FileDescriptor();
    return sync_folder(m_path.parent_path());
}

}
