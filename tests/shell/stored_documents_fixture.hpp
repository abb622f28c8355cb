#pragma once

#include "dashboard_documents/dashboard_state.hpp"
#include "shell/settings_status.hpp"
#include "shell_fixture.hpp"
#include "store/kv_store.hpp"
#include "support/break_lock.hpp"

namespace vanto::shell_testing {

// The stored dashboard documents and settings status of one application that has been set
// up, with ways to break what they read.
struct StoredDocumentsTest : StartedShellTest {
    store::StoreRef store() { return harness.state()->store(); }
    store::StoreRef reads() { return harness.state()->read_store(); }
    fs::path data_dir() const { return harness.data_dir(); }

    // A read as the routes make it, which never writes.
    Result<Json> load(std::optional<std::string> session_id = std::nullopt)
    {
        return harness.state()->load_dashboard(session_id);
    }

    // A change of the session's document as a page sends it, with the next number of its page.
    Result<Json> change(std::optional<std::string> session_id, Json patch)
    {
        return harness.state()->patch_dashboard(
            session_id, Json { { "page", "test-page" }, { "seq", ++last_seq }, { "patch", std::move(patch) } });
    }

    // Waits for the keeper to import what the reads found in legacy files.
    void wait_for_imports() { ASSERT_TRUE(harness.state()->kept_changes->wait_until_stored(std::chrono::seconds(60))); }

    // The settings status, answered once a new identity's store has been tried: a test sees
    // it stored when the database was free.
    Result<Json> status(std::optional<std::string> session_id = std::nullopt)
    {
        auto answer
            = build_settings_status(reads(), store(), identity, harness.app->later(), session_id, "https://cloud.test");
        harness.app->async_queue().drain();
        return answer;
    }

    // The identifier alone, in the same way.
    Result<std::string> client_uuid()
    {
        auto answer = identity.identifier(reads(), store(), harness.app->later());
        harness.app->async_queue().drain();
        return answer;
    }

    // Seals an entry under another key, as after the local key was replaced.
    void put_under_foreign_key(char const* name_space, char const* key, Json const& value)
    {
        store::LocalKey other {};
        other.fill(0x5A);
        store::PayloadCipher cipher(other);
        auto state = harness.state();
        store::StoreRef foreign { .db = state->db, .cipher = cipher, .clock = *state->clock, .log = state->log };
        ASSERT_TRUE(store::kv_put(foreign, name_space, key, value));
    }

    // Breaks the database locks (the writing connection's and the read connection's) the way
    // a holder that unwound by exception would.
    void break_database_lock()
    {
        auto state = harness.state();
        test_support::break_lock(state->db);
        if (state->reads)
            test_support::break_lock(*state->reads);
    }

    void write_file(fs::path const& path, std::string const& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // The installation's identity as one run of the application knows it.
    ClientIdentity identity;
    std::int64_t last_seq = 0;
};

}
