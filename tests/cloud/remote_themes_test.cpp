/*
 * Exercises the repair of saved overlays that name a remote package no longer installed. The first
 * two tests feed tables to the pure functions: one that recognises a missing reference, and one
 * that swaps it in place for a built-in value and tells whether anything changed. The later tests
 * run apply_remote_themes over a real store, where it walks the two configured namespaces,
 * rewrites the entries that need it and returns their count. Two of them save from a second thread
 * during the walk, to show that a rewrite starts from the newest stored value.
 */
#include "cloud/remote_themes.hpp"
#include "store/kv_store.hpp"
#include "store/store_fixture.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace vanto::cloud {
namespace {

using store::testing::StoreHarness;

// An installed key is the package id and version joined by "@", the form that is left of a
// reference once its prefix is gone.
InstalledPackageKeys const INSTALLED { "neon-glow@1.2.0" };
SavedOverlayNamespaces const NAMESPACES { .app_state = "app_state", .overlay_config = "overlay_config" };

TEST(RemoteThemes, TellsMissingReferencesFromTextsThatAreNone)
{
    struct Case {
        char const* text;
        char const* prefix;
        InstalledPackageKeys installed;
        bool missing;
    };
    // A text counts as missing only if it has the given prefix, an id and a version, and its key
    // is not installed. Spaces around id and version are trimmed, so " neon-glow @ 1.2.0 " finds
    // the installed key, while a second "@x" makes a different key and is missing. A reference
    // with a blank id or version is no reference at all, so it is not missing even when nothing is
    // installed. The prefix is matched with its case.
    std::vector<Case> const cases {
        { "remote-theme:gone@1.0.0", REMOTE_THEME_PREFIX, INSTALLED, true },
        { "remote-theme:neon-glow@1.2.0", REMOTE_THEME_PREFIX, INSTALLED, false },
        { "remote-theme: neon-glow @ 1.2.0 ", REMOTE_THEME_PREFIX, INSTALLED, false },
        { "remote-theme:neon-glow@1.2.0", REMOTE_THEME_PREFIX, {}, true },
        { "remote-theme:neon-glow@1.2.0@x", REMOTE_THEME_PREFIX, INSTALLED, true },
        { "remote-theme:neon-glow", REMOTE_THEME_PREFIX, {}, false },
        { "remote-theme:@1.2.0", REMOTE_THEME_PREFIX, {}, false },
        { "remote-theme:neon-glow@  ", REMOTE_THEME_PREFIX, {}, false },
        { "Remote-Theme:gone@1", REMOTE_THEME_PREFIX, {}, false },
        { "remote-theme:gone@1", REMOTE_ANIMATION_PREFIX, {}, false },
        { "glass", REMOTE_THEME_PREFIX, {}, false },
    };
    for (auto const& item : cases)
        EXPECT_EQ(is_missing_package_ref(item.text, item.prefix, item.installed), item.missing)
            << item.text << " " << item.prefix;

    // The flicker name is found in any letter case, but only behind the animation prefix: a theme
    // reference and the plain built-in name are both refused.
    EXPECT_TRUE(is_remote_flicker_animation("remote-animation:neon-glow@1.2.0/Random-FLICKER-pop"));
    EXPECT_FALSE(is_remote_flicker_animation("remote-theme:random-flicker-pop@1"));
    EXPECT_FALSE(is_remote_flicker_animation("random-flicker-pop"));
}

TEST(RemoteThemes, PutsBuiltInValuesInPlaceOfMissingReferences)
{
    struct Case {
        Json overlay;
        std::optional<std::string> fallback_id;
        Json expected;
    };
    auto const gone = "remote-theme:gone@1.0.0";
    auto const gone_animation = "remote-animation:gone@1.0.0";
    // The replacement theme depends on the overlay's own id, then on the fallback id, then on the
    // keys it holds. With neither id, displaySeconds and messageText together give minimal-purple.
    // The fallback id like-overlay does not settle the theme alone: with displaySeconds it gives
    // glass, but with milestones and messageText also present it gives glow-heart, even though
    // milestones is null. A templateId becomes glass even where the same id would give a themeId
    // premium-neon-banner.
    std::vector<Case> const cases {
        { Json { { "themeId", gone } }, "gift-alert-main", Json { { "themeId", "premium-neon-banner" } } },
        { Json { { "id", "chat-highlight" }, { "themeId", gone } }, std::nullopt,
            Json { { "id", "chat-highlight" }, { "themeId", "minimalist-white-highlight" } } },
        // Its own id wins over the slot's.
        { Json { { "id", "join-main" }, { "themeId", gone } }, "gift-alert-main",
            Json { { "id", "join-main" }, { "themeId", "glass" } } },
        { Json { { "themeId", gone } }, "like-alert-main", Json { { "themeId", "glow-heart" } } },
        { Json { { "themeId", gone } }, "follower-alert-main", Json { { "themeId", "minimal-purple" } } },
        { Json { { "themeId", gone }, { "displaySeconds", 5 }, { "messageText", "hi" } }, std::nullopt,
            Json { { "themeId", "minimal-purple" }, { "displaySeconds", 5 }, { "messageText", "hi" } } },
        { Json { { "themeId", gone }, { "milestones", nullptr }, { "displaySeconds", 5 }, { "messageText", "hi" } },
            "like-overlay",
            Json { { "themeId", "glow-heart" }, { "milestones", nullptr }, { "displaySeconds", 5 },
                { "messageText", "hi" } } },
        { Json { { "themeId", gone }, { "displaySeconds", 5 } }, "like-overlay",
            Json { { "themeId", "glass" }, { "displaySeconds", 5 } } },
        { Json { { "id", "gift-alert-main" }, { "templateId", gone } }, std::nullopt,
            Json { { "id", "gift-alert-main" }, { "templateId", "glass" } } },
        { Json { { "animation", gone_animation }, { "joinAnimation", gone_animation } }, std::nullopt,
            Json { { "animation", "floating-animation-horizontal" },
                { "joinAnimation", "floating-animation-horizontal" } } },
        { Json { { "animation", "remote-animation:neon-glow@1.2.0#RANDOM-Flicker-Pop" } }, std::nullopt,
            Json { { "animation", "random-flicker-pop" } } },
        // A key not of text type is left alone, and nothing is added.
        { Json { { "themeId", 7 }, { "animation", Json::array({ gone_animation }) } }, "join-main",
            Json { { "themeId", 7 }, { "animation", Json::array({ gone_animation }) } } },
    };
    // The overlay is edited in place, so each row works on a copy. The expected return value is
    // derived from the row itself: true exactly when the expected overlay differs from the input,
    // which catches a false report of change as well as a missed one.
    for (auto const& item : cases) {
        auto overlay = item.overlay;
        EXPECT_EQ(remote_theme_overrides(overlay, INSTALLED, item.fallback_id), item.overlay != item.expected)
            << item.overlay;
        EXPECT_EQ(overlay, item.expected) << item.overlay;
    }

    for (Json untouched : { Json { { "themeId", "glass" }, { "animation", "floating-animation-horizontal" } },
             Json { { "themeId", "remote-theme:neon-glow@1.2.0" }, { "templateId", "remote-theme: neon-glow@1.2.0" },
                 { "joinAnimation", "remote-animation:neon-glow@1.2.0" } },
             Json::object(), Json("remote-theme:gone@1"), Json(nullptr) }) {
        auto copy = untouched;
        EXPECT_FALSE(remote_theme_overrides(copy, INSTALLED, "join-main")) << untouched;
        EXPECT_EQ(copy, untouched);
    }
}

// The result of kv_get has two layers: the read may fail, or succeed with no entry. EXPECT_TRUE
// does not stop the test, so both are tested again before the double dereference, and a null Json
// is returned in their place.
Json stored(StoreHarness& store, char const* name_space, char const* key)
{
    auto value = store::kv_get(store.ref(), name_space, key);
    EXPECT_TRUE(value && *value) << name_space << "/" << key;
    return value && *value ? **value : Json();
}

TEST(RemoteThemes, RewritesEachSavedEntryOnceAndLeavesTheRestAlone)
{
    StoreHarness store;
    auto const gone = "remote-theme:gone@1.0.0";
    // Mixes places that are repaired with places that must not be. The overlay objects and the
    // objects inside the overlays array are repaired; an array element that is text, an overlay
    // slot that holds text and the unrelated title keep the same missing reference or value.
    Json session {
        { "joinOverlay", Json { { "themeId", gone }, { "joinAnimation", "remote-animation:gone@1" } } },
        { "overlays",
            Json::array({ Json { { "id", "chat-highlight" }, { "themeId", gone } }, Json { { "themeId", "glass" } },
                "not an object" }) },
        { "giftAlertOverlay", Json { { "themeId", gone } } },
        { "leaderboardOverlay", Json { { "templateId", gone } } },
        { "likeAlertOverlay", "remote-theme:gone@1.0.0" },
        { "title", gone },
    };
    // Nothing here needs repair: the theme is installed, and overlays of the wrong type must be
    // passed over without failing the walk.
    Json kept { { "joinOverlay", Json { { "themeId", "remote-theme:neon-glow@1.2.0" } } },
        { "overlays", "not an array" } };
    // The inner config has no id of its own, so the overlayId beside it picks the replacement:
    // gift-alert-main leads to premium-neon-banner.
    Json config { { "cfg", "cfg_1" }, { "overlayId", "gift-alert-main" }, { "config", Json { { "themeId", gone } } } };
    Json plain_config { { "overlayId", "gift-alert-main" }, { "config", Json { { "themeId", "glass" } } } };
    ASSERT_TRUE(store::kv_put(store.ref(), "app_state", "default", session));
    ASSERT_TRUE(store::kv_put(store.ref(), "app_state", "ses_kept", kept));
    ASSERT_TRUE(store::kv_put(store.ref(), "overlay_config", "default:gift-alert-main:cfg_1", config));
    ASSERT_TRUE(store::kv_put(store.ref(), "overlay_config", "default:gift-alert-main:cfg_2", plain_config));
    // Holds a missing reference in a namespace that is not in NAMESPACES, so the walk must not
    // reach it.
    ASSERT_TRUE(store::kv_put(store.ref(), "other", "x", Json { { "themeId", gone } }));
    // Moves the clock from 1700000000000 to 1700000000001, so that a rewritten entry can be told
    // from an untouched one by its updated_at.
    store.clock.advance(std::chrono::milliseconds(1));

    // The count is of entries, not of replaced values: the default session has five replacements
    // but counts once, and cfg_1 is the second.
    auto count = apply_remote_themes(store.ref(), INSTALLED, NAMESPACES);
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, 2u);

    // Starts from the whole input, so the comparison also proves that the fields not named below
    // came through unchanged.
    auto expected = session;
    expected["joinOverlay"] = Json { { "themeId", "glass" }, { "joinAnimation", "floating-animation-horizontal" } };
    expected["overlays"][0]["themeId"] = "minimalist-white-highlight";
    expected["giftAlertOverlay"]["themeId"] = "premium-neon-banner";
    expected["leaderboardOverlay"]["templateId"] = "glass";
    EXPECT_EQ(stored(store, "app_state", "default"), expected);
    EXPECT_EQ(stored(store, "app_state", "ses_kept"), kept);
    EXPECT_EQ(stored(store, "overlay_config", "default:gift-alert-main:cfg_1")["config"],
        (Json { { "themeId", "premium-neon-banner" } }));
    EXPECT_EQ(stored(store, "other", "x"), (Json { { "themeId", gone } }));
    // Only the two rewritten entries carry the later time.
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM kv WHERE updated_at = 1700000000001"), 2);

    // The built-in values written by the first run are not references, so a second run finds
    // nothing to do.
    auto again = apply_remote_themes(store.ref(), INSTALLED, NAMESPACES);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
}

// The listing lets go of the database lock before it logs an entry it could not open; a
// dashboard save made on another thread at that moment lands between the listing and the
// rewrite of the same session, the window in which a stale copy could overwrite it.
TEST(RemoteThemes, ASaveMadeDuringTheWalkIsNotLost)
{
    StoreHarness store;
    // The two versions differ only in revision. Both carry the missing theme, so the entry still
    // needs repair after the save, and the revision shows which copy the rewrite used.
    Json const before { { "joinOverlay", Json { { "themeId", "remote-theme:gone@1" } } }, { "revision", 1 } };
    Json const saved { { "joinOverlay", Json { { "themeId", "remote-theme:gone@1" } } }, { "revision", 2 } };
    ASSERT_TRUE(store::kv_put(store.ref(), "app_state", "default", before));
    // An entry sealed under another key cannot be opened with the harness cipher, which makes the
    // listing write the log line that this test hooks into.
    store::PayloadCipher old_cipher(store::testing::key_of(99));
    store::StoreRef old_key { .db = *store.db, .cipher = old_cipher, .clock = store.clock, .log = store.log };
    ASSERT_TRUE(store::kv_put(old_key, "app_state", "sealed-under-an-old-key", Json::object()));

    bool saved_meanwhile = false;
    // The flag is set before the save, so later log lines do not save again and the save happens
    // at most once.
    store::LogSink save_meanwhile = [&](std::string const&) {
        if (saved_meanwhile)
            return;
        saved_meanwhile = true;
        std::thread dashboard([&] { ASSERT_TRUE(store::kv_put(store.ref(), "app_state", "default", saved)); });
        // Waiting here makes sure that the save is finished before the walk goes on. It also
        // relies on the database lock being free during logging: if the walk still held it, the
        // save would wait for the walk and the walk for this join.
        dashboard.join();
    };
    // Same database, cipher and clock as the harness; only the log sink differs, so the save runs
    // inside the walk.
    store::StoreRef walking { .db = *store.db, .cipher = store.cipher, .clock = store.clock, .log = save_meanwhile };

    auto count = apply_remote_themes(walking, INSTALLED, NAMESPACES);
    ASSERT_TRUE(count) << count.error().text();
    ASSERT_TRUE(saved_meanwhile);
    EXPECT_EQ(*count, 1u);
    // Revision 2 together with the glass theme means that the repair was applied to the value
    // saved meanwhile. Revision 1 would mean that the listed copy had been written back over it.
    auto expected = saved;
    expected["joinOverlay"]["themeId"] = "glass";
    EXPECT_EQ(stored(store, "app_state", "default"), expected);
}

TEST(RemoteThemes, ConcurrentSavesAllSurviveARepair)
{
    StoreHarness store;
    auto session = [](int revision) {
        return Json { { "giftAlertOverlay", Json { { "themeId", "remote-theme:gone@1" } } }, { "revision", revision } };
    };
    for (int index = 0; index < 40; ++index)
        ASSERT_TRUE(store::kv_put(store.ref(), "app_state", "ses_" + std::to_string(index), session(0)));

    // Runs against the walk with no fixed order, so a save may land before, between or after the
    // steps of any one repair.
    std::thread dashboard([&] {
        for (int index = 0; index < 40; ++index)
            ASSERT_TRUE(store::kv_put(store.ref(), "app_state", "ses_" + std::to_string(index), session(1)));
    });
    auto count = apply_remote_themes(store.ref(), {}, NAMESPACES);
    // Joined before the assertion below, because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the program.
    dashboard.join();
    ASSERT_TRUE(count) << count.error().text();

    // Only the revision is compared. The theme may be either value, since a save that lands after
    // the repair puts the missing reference back.
    for (int index = 0; index < 40; ++index)
        EXPECT_EQ(stored(store, "app_state", ("ses_" + std::to_string(index)).c_str())["revision"], 1) << index;
}

TEST(RemoteThemes, ABrokenDatabaseLockEndsTheWalkWithItsText)
{
    StoreHarness store;
    store.break_database_lock();
    EXPECT_EQ(apply_remote_themes(store.ref(), INSTALLED, NAMESPACES).error().text(), "Database lock failed.");
}

}
}
