#include "common/process_stop.hpp"

namespace vanto {

namespace {

// Process-wide on purpose: the child processes, transfers and locks it cuts short sit deep
// in code that no application handle reaches, and the stop they obey is the process's own.
std::stop_source& process_stop_source()
{
    static std::stop_source source;
    return source;
}

}

std::stop_token process_stop_token() { return process_stop_source().get_token(); }

void request_process_stop() { process_stop_source().request_stop(); }

bool process_stop_requested() { return process_stop_source().stop_requested(); }

}
