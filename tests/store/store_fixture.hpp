#pragma once

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "store/database.hpp"
#include "store/sealed_payload.hpp"
#include "store/store_ref.hpp"
#include "support/break_lock.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vanto::store::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
using TempDir = test_support::TempDir;

inline LocalKey key_of(std::uint8_t fill)
{
    LocalKey key {};
    key.fill(fill);
    return key;
}

// The store's parts over a real database file in a temporary folder: the database lock,
// a cipher, a manual clock and a log that keeps its lines.
class StoreHarness {
public:
    explicit StoreHarness(LocalKey key = key_of(7))
        : m_key(key)
        , cipher(key)
    {
        reopen();
    }

    void reopen()
    {
        db.reset();
        auto opened = open_database(database_path());
        if (!opened)
            throw std::runtime_error(opened.error().text());
        db = std::make_unique<Guarded<Database>>(std::move(*opened), DATABASE_LOCK_FAILED, LockRank::Database);
    }

    std::filesystem::path database_path() const { return dir.path() / "vanto.db"; }

    StoreRef ref() { return StoreRef { .db = *db, .cipher = cipher, .clock = clock, .log = log }; }

    // Runs SQL directly on the connection, for setting up and checking rows.
    void sql(char const* text)
    {
        auto database = db->lock();
        ASSERT_TRUE(database.has_value());
        auto result = (*database)->execute(text);
        ASSERT_TRUE(result.has_value()) << result.error().text();
    }

    std::int64_t count(std::string const& query)
    {
        auto database = db->lock();
        auto statement = (*database)->prepare(query);
        if (!statement)
            throw std::runtime_error(statement.error().text());
        auto row = statement->step();
        if (!row || !*row)
            throw std::runtime_error("no row");
        return statement->column_int64(0);
    }

    // Makes the database lock fail the way a holder that unwound by exception leaves it.
    void break_database_lock() { test_support::break_lock(*db); }

    std::vector<std::string> log_lines()
    {
        std::lock_guard lock(*m_log_mutex);
        return *m_log_lines;
    }

    TempDir dir;
    LocalKey m_key;
    PayloadCipher cipher;
    ManualClock clock { 1'700'000'000'000 };
    std::unique_ptr<Guarded<Database>> db;

private:
    std::shared_ptr<std::mutex> m_log_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> m_log_lines = std::make_shared<std::vector<std::string>>();

public:
    LogSink log = [mutex = m_log_mutex, lines = m_log_lines](std::string const& line) {
        std::lock_guard lock(*mutex);
        lines->push_back(line);
    };
};

}
