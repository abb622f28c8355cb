// Which limit a refused thread is blamed on, read from /proc and the control groups' files as
// the kernel shows them, laid out in a temporary folder.
#include "platform/process_limits.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using namespace vanto;

namespace {

namespace fs = std::filesystem;

// The files of a system where nothing is near a limit: root, cgroup v2 at /sys/fs/cgroup with
// the process in its root group, 300 of 100,000 threads, no process, address-space or stack
// limit, 100 MB mapped.
std::map<std::string, std::string> quiet_system()
{
    // The paths have no leading slash, so that joining them to a temporary root stays inside it;
    // an absolute path would replace the root. The thread count is the 300 in loadavg's 2/300, and
    // VmSize is in kB while the limits are in bytes.
    return {
        { "proc/self/mountinfo", "31 22 0:28 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n" },
        { "proc/self/cgroup", "0::/\n" },
        { "proc/sys/kernel/threads-max", "100000\n" },
        { "proc/loadavg", "0.10 0.20 0.30 2/300 4242\n" },
        { "proc/self/limits",
            "Limit                     Soft Limit           Hard Limit           Units     \n"
            "Max stack size            8388608              unlimited            bytes     \n"
            "Max processes             unlimited            unlimited            processes \n"
            "Max address space         unlimited            unlimited            bytes     \n" },
        { "proc/self/status",
            "Name:\tvanto\nUid:\t0\t0\t0\t0\nVmSize:\t  100000 kB\nThreads:\t20\n"
            "CapEff:\t000001ffffffffff\n" },
    };
}

std::string limits_file(std::string_view processes, std::string_view address_space)
{
    // Each soft limit is padded to 20 characters, which keeps the columns where the quiet system's
    // table has them: 50 is followed by 18 blanks and the separating one. The stack stays at
    // 8388608 bytes, which the address-space row counts on.
    return fmt::format("Limit                     Soft Limit           Hard Limit           Units     \n"
                       "Max stack size            8388608              unlimited            bytes     \n"
                       "Max processes             {:<20} unlimited            processes \n"
                       "Max address space         {:<20} unlimited            bytes     \n",
        processes, address_space);
}

// The user fills all four Uid columns (real, effective, saved and file system), so it does not
// matter here which of them is read. Leaving out the mapped size gives the quiet system's 100000
// kB.
std::string status_file(unsigned user, std::string_view capabilities, unsigned kilobytes_mapped = 100000)
{
    return fmt::format("Name:\tvanto\nUid:\t{0}\t{0}\t{0}\t{0}\nVmSize:\t  {1} kB\nThreads:\t20\nCapEff:\t{2}\n", user,
        kilobytes_mapped, capabilities);
}

// CapEff is a hexadecimal mask with one bit for each capability. CAP_SYS_RESOURCE is bit 24, and 1
// << 24 is 0x1000000, the value below.
constexpr std::string_view NO_CAPABILITIES = "0000000000000000";
// CAP_SYS_RESOURCE alone.
constexpr std::string_view SYS_RESOURCE = "0000000001000000";

// A v1 pids hierarchy beside a v2 one without the controller, as on a hybrid system.
constexpr std::string_view HYBRID_MOUNTS = "39 31 0:36 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n"
                                           "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

struct NamingCase {
    char const* name;
    std::map<std::string, std::string> files; // over quiet_system()'s
    // A set of flags: the last row expects three joined with |, as none of them is reached yet
    // each could be.
    ProcessLimit named;
    std::vector<std::string> in_reason;
    // Words that would blame a limit not at fault or, in the second row, the wrong control group.
    // May be empty.
    std::vector<std::string> not_in_reason;
};

// The numbers show how near counts as reached: one thread short is enough. The slice holds 41 of
// 42, the system 499 of 500, and user 1000 has 1 + 48 = 49 of 50, sshd's 400 threads being root's
// and left out. A refusal noted in pids.events names a group too, even when its count has fallen
// to 2 of 8.
TEST(ThreadLimits, NamesTheLimitThatRefusedAThread)
{
    // For memory the stack has to fit: 250000 kB are 256000000 bytes, which leaves 4000000 under
    // the limit of 260000000, less than a stack's 8388608. Where root or CAP_SYS_RESOURCE lifts
    // the process limit, 60 threads against 50 blame nothing and the answer falls to the system's
    // thread limit, though 300 of 100000 is far from it. In the last row three limits are set and
    // none is near, so those three are named and the system's is not.
    NamingCase const cases[] = {
        { "a v2 group at its task limit, the nearest with one",
            { { "proc/self/cgroup", "0::/system.slice/vanto.service\n" },
                { "sys/fs/cgroup/system.slice/vanto.service/pids.max", "6\n" },
                { "sys/fs/cgroup/system.slice/vanto.service/pids.current", "6\n" },
                { "sys/fs/cgroup/system.slice/vanto.service/pids.events", "max 1\n" },
                { "sys/fs/cgroup/system.slice/pids.max", "5000\n" },
                { "sys/fs/cgroup/system.slice/pids.current", "300\n" } },
            ProcessLimit::ControlGroupTasks,
            { "the task limit of control group /system.slice/vanto.service (pids.max; TasksMax for a systemd "
              "service) is 6" },
            { "ulimit" } },
        { "an ancestor at its limit, the group itself unlimited",
            { { "proc/self/cgroup", "0::/user.slice/session-2.scope\n" },
                { "sys/fs/cgroup/user.slice/session-2.scope/pids.max", "max\n" },
                { "sys/fs/cgroup/user.slice/session-2.scope/pids.current", "40\n" },
                { "sys/fs/cgroup/user.slice/pids.max", "42\n" }, { "sys/fs/cgroup/user.slice/pids.current", "41\n" } },
            ProcessLimit::ControlGroupTasks, { "control group /user.slice (pids.max" }, { "session-2" } },
        { "a v1 pids group that refused, its count already down",
            { { "proc/self/mountinfo", std::string(HYBRID_MOUNTS) },
                { "proc/self/cgroup", "8:pids:/vanto-test\n1:name=systemd:/\n0::/\n" },
                { "sys/fs/cgroup/pids/vanto-test/pids.max", "8\n" },
                { "sys/fs/cgroup/pids/vanto-test/pids.current", "2\n" },
                { "sys/fs/cgroup/pids/vanto-test/pids.events", "max 3\n" } },
            ProcessLimit::ControlGroupTasks, { "control group /vanto-test (pids.max; TasksMax", "is 8" }, {} },
        { "the system's thread limit reached",
            { { "proc/sys/kernel/threads-max", "500\n" }, { "proc/loadavg", "0.10 0.20 0.30 3/499 4242\n" } },
            ProcessLimit::SystemThreads, { "the system's thread limit (kernel.threads-max) is 500" }, { "ulimit" } },
        { "a user's process limit reached",
            { { "proc/self/limits", limits_file("50", "unlimited") },
                { "proc/self/status", status_file(1000, NO_CAPABILITIES) },
                { "proc/77/status", "Name:\tshell\nUid:\t1000\t1000\t1000\t1000\nThreads:\t1\n" },
                { "proc/78/status", "Name:\tvanto\nUid:\t1000\t1000\t1000\t1000\nThreads:\t48\n" },
                { "proc/79/status", "Name:\tsshd\nUid:\t0\t0\t0\t0\nThreads:\t400\n" } },
            ProcessLimit::Processes, { "the process limit (ulimit -u) is 50" }, { "pids.max" } },
        { "root is never held to the process limit",
            { { "proc/self/limits", limits_file("50", "unlimited") },
                { "proc/79/status", "Name:\tvanto\nUid:\t0\t0\t0\t0\nThreads:\t60\n" } },
            ProcessLimit::SystemThreads, { "kernel.threads-max" }, { "ulimit -u" } },
        { "nor is a user with CAP_SYS_RESOURCE",
            { { "proc/self/limits", limits_file("50", "unlimited") },
                { "proc/self/status", status_file(1000, SYS_RESOURCE) },
                { "proc/78/status", "Name:\tvanto\nUid:\t1000\t1000\t1000\t1000\nThreads:\t60\n" } },
            ProcessLimit::SystemThreads, { "kernel.threads-max" }, { "ulimit -u" } },
        { "a stack that did not fit under the address-space limit, a far task limit beside it",
            { { "proc/self/limits", limits_file("unlimited", "260000000") },
                { "proc/self/status", status_file(0, "000001ffffffffff", 250000) },
                { "proc/self/cgroup", "0::/vanto\n" }, { "sys/fs/cgroup/vanto/pids.max", "4096\n" },
                { "sys/fs/cgroup/vanto/pids.current", "25\n" } },
            ProcessLimit::Memory, { "Not enough memory: the address-space limit (ulimit -v, in bytes) is 260000000." },
            { "pids.max" } },
        { "none reached: each that is set could be",
            { { "proc/self/limits", limits_file("4096", "1000000000") },
                { "proc/self/status", status_file(1000, NO_CAPABILITIES) },
                { "proc/78/status", "Name:\tvanto\nUid:\t1000\t1000\t1000\t1000\nThreads:\t30\n" },
                { "proc/self/cgroup", "0::/vanto\n" }, { "sys/fs/cgroup/vanto/pids.max", "1000\n" },
                { "sys/fs/cgroup/vanto/pids.current", "30\n" } },
            ProcessLimit::ControlGroupTasks | ProcessLimit::Processes | ProcessLimit::Memory,
            { "control group /vanto (pids.max; TasksMax for a systemd service) is 1000, the process limit (ulimit -u) "
              "is 4096 and the address-space limit (ulimit -v, in bytes) is 1000000000; any of them can refuse a "
              "thread" },
            { "threads-max" } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // A new folder for each row, so that files of an earlier row, such as another process's
        // status, cannot add to this one's counts.
        test_support::TempDir root;
        auto files = quiet_system();
        for (auto const& [path, text] : row.files)
            files[path] = text;
        for (auto const& [path, text] : files) {
            // An output stream creates the file but not its folders, and the control group paths
            // are several levels deep.
            fs::create_directories((root.path() / path).parent_path());
            std::ofstream(root.path() / path) << text;
        }
        // Read once: thread_limits_behind chooses from this result and thread_limit_reason is
        // given the same one, so the choice and the text rest on the same reading.
        auto const limits = read_thread_limits(root.path());
        auto const named = thread_limits_behind(limits);
        // Compared as numbers so that a failure prints the bits; equality also catches a limit
        // named in excess.
        EXPECT_EQ(static_cast<unsigned>(named), static_cast<unsigned>(row.named));
        auto const reason = thread_limit_reason(limits, named);
        for (auto const& text : row.in_reason)
            EXPECT_NE(reason.find(text), std::string::npos) << reason;
        for (auto const& text : row.not_in_reason)
            EXPECT_EQ(reason.find(text), std::string::npos) << reason;
    }
}

}
