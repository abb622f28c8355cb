#include "store/wal_checkpointer.hpp"

#include <sqlite3.h>

namespace vanto::store {

std::unique_ptr<WalCheckpointer> WalCheckpointer::start(sqlite3* main, std::filesystem::path const& path, int flags)
{
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(path.c_str(), &connection, flags & ~SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(connection);
        return nullptr;
    }
    // A connection only learns that the file keeps a write-ahead log when it first reads it;
    // until then a checkpoint on it does nothing.
    if (sqlite3_exec(connection, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(connection);
        return nullptr;
    }
    std::unique_ptr<WalCheckpointer> checkpointer(new WalCheckpointer(main, connection));
    checkpointer->m_thread = std::jthread([raw = checkpointer.get()](std::stop_token const& stop) { raw->run(stop); });
    // Replaces SQLite's automatic checkpoint, which is itself a commit hook.
    sqlite3_wal_hook(main, &WalCheckpointer::on_commit, checkpointer.get());
    return checkpointer;
}

WalCheckpointer::WalCheckpointer(sqlite3* main, sqlite3* connection)
    : m_main(main)
    , m_connection(connection)
{
}

WalCheckpointer::~WalCheckpointer()
{
    // The hook would otherwise point at this object after it is gone.
    sqlite3_wal_autocheckpoint(m_main, PAGES);
    m_thread.request_stop();
    if (m_thread.joinable())
        m_thread.join();
    sqlite3_close_v2(m_connection);
}

int WalCheckpointer::on_commit(void* self, sqlite3* connection, char const* database, int pages)
{
    if (pages < PAGES)
        return SQLITE_OK;
    // Under a steady stream of commits the copy beside them never reaches the log's end, and
    // the log is only reused from its start once it has; so a log this far behind is copied
    // here, between two commits, as SQLite itself would have done. Busy while the copy beside
    // runs, and then tried again after the next commit.
    if (pages >= BEHIND_PAGES) {
        sqlite3_wal_checkpoint_v2(connection, database, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    auto& checkpointer = *static_cast<WalCheckpointer*>(self);
    {
        std::lock_guard lock(checkpointer.m_mutex);
        checkpointer.m_requested = true;
    }
    checkpointer.m_wake.notify_one();
    return SQLITE_OK;
}

void WalCheckpointer::run(std::stop_token const& stop)
{
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, stop, [&] { return m_requested; });
        if (stop.stop_requested())
            return;
        m_requested = false;
        lock.unlock();
        // Passive: copies what no reader still needs and waits for nobody. A copy that could
        // not finish is taken up again after the next full commit; the log is only reused
        // from its start once everything in it is copied.
        sqlite3_wal_checkpoint_v2(m_connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
    }
}

}
