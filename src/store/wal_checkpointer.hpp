#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

typedef struct sqlite3 sqlite3;

namespace vanto::store {

// Copies the write-ahead log back into the database file on a connection and thread of its
// own. SQLite would otherwise do it inside whichever commit fills the log, with the database
// lock held: that commit then takes the log's fsyncs with it, 10 to 25 ms on an ordinary
// disk, and every poll waiting for the lock waits as long. Here the commits only note the
// log's size, and the copy runs beside them without blocking readers or writers.
class WalCheckpointer {
public:
    // Opens the second connection to `path` and takes over the checkpoints of `main`; nothing
    // when that connection cannot be opened, and `main` keeps checkpointing itself.
    static std::unique_ptr<WalCheckpointer> start(sqlite3* main, std::filesystem::path const& path, int flags);

    WalCheckpointer(WalCheckpointer const&) = delete;
    WalCheckpointer& operator=(WalCheckpointer const&) = delete;
    // Gives `main` its own checkpoints back, stops the thread and closes its connection. The
    // main connection's own close, which comes after, copies whatever is left and removes the
    // log.
    ~WalCheckpointer();

    // The log size, in pages, that starts a copy: SQLite's own default.
    static constexpr int PAGES = 1000;
    // The log size at which the committing connection copies it itself (about 16 MB).
    static constexpr int BEHIND_PAGES = 4000;

private:
    WalCheckpointer(sqlite3* main, sqlite3* connection);
    static int on_commit(void* self, sqlite3* connection, char const* database, int pages);
    void run(std::stop_token const& stop);

    sqlite3* m_main;
    sqlite3* m_connection;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    bool m_requested = false;
    // Last, so that it is joined before the members it uses go.
    std::jthread m_thread;
};

}
