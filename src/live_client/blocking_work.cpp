#include "live_client/blocking_work.hpp"

#include "live_client/detail/asio.hpp"

namespace vanto::live {

void finish_blocking_work()
{
    std::map<std::uint64_t, std::shared_ptr<detail::BlockingThreads::Entry>> left;
    {
        auto& threads = detail::blocking_threads();
        std::lock_guard lock(threads.mutex);
        left.swap(threads.running);
    }
    for (auto& [id, entry] : left) {
        entry->abort->store(true);
        if (entry->thread.joinable() && entry->thread.get_id() != std::this_thread::get_id())
            entry->thread.join();
    }
}

}
