#pragma once

#include "common/app_error.hpp"
#include "common/process_stop.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vanto {

struct ChildProcessLimits {
    // Zero means no limit. When it passes, the child's whole process group is killed.
    std::chrono::milliseconds time_limit { 0 };
    // Output past this many bytes is read and dropped so that the child never blocks on a
    // full pipe; the outcome says that it was cut.
    std::size_t max_stdout_bytes = 32 * 1024 * 1024;
    // Only the end of standard error is kept: that is where tools put the reason they quit.
    std::size_t kept_stderr_bytes = 64 * 1024;
    // When it is requested the child's whole process group is killed at once, from the
    // requesting thread, and the run ends as stopped; a run asked to start after it starts
    // nothing. The program's own stop unless a caller brings another.
    std::stop_token stop = process_stop_token();
    // When set, this program file (the running program's own) is started in the child's place
    // as its supervisor (SUPERVISE_CHILD_ARGUMENT), and starts the child in its group. A
    // program killed outright then ends what the child started as well, not only the child,
    // and every way the run ends also ends what the child started that left its group.
    std::optional<std::filesystem::path> supervisor = std::nullopt;
};

struct ChildProcessOutcome {
    enum class End { Exited, Signalled, TimedOut, Stopped };
    End end = End::Exited;
    int exit_code = 0; // with End::Exited
    int signal = 0; // with End::Signalled
    std::string standard_output;
    bool stdout_cut = false;
    std::string standard_error;
};

// Runs argv[0] (a path, or a program name looked up on PATH) with the remaining texts as its
// arguments, each passed unchanged: no shell ever sees them. Standard input is the null
// device, both outputs are drained together (a child filling one pipe cannot stall), every
// other descriptor is closed in the child, and the child leads a process group of its own so
// that a time-out or a stop also ends the processes it started. On every way out (exit,
// time-out, stop, failure) whatever is left of that group is killed before the child is
// reaped, so a run never outlasts its time limit or its stop, whatever the child or its
// children do. A program killed outright runs none of this, so the kernel kills the child
// when the thread that started it dies; what the child itself started is not reached that
// way, unless a supervisor runs between them. Fails when the program cannot be started, when
// the stop was requested before it started (reason Stopped), or when its pipes can no longer
// be watched, with the operating system's text.
Result<ChildProcessOutcome> run_child_process(std::vector<std::string> const& argv, ChildProcessLimits limits = {});

}
