#pragma once

namespace vanto::live {

// Stops and joins the room lookups and cookie fetches still running on threads of their own
// whose coroutines will never resume (their executor has stopped). Called once the runtime
// that ran the live sessions has stopped, so that no such thread is still inside the TLS
// library when the process exits.
void finish_blocking_work();

}
