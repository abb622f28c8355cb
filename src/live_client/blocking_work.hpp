#pragma once

#include <boost/asio/execution_context.hpp>

namespace vanto::live {

// Stops the pool that ran the room lookups and cookie fetches of the live sessions on
// `runtime`: aborts what still runs, drops what waits and joins its threads. Called once that
// runtime has stopped, whose coroutines will never resume, so that no thread is still inside
// the TLS library when the process exits. Nothing when no session made such a call.
void finish_blocking_work(boost::asio::execution_context& runtime);

}
