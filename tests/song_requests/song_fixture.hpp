/*
 * Gives the song-request tests a common footing: one set of parts holding the store, the locked
 * list, the pending comments and a blocking clock, and handles that refer to those parts. Tests
 * put settings or a stored list in through the helpers, call the code under test with a handle,
 * and read the result back from the same store. Handles made from the same parts share their data
 * and differ only in clock and endpoint.
 */
#pragma once

#include "song_requests/context.hpp"
#include "song_requests/song_request_store.hpp"
#include "store/kv_store.hpp"
#include "store/preferences.hpp"
#include "store_fixture.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

namespace vanto::song_requests::testing {

// A clock whose pauses last until the test lets them end, one at a time; time stands still.
class GatedClock final : public Clock {
public:
    std::int64_t unix_ms() const override { return 1'700'000'000'000; }
    std::int64_t monotonic_ms() const override { return 1'000; }
    void sleep_for(std::chrono::milliseconds duration) const override
    {
        std::unique_lock lock(m_mutex);
        // Recorded before waiting, so that a test can see the pause while it is still held; the
        // duration itself has no effect on how long it lasts.
        m_pauses.push_back(duration);
        m_changed.notify_all();
        // A count rather than a flag: a release given before the pause begins is kept, and two
        // releases end two pauses.
        m_changed.wait(lock, [&] { return m_released > 0; });
        --m_released;
    }
    // Waits until `count` pauses have begun in all.
    bool wait_for_pauses(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_pauses.size() >= count; });
    }
    void release_one()
    {
        std::lock_guard lock(m_mutex);
        ++m_released;
        // Sleepers and wait_for_pauses share this condition variable, so waking just one thread
        // could wake the wrong one and leave the sleeper blocked.
        m_changed.notify_all();
    }
    std::vector<std::chrono::milliseconds> pauses() const
    {
        std::lock_guard lock(m_mutex);
        return m_pauses;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable std::vector<std::chrono::milliseconds> m_pauses;
    mutable int m_released = 0;
};

// The parts a song-request handle refers to, over a real store in a temporary folder.
struct SongParts {
    store::testing::StoreHarness store;
    Guarded<SongList> song_list { SongList {}, SONG_LIST_LOCK_FAILED, LockRank::SongList };
    Guarded<PendingAiComments> pending { PendingAiComments {}, "Pending AI comments lock failed." };
    // Worker and removal tests pause on this clock instead of the store's manual clock.
    GatedClock gated_clock;
};

enum class UseClock { Manual, Gated };

// A handle whose owner is the parts themselves, so that threads it starts keep them alive.
inline SongRequestHandle make_handle(
    std::shared_ptr<SongParts> const& parts, GroqEndpoint groq = {}, UseClock use = UseClock::Manual)
{
    auto store = parts->store.ref();
    // The cast gives both arms the base type, so the reference binds to the chosen clock itself.
    Clock const& clock = use == UseClock::Gated ? static_cast<Clock const&>(parts->gated_clock) : store.clock;
    auto app = std::make_shared<SongRequestApp>(SongRequestApp {
        .owner = parts,
        .store = store::StoreRef { .db = store.db, .cipher = store.cipher, .clock = clock, .log = parts->store.log },
        .song_list = parts->song_list,
        .pending_ai_comments = parts->pending,
        .groq = std::move(groq),
    });
    return app;
}

class SongRequestTest : public ::testing::Test {
protected:
    // Members are initialised in this order: the handle is built from the parts, and app refers
    // into the handle.
    std::shared_ptr<SongParts> parts = std::make_shared<SongParts>();
    SongRequestHandle handle = make_handle(parts);
    SongRequestApp const& app = *handle;

    ManualClock& clock() { return parts->store.clock; }

    void put(char const* key, Json const& value)
    {
        auto written = store::kv_put(parts->store.ref(), SONG_REQUESTS_NAMESPACE, key, value);
        // A failed ASSERT leaves only this helper; the test that called it goes on.
        ASSERT_TRUE(written.has_value()) << written.error().text();
    }

    std::optional<Json> get(std::string const& key)
    {
        auto read = store::kv_get(parts->store.ref(), SONG_REQUESTS_NAMESPACE, key);
        EXPECT_TRUE(read.has_value());
        // Nullopt stands for a missing key and for a failed read, but the latter has already
        // failed the test above.
        return read ? *read : std::nullopt;
    }

    void set_max_list(Json const& value)
    {
        auto written = store::write_preference(parts->store.ref(), "app-rules", "song-request-playlist.maxList", value);
        ASSERT_TRUE(written.has_value());
    }

    void save_settings(Json const& settings) { put("settings", settings); }

    SongRequestStore list()
    {
        auto loaded = load_song_requests(app);
        EXPECT_TRUE(loaded.has_value());
        return loaded ? *loaded : SongRequestStore {};
    }
};

}
