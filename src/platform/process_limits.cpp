/*
 * Finds which system limit stands behind a resource error and words it for the user. Some error
 * codes name their limit directly; EAGAIN does not, so the limits and current counts are read from
 * /proc and the control-group files into a ThreadLimits and compared. ProcessLimit values are
 * bits, so one result can name several limits at once. The wording step reads the system again, so
 * its numbers are those at the time of the message.
 */
#include "platform/process_limits.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <ranges>
#include <string_view>
#include <sys/resource.h>
#include <utility>

namespace vanto {

namespace {

namespace fs = std::filesystem;

// How close to a limit the count must be for that limit to show as the one that refused a
// thread: the threads of a start that failed are joined before the refusal is read, and others
// may have ended since.
constexpr std::uint64_t SLACK = 4;

// glibc's stack for a new thread when the stack limit is unlimited.
constexpr std::uint64_t DEFAULT_STACK_BYTES = 8ULL * 1024 * 1024;

// Bit positions in the CapEff mask of /proc/self/status. The kernel does not hold a process with
// either capability to the process limit.
constexpr unsigned CAP_SYS_ADMIN_BIT = 21;
constexpr unsigned CAP_SYS_RESOURCE_BIT = 24;

// The order in which a message lists the limits. Descriptors is absent because it has a text of
// its own.
constexpr ProcessLimit THREAD_LIMITS[]
    = { ProcessLimit::ControlGroupTasks, ProcessLimit::Processes, ProcessLimit::Memory, ProcessLimit::SystemThreads };

// A file that cannot be opened gives an empty string, which the parsers below turn into "no
// value". Reading runs to the end of the stream because files in /proc report a size of 0.
std::string read_text(fs::path const& path)
{
    std::ifstream input(path);
    return std::string(std::istreambuf_iterator<char>(input), {});
}

std::string_view trimmed(std::string_view text)
{
    auto start = text.find_first_not_of(" \t\n");
    if (start == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(" \t\n");
    return text.substr(start, end - start + 1);
}

// Reads the digits at the start and ignores what follows, so "2048 kB" gives 2048. Words such as
// "max" and "unlimited" give nothing, which is how an absent limit is told from a number; a value
// too big for 64 bits gives nothing too.
std::optional<std::uint64_t> number(std::string_view text, int base = 10)
{
    text = trimmed(text);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || text.empty())
        return std::nullopt;
    return value;
}

// The first whitespace-separated word of `text`.
std::string_view first_word(std::string_view text)
{
    text = trimmed(text);
    // With no blank in the text, find_first_of returns npos and substr keeps all of it.
    return text.substr(0, text.find_first_of(" \t"));
}

// The text after `label` on the first line of `text` that starts with it.
std::optional<std::string_view> after_label(std::string_view text, std::string_view label)
{
    for (auto line : std::views::split(text, '\n')) {
        std::string_view view(line.begin(), line.end());
        if (view.starts_with(label))
            return view.substr(label.size());
    }
    return std::nullopt;
}

// A soft limit from /proc/<pid>/limits: nothing when unlimited or unreadable.
std::optional<std::uint64_t> soft_limit(std::string_view limits, std::string_view name)
{
    auto rest = after_label(limits, name);
    if (!rest)
        return std::nullopt;
    // The row's first column after the name is the soft limit, the one the kernel enforces; the
    // hard limit follows it. "unlimited" is not a number and so becomes nothing.
    return number(first_word(*rest));
}

// `root` is the group inside the hierarchy that appears at `point`; it is "/" when the whole
// hierarchy is mounted.
struct Mount {
    fs::path point;
    std::string root;
};

// The mounts of the pids hierarchies: v2's, and v1's with the pids controller.
struct PidsMounts {
    std::optional<Mount> unified;
    std::optional<Mount> pids;
};

// Picks the first fitting mount of each kind from mountinfo. In "36 25 0:32 / /sys/fs/cgroup rw -
// cgroup2 cgroup2 rw", field 3 is the root "/", field 4 is the mount point, and the type is the
// first field after the "-".
PidsMounts pids_mounts(std::string const& mountinfo)
{
    PidsMounts found;
    for (auto line : std::views::split(std::string_view(mountinfo), '\n')) {
        std::vector<std::string_view> fields;
        for (auto field : std::views::split(std::string_view(line.begin(), line.end()), ' '))
            fields.emplace_back(field.begin(), field.end());
        // The number of optional fields before the "-" varies, so the type and options are found
        // relative to it and not by a fixed index.
        auto separator = std::ranges::find(fields, "-");
        // Guarantees that separator[1] and separator[3] exist. A line without a "-" has distance 0
        // and is skipped here as well.
        if (fields.size() < 5 || std::distance(separator, fields.end()) < 4)
            continue;
        Mount mount { fs::path(fields[4]), std::string(fields[3]) };
        auto type = separator[1];
        auto options = separator[3];
        if (type == "cgroup2" && !found.unified) {
            found.unified = std::move(mount);
            continue;
        }
        // Options are compared whole, so a longer name that merely contains "pids" does not match.
        bool const has_pids = std::ranges::any_of(std::views::split(options, ','),
            [](auto option) { return std::string_view(option.begin(), option.end()) == "pids"; });
        if (type == "cgroup" && has_pids && !found.pids)
            found.pids = std::move(mount);
    }
    return found;
}

// The groups with a task limit on `path` (in the hierarchy mounted at `mount`), nearest first.
void add_control_groups(
    fs::path const& root, Mount const& mount, std::string path, std::vector<ThreadLimits::ControlGroup>& groups)
{
    // A mount of part of the hierarchy (a container's) shows the groups below its root only.
    if (mount.root != "/" && path.starts_with(mount.root))
        path = path.substr(mount.root.size());
    // The walk below cuts the path at its last slash and ends at "/", so it needs a leading slash.
    // When the path equals the mount's root it is empty by now and becomes "/".
    if (path.empty() || path.front() != '/')
        path.insert(path.begin(), '/');
    // relative_path drops the leading slash; joined with an absolute path, operator/ would throw
    // `root` away.
    auto const base = root / mount.point.relative_path();
    while (true) {
        auto folder = base / fs::path(path).relative_path();
        // A group with no pids.max file, or with "max" in it, is left out, but the walk goes on: a
        // limit on a parent group binds its children too.
        auto limit = number(read_text(folder / "pids.max"));
        if (limit) {
            auto refusals = after_label(read_text(folder / "pids.events"), "max ");
            groups.push_back({ path, *limit, number(read_text(folder / "pids.current")).value_or(0),
                refusals ? number(*refusals).value_or(0) : 0 });
        }
        if (path == "/")
            return;
        // "/a/b" becomes "/a", then an empty string that is set to "/". The top is thus examined
        // once before the loop returns.
        path.erase(path.find_last_of('/'));
        if (path.empty())
            path = "/";
    }
}

// Pairs each membership line, "id:controllers:path", with the mount of its hierarchy. The unified
// hierarchy has id 0 and no controllers, as in "0::/user.slice"; a v1 line counts only when it
// lists pids. On a system with both, the groups of both are collected in the order of the lines.
std::vector<ThreadLimits::ControlGroup> control_groups(fs::path const& root)
{
    auto mounts = pids_mounts(read_text(root / "proc/self/mountinfo"));
    std::vector<ThreadLimits::ControlGroup> groups;
    // Named: a temporary in the loop's range would be gone before the loop reads it.
    auto const memberships = read_text(root / "proc/self/cgroup");
    for (auto line : std::views::split(std::string_view(memberships), '\n')) {
        std::string_view view(line.begin(), line.end());
        auto first = view.find(':');
        auto second = view.find(':', first == std::string_view::npos ? 0 : first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos)
            continue;
        auto controllers = view.substr(first + 1, second - first - 1);
        // Only the first two colons separate fields; a further colon belongs to the group's path.
        std::string path(view.substr(second + 1));
        if (view.substr(0, first) == "0" && controllers.empty() && mounts.unified) {
            add_control_groups(root, *mounts.unified, path, groups);
            continue;
        }
        bool const has_pids = std::ranges::any_of(std::views::split(controllers, ','),
            [](auto controller) { return std::string_view(controller.begin(), controller.end()) == "pids"; });
        if (has_pids && mounts.pids)
            add_control_groups(root, *mounts.pids, path, groups);
    }
    return groups;
}

// Threads of every process whose real user is `user`: what the process limit counts.
std::uint64_t user_threads(fs::path const& root, std::uint64_t user)
{
    std::uint64_t threads = 0;
    std::error_code error;
    // The error_code overloads end the scan quietly instead of throwing when /proc cannot be read.
    for (fs::directory_iterator entries(root / "proc", error), end; !error && entries != end;
         entries.increment(error)) {
        auto name = entries->path().filename().string();
        // Only the all-digit names in /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between the listing and this read. Its text is then empty, both labels
        // are missing and it adds nothing.
        auto status = read_text(entries->path() / "status");
        auto owner = after_label(status, "Uid:");
        auto count = after_label(status, "Threads:");
        // The first number on the Uid line is the real user id; the effective one comes second.
        if (owner && count && number(first_word(*owner)) == user)
            threads += number(*count).value_or(0);
    }
    return threads;
}

// A recorded refusal is enough by itself. Otherwise the count must be within SLACK of the limit:
// with a limit of 100, 96 tasks count as met and 95 do not.
bool met(ThreadLimits::ControlGroup const& group) { return group.refusals > 0 || group.tasks + SLACK >= group.limit; }

// Which limits show as met; with `could_be`, which are set at all.
ProcessLimit thread_limits(ThreadLimits const& limits, bool could_be)
{
    unsigned found = 0;
    auto add = [&](ProcessLimit limit, bool applies) {
        if (applies)
            found |= static_cast<unsigned>(limit);
    };
    add(ProcessLimit::ControlGroupTasks,
        could_be ? !limits.control_groups.empty() : std::ranges::any_of(limits.control_groups, met));
    // Held back for exempt users even with `could_be`, because a limit that does not bind cannot
    // have refused the thread.
    add(ProcessLimit::Processes,
        limits.held_to_process_limit && limits.process_limit
            && (could_be || limits.user_threads + SLACK >= *limits.process_limit));
    // A new thread's stack is mapped whole; it did not fit when the mappings are within a stack
    // or two of the limit.
    add(ProcessLimit::Memory,
        limits.address_space_limit
            && (could_be || limits.address_space + 2 * limits.stack_bytes >= *limits.address_space_limit));
    // Left out when `could_be` is set: every system has this limit, so naming it there would say
    // nothing. thread_limits_behind adds it as the last resort.
    add(ProcessLimit::SystemThreads, !could_be && limits.system_threads + SLACK >= limits.system_limit);
    return static_cast<ProcessLimit>(found);
}

std::string limit_text(std::optional<std::uint64_t> limit)
{
    return limit ? fmt::format("{}", *limit) : std::string("unlimited");
}

std::string thread_limit_clause(ThreadLimits const& limits, ProcessLimit limit)
{
    switch (limit) {
    case ProcessLimit::ControlGroupTasks: {
        // Groups of one hierarchy are listed nearest first, so the nearest met group is named.
        // When none is met, the first limited group stands in, and when the list is empty the text
        // stays general; the limits may have been read anew since the choice was made.
        auto group = std::ranges::find_if(limits.control_groups, met);
        if (group == limits.control_groups.end())
            group = limits.control_groups.begin();
        if (group == limits.control_groups.end())
            return "the task limit of the program's control group (pids.max; TasksMax for a systemd service)";
        return fmt::format("the task limit of control group {} (pids.max; TasksMax for a systemd service) is {}",
            group->path, group->limit);
    }
    case ProcessLimit::Processes:
        return fmt::format("the process limit (ulimit -u) is {}", limit_text(limits.process_limit));
    case ProcessLimit::Memory:
        return fmt::format(
            "the address-space limit (ulimit -v, in bytes) is {}", limit_text(limits.address_space_limit));
    case ProcessLimit::SystemThreads:
        return fmt::format("the system's thread limit (kernel.threads-max) is {}", limits.system_limit);
    case ProcessLimit::Descriptors:
        break;
    }
    return {};
}

std::string descriptor_reason()
{
    rlimit limit {};
    std::string value = "unknown";
    // rlim_cur is the soft limit, the value that ulimit -n shows by default. If the call fails the
    // message still appears, with "unknown" as the value.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        value = limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : fmt::format("{}", limit.rlim_cur);
    return fmt::format(
        "Not enough open files allowed: the descriptor limit (ulimit -n) is {}. Raise it and start the program again.",
        value);
}

}

// Collects the evidence from files under `root`. A missing or unreadable file does not fail the
// call: its value stays absent or falls back to a default.
ThreadLimits read_thread_limits(fs::path const& root)
{
    ThreadLimits limits;
    limits.control_groups = control_groups(root);
    limits.system_limit = number(read_text(root / "proc/sys/kernel/threads-max")).value_or(0);
    // The fourth field of the load average counts the system's threads: "runnable/existing".
    auto load = read_text(root / "proc/loadavg");
    // In "0.20 0.18 0.12 1/80 11206" the text after the slash starts with 80, the number of
    // existing threads; first_word cuts off the rest.
    auto slash = load.find('/');
    if (slash != std::string::npos)
        limits.system_threads = number(first_word(std::string_view(load).substr(slash + 1))).value_or(0);

    auto const process_limits = read_text(root / "proc/self/limits");
    limits.process_limit = soft_limit(process_limits, "Max processes");
    limits.address_space_limit = soft_limit(process_limits, "Max address space");
    limits.stack_bytes = soft_limit(process_limits, "Max stack size").value_or(DEFAULT_STACK_BYTES);

    auto const status = read_text(root / "proc/self/status");
    auto user = after_label(status, "Uid:");
    // A user that cannot be read is taken for root, whom the process limit never holds.
    std::uint64_t const real_user = user ? number(first_word(*user)).value_or(0) : 0;
    // The mask is written in hexadecimal without a prefix, hence base 16. An unreadable mask
    // counts as no capabilities.
    auto capabilities_text = after_label(status, "CapEff:");
    auto capabilities = capabilities_text ? number(*capabilities_text, 16).value_or(0) : 0;
    bool const exempt
        = (capabilities & (1ULL << CAP_SYS_ADMIN_BIT)) != 0 || (capabilities & (1ULL << CAP_SYS_RESOURCE_BIT)) != 0;
    limits.held_to_process_limit = real_user != 0 && !exempt;
    // Counting opens the status file of each process, so it is done only when the result can
    // matter.
    if (limits.held_to_process_limit && limits.process_limit)
        limits.user_threads = user_threads(root, real_user);
    // The kernel gives VmSize in kB while the address-space limit is in bytes: "2048 kB" becomes
    // 2097152.
    if (auto size = after_label(status, "VmSize:"))
        limits.address_space = number(first_word(*size)).value_or(0) * 1024;
    return limits;
}

// Goes from strong evidence to weak: limits that show as met, then limits that are merely set,
// then the system-wide limit. The result therefore always names at least one limit.
ProcessLimit thread_limits_behind(ThreadLimits const& limits)
{
    if (auto found = thread_limits(limits, false); static_cast<unsigned>(found) != 0)
        return found;
    if (auto found = thread_limits(limits, true); static_cast<unsigned>(found) != 0)
        return found;
    return ProcessLimit::SystemThreads;
}

// Words the refusal for the limits in `met`. A single limit gets a sentence of its own kind;
// several are joined into one list, with "Raise them" in place of "Raise it".
std::string thread_limit_reason(ThreadLimits const& limits, ProcessLimit met)
{
    std::vector<ProcessLimit> named;
    for (auto limit : THREAD_LIMITS) {
        if (names(met, limit))
            named.push_back(limit);
    }
    if (named.size() == 1 && named.front() == ProcessLimit::Processes)
        return fmt::format("Not enough processes allowed: the process limit (ulimit -u) is {}, and the program's "
                           "threads count against it. Raise it and start the program again.",
            limit_text(limits.process_limit));
    if (named.size() == 1 && named.front() == ProcessLimit::Memory)
        return fmt::format("Not enough memory: {}. Raise it and start the program again.",
            thread_limit_clause(limits, ProcessLimit::Memory));
    if (named.size() == 1)
        return fmt::format("Not enough threads allowed: {}. Raise it and start the program again.",
            thread_limit_clause(limits, named.front()));
    std::string clauses;
    for (std::size_t index = 0; index < named.size(); ++index) {
        // Two clauses read "a and b", three read "a, b and c".
        if (index > 0)
            clauses += index + 1 == named.size() ? " and " : ", ";
        clauses += thread_limit_clause(limits, named[index]);
    }
    return fmt::format(
        "Not enough threads allowed: {}; {} can refuse a thread. Raise them and start the program again.", clauses,
        named.size() == 2 ? "either" : "any of them");
}

std::optional<ProcessLimit> limit_behind(std::error_code error)
{
    // Error numbers mean errno values only in these two categories; in another category the same
    // number can mean something else.
    if (error.category() != std::system_category() && error.category() != std::generic_category())
        return std::nullopt;
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
        return ProcessLimit::Descriptors;
    // Thread creation reports EAGAIN whichever of several limits refused it, so the cause has to
    // be worked out from the system's state.
    case EAGAIN:
        return thread_limits_behind(read_thread_limits("/"));
    case ENOMEM:
        return ProcessLimit::Memory;
    default:
        return std::nullopt;
    }
}

std::optional<ProcessLimit> limit_behind(int error_number)
{
    return limit_behind(std::error_code(error_number, std::system_category()));
}

// EAGAIN gives false here although limit_behind accepts it: the same number also reports a
// non-blocking call that has nothing ready.
bool short_of_resources(std::error_code error)
{
    if (error.category() != std::system_category() && error.category() != std::generic_category())
        return false;
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

std::string limit_reason(ProcessLimit limits)
{
    // Tests for Descriptors alone; every other value, including a combination, is worded as a
    // thread refusal.
    if (limits == ProcessLimit::Descriptors)
        return descriptor_reason();
    return thread_limit_reason(read_thread_limits("/"), limits);
}

}
