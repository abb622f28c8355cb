#pragma once

#include <filesystem>
#include <sqlite3.h>

namespace vanto::test_support {

// Whether the installation's identity is a row of the program's database file yet, read beside
// the program on a connection of the test's own.
inline bool identity_is_stored(std::filesystem::path const& file)
{
    sqlite3* connection = nullptr;
    bool found = false;
    if (sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(
                connection, "SELECT 1 FROM kv WHERE namespace = 'client' AND key = 'identity'", -1, &statement, nullptr)
            == SQLITE_OK)
            found = sqlite3_step(statement) == SQLITE_ROW;
        sqlite3_finalize(statement);
    }
    sqlite3_close(connection);
    return found;
}

}
