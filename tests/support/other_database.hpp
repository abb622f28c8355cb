#pragma once

#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace vanto::test_support {

// Another database with a row of its own (table `note`, one row 'other'), made in `folder`: the
// file a user or a tool puts where the program's database was.
inline std::filesystem::path other_database(std::filesystem::path const& folder)
{
    auto path = folder / "other.db";
    sqlite3* connection = nullptr;
    EXPECT_EQ(
        sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(
                  connection, "CREATE TABLE note(text); INSERT INTO note VALUES('other');", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(connection);
    return path;
}

}
