#pragma once

#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace vanto::test_support {

// A second connection that holds the database file's write lock, as a database browser with an
// open write transaction does, until it is let go.
class WriteHold {
public:
    explicit WriteHold(std::filesystem::path const& file)
    {
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &m_connection, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // The program may be writing at that moment: the hold waits for that write, as a
        // database browser's would, instead of failing the test on a busy machine.
        sqlite3_busy_timeout(m_connection, 30'000);
        EXPECT_EQ(sqlite3_exec(m_connection, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(m_connection);
    }
    WriteHold(WriteHold const&) = delete;
    WriteHold& operator=(WriteHold const&) = delete;
    ~WriteHold() { release(); }

    void release()
    {
        if (!m_connection)
            return;
        sqlite3_exec(m_connection, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_connection);
        m_connection = nullptr;
    }

private:
    sqlite3* m_connection = nullptr;
};

}
