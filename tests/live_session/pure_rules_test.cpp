/*
 * Checks the live session's rules by calling them directly with prepared values, without a running
 * session. Most tests walk a table of inputs and expected results, covering connection phases,
 * payloads, gift values, usernames, error texts and hotkeys. The gift streak and opened event
 * tests instead build up state in a local table or cache, so the order of their calls is part of
 * what they check. Time is passed in or comes from a manual clock, which keeps the results
 * repeatable.
 */
#include "live_session/connect.hpp"
#include "live_session/gift_catalog.hpp"
#include "live_session/gift_values.hpp"
#include "live_session/hotkeys.hpp"
#include "live_session/opened_events.hpp"
#include "live_session/payloads.hpp"
#include "live_session/session_end.hpp"
#include "live_session/session_task.hpp"
#include "live_session/tiktok_state.hpp"

#include <gtest/gtest.h>

namespace vanto::live_session {
namespace {

TEST(ConnectionPhase, SetsTheStatusAndBothFlagsTogether)
{
    struct Case {
        ConnectionPhase phase;
        char const* status;
        bool connected;
        bool connecting;
    };
    // No phase sets both flags, and Error clears both just as Disconnected does. The phases
    // therefore differ in their status text even where the flags agree.
    Case const cases[] {
        { ConnectionPhase::Disconnected, "disconnected", false, false },
        { ConnectionPhase::Connecting, "connecting", false, true },
        { ConnectionPhase::Connected, "connected", true, false },
        { ConnectionPhase::Error, "error", false, false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.status);
        // Start from a record whose three fields disagree, to see each one overwritten.
        TikTokState state;
        state.status = "stale";
        // Each flag starts as the opposite of the expected value, so a phase that forgot to write
        // one would fail.
        state.isConnected = !row.connected;
        state.isConnecting = !row.connecting;
        set_connection_phase(state, row.phase);
        EXPECT_EQ(state.status, row.status);
        EXPECT_EQ(state.isConnected, row.connected);
        EXPECT_EQ(state.isConnecting, row.connecting);
    }
}

webcast::Image image_of(std::vector<std::string> urls)
{
    webcast::Image image;
    image.url_list = std::move(urls);
    return image;
}

TEST(TikTokStatus, FreshRecordHasExactlyTheFourteenKeysInOrder)
{
    ManualClock clock(1'765'000'000'000);
    auto state = set_tiktok_disconnected(clock);
    // The messages, generation and active fields are filled to show that they do not appear in the
    // status text. The updatedAt value is the manual clock's time.
    state.messages.push_back(Json::object());
    state.generation = 3;
    state.active = true;
    EXPECT_EQ(to_compact_json(tiktok_status_json(state)),
        R"({"isConnected":false,"isConnecting":false,"joinCount":0,"lastError":"","lastMessageAt":0,"lastWarning":"","liveSessionKey":"","messageCount":0,"roomId":"","status":"disconnected","totalViewerCount":0,"updatedAt":1765000000000,"username":"","viewerCount":0})");
}

TEST(EventUserPayload, WithoutSenderUsesViewerDefaults)
{
    // The receive time is used three ways: unchanged as receivedAt, inside the made-up id, and as
    // the time of day.
    auto payload = build_event_user_payload(nullptr, 3'723'000);
    EXPECT_EQ(to_compact_json(payload),
        R"({"avatar":"/img_placeholder.png","badgeImageUrl":"","badgeLevelUser":0,"displayName":"viewer","id":"viewer-3723000","receivedAt":3723000,"time":"01:02:03","username":"viewer"})");
}

TEST(EventUserPayload, SenderFieldsFollowTheirFallbackOrder)
{
    struct Case {
        char const* name;
        std::string id_str, unique_id, sec_uid, nickname;
        std::int64_t user_id;
        char const* id, *username, *display_name;
    };
    // The id comes from id_str, then a non-zero user_id, then unique_id, then the receive time.
    // Names are trimmed while id_str is not, so " 42 " stays as the id but gives the username
    // "42".
    std::vector<Case> cases {
        { "id_str kept untrimmed", " 42 ", "", "", "", 0, " 42 ", "42", "42" },
        { "unique id as id", "", "abc", "", "", 0, "abc", "abc", "abc" },
        { "negative user id", "", "abc", "", "", -5, "-5", "abc", "abc" },
        { "nickname only", "", "", "", "  Budi Santoso ", 0, "viewer-1000", "Budi Santoso", "Budi Santoso" },
        { "blank nickname", "", " ani ", "", " ", 7, "7", "ani", "ani" },
        { "sec uid", "", "", "sec", "", 0, "viewer-1000", "sec", "sec" },
    };
    for (auto const& test : cases) {
        webcast::UserIdentity user;
        user.id_str = test.id_str;
        user.unique_id = test.unique_id;
        user.sec_uid = test.sec_uid;
        user.nickname = test.nickname;
        user.user_id = test.user_id;
        auto payload = build_event_user_payload(&user, 1000);
        EXPECT_EQ(payload["id"], test.id) << test.name;
        EXPECT_EQ(payload["username"], test.username) << test.name;
        EXPECT_EQ(payload["displayName"], test.display_name) << test.name;
    }
}

TEST(EventUserPayload, AvatarSkipsBlankAddressesAndTimeWrapsBefore1970)
{
    webcast::UserIdentity user;
    // Both thumbnail addresses are blank, so the search has to go on to the next image and not
    // stop at the first one that exists.
    user.avatar_thumb = webcast::Box<webcast::Image>(image_of({ " ", "" }));
    user.avatar_large = webcast::Box<webcast::Image>(image_of({ " https://img/a.png" }));
    EXPECT_EQ(build_event_user_payload(&user, 0)["avatar"], " https://img/a.png");
    EXPECT_EQ(build_event_user_payload(&user, 0)["time"], "00:00:00");
    // -1000 ms falls on second 86,399 of the day before, which is 23:59:59.
    EXPECT_EQ(utc_time_of_day(-1000), "23:59:59");
    EXPECT_EQ(first_image_url({ nullptr, nullptr, nullptr, nullptr }), "/img_placeholder.png");
}

TEST(GiftValues, DiamondValuesFromMessageOrDefaultList)
{
    struct Case {
        char const* name;
        std::int64_t message_value;
        std::int64_t expected;
    };
    // A positive value in the message wins, as with "Anything" and 5. Zero or a negative value
    // falls back to the default list, where case does not matter: "galaxy" with -2 gives 1000.
    // Some Indonesian names lead to the same value as the English ones. A name that is unknown,
    // empty or only punctuation is worth 1, so no gift here counts as nothing.
    std::vector<Case> cases {
        { "Anything", 5, 5 }, { "Rose", 0, 1 }, { "Galaxy", 0, 1000 }, { "galaxy", -2, 1000 }, { "Galaksi", 0, 1000 },
        { "Mawar", 0, 1 }, { "Love you", 0, 199 }, { "TikTok Universe+", 0, 44999 }, { "TikTok Universe", 0, 44999 },
        { "Lion", 0, 29999 }, { "Whale diving", 0, 2150 }, { "Finger Heart", 0, 5 }, { "Doughnut", 0, 30 },
        { "Hat and Mustache!", 0, 99 }, { "Side by Side", 0, 199 }, { "Sweet Flutter", 0, 249 }, { "Rosa", 0, 10 },
        { "Fairy wings", 0, 1000 }, { "Candy Bouquet", 0, 349 }, { "Surfing Penguin", 0, 499 }, { "Level Ship", 0, 21000 },
        { "Not a gift", 0, 1 }, { "", 0, 1 }, { "!!!", 0, 1 }, { "Gift", 0, 1 },
    };
    for (auto const& test : cases)
        EXPECT_EQ(gift_diamond_value(test.name, test.message_value), test.expected) << test.name;
}

TEST(GiftValues, DefaultListShapeAndNormalisation)
{
    auto list = parse_json(default_gift_list_text());
    ASSERT_TRUE(list && list->is_array());
    // The exact sizes catch an accidental change to the built-in list. The lookup catalogue has 11
    // entries fewer than the list, so the two counts are pinned separately.
    EXPECT_EQ(default_gift_list_text().size(), 74'934u);
    EXPECT_EQ(list->size(), 412u);
    EXPECT_EQ(default_gift_catalog().size(), 401u);
    EXPECT_EQ((*list)[0]["name"], "Rose");
    EXPECT_EQ(list->back()["name"], "TikTok Universe");
    EXPECT_EQ(list->back()["coin"], 44999);
    EXPECT_EQ(normalize_gift_name("Heart Me"), "heart me");
    EXPECT_EQ(normalize_gift_name("Music  Album"), normalize_gift_name("Music Album"));
    // Normalising trims the ends, lowers the case and turns the long dash into a single space.
    // Accented letters keep their accents.
    EXPECT_EQ(normalize_gift_name("  Café—Crème "), "café crème");
}

TEST(GiftValues, HeartMeRecognition)
{
    // Case, outer spaces and the separator between the two words make no difference, but further
    // letters or digits do.
    for (auto name : { "Heart Me", "heart-me", "  HEARTME  " })
        EXPECT_TRUE(is_heart_me_gift(name)) << name;
    for (auto name : { "Heart Me 2", "Hearts Me", "Ĥêàŕţ", "" })
        EXPECT_FALSE(is_heart_me_gift(name)) << name;
}

TEST(GiftCatalog, EntriesFromTheDefaultList)
{
    auto catalog = gift_catalog_json(77);
    ASSERT_EQ(catalog["gifts"].size(), 412u);
    // The same entries are offered under both names, so a change to one must also reach the other.
    EXPECT_EQ(catalog["gifts"], catalog["items"]);
    EXPECT_EQ(catalog["updatedAt"], 77);
    auto const& first = catalog["gifts"][0];
    // The key joins a prefix, the lowered name and the entry's position in the list. The position
    // keeps keys apart when names are alike.
    EXPECT_EQ(first["key"], "rurar-rose-0");
    EXPECT_EQ(first["giftName"], "Rose");
    EXPECT_EQ(first["diamondCount"], 1);
    EXPECT_EQ(first["giftId"], "");
    EXPECT_EQ(first["localImageUrl"], "");
    EXPECT_TRUE(first["remoteImageUrl"].get<std::string>().starts_with("https://"));
    // Neighbouring hyphens are not merged into one. Merging them would change the keys of existing
    // entries.
    EXPECT_EQ(catalog["gifts"][4]["key"], "rurar-you--re-awesome-4");
    // A name that leaves no usable characters falls back to "gift-" and the position. A given gift
    // id is trimmed and used alone, without the name or the position.
    EXPECT_EQ(gift_catalog_key("", "日本語", 9), "gift-9");
    EXPECT_EQ(gift_catalog_key(" 5655 ", "Rose", 1), "5655");
}

TEST(UsernameParser, Table)
{
    struct Case {
        char const* typed;
        char const* expected;
    };
    // A profile link is recognised whatever the case of its host, yet the name keeps its own case.
    // Leading @ signs, a trailing slash, a "/live" ending and anything from "?" or "#" on are
    // removed. The "m." host is not recognised, so that link only loses its query.
    std::vector<Case> cases {
        { "  @@budi ", "budi" },
        { " @ @ ", "" },
        { "https://www.tiktok.com/@Budi.Live/live?lang=id", "Budi.Live" },
        { "HTTPS://WWW.TIKTOK.COM/@BUDI/LIVE", "BUDI" },
        { "tiktok.com/@ani#x", "ani" },
        { "https://www.tiktok.com/@", "" },
        { "budi/", "budi" },
        { "budi/LIVE", "budi" },
        { "https://m.tiktok.com/@budi?x=1", "https://m.tiktok.com/@budi" },
        { "http://tiktok.com/@nama_1", "nama_1" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(parse_tiktok_username(test.typed), test.expected) << test.typed;
}

TEST(ConnectErrorTexts, RulesInOrder)
{
    struct Case {
        char const* failure;
        char const* starts_with;
    };
    // Several texts match more than one rule, and the order decides. "not found and offline" is
    // reported as not found, and a blocked device that also mentions ttwid is reported as a
    // refused connection, not as a failed token request.
    std::vector<Case> cases {
        { "host not online: no active room", "Akun TikTok ditemukan, tapi live stream sedang offline." },
        { "user not found: budi", "Room TikTok Live tidak ditemukan." },
        { "room id missing from response", "Room TikTok Live tidak ditemukan." },
        { "device blocked — ttwid was flagged, fetch a fresh one", "TikTok menolak koneksi sementara." },
        { "not found and offline", "Room TikTok Live tidak ditemukan." },
        { "Error Parsing JSON", "TikTok mengembalikan response non-JSON" },
        { "HOSTNOTONLINE", "Akun TikTok ditemukan" },
        { "room is HostOffline", "Akun TikTok ditemukan" },
        { "state HostOffline", "Akun TikTok ditemukan" },
        { "challenge page", "TikTok menolak koneksi sementara." },
        { "ttwid request failed", "Gagal mengambil token sesi dari TikTok (ttwid)." },
        { "WebSocket error: reset", "Koneksi WebSocket ke TikTok gagal" },
    };
    for (auto const& test : cases)
        EXPECT_TRUE(tiktok_connect_error(test.failure).starts_with(test.starts_with)) << test.failure << " -> " << tiktok_connect_error(test.failure);
    // The JSON rule needs the whole text to match apart from case, so a longer message passes
    // through unchanged, as do texts without a rule.
    EXPECT_EQ(tiktok_connect_error("error parsing json: more"), "error parsing json: more");
    EXPECT_EQ(tiktok_connect_error("connection closed"), "connection closed");
    EXPECT_EQ(tiktok_connect_error(""), "");
    // The ttwid and WebSocket texts end with the original failure, so the technical cause stays
    // visible to the user.
    EXPECT_TRUE(tiktok_connect_error("ttwid fetch failed").ends_with("Detail teknis: ttwid fetch failed"));
    EXPECT_TRUE(tiktok_connect_error("WebSocket closed").ends_with("Detail teknis: WebSocket closed"));
}

// Builds a gift of type 1, the kind that counts as a streak, unless another type is given. The
// repeat count is the streak's running total, not the number of new gifts.
webcast::WebcastGiftMessage streak_gift(std::int64_t group, std::int32_t repeat, std::int32_t end = 0, std::int32_t type = 1)
{
    webcast::WebcastGiftMessage gift;
    gift.gift_details.ensure().gift_type = type;
    gift.group_id = group;
    gift.repeat_count = repeat;
    gift.repeat_end = end;
    return gift;
}

TEST(GiftStreaks, CountsNewGiftsPerGroupAndForgetsAfter60Seconds)
{
    GiftStreakTable table;
    std::int64_t now = 1'000;
    std::vector<std::int32_t> counts;
    // The totals 1, 2, 3 and 3 add 1, 1, 1 and 0 new gifts. The last message repeats the total
    // with the end mark set, so it adds nothing and removes the group from the table.
    for (auto gift : { streak_gift(1, 1), streak_gift(1, 2), streak_gift(1, 3), streak_gift(1, 3, 1) })
        counts.push_back(track_gift_streak(table, gift, now));
    EXPECT_EQ(counts, (std::vector<std::int32_t> { 1, 1, 1, 0 }));
    EXPECT_TRUE(table.empty());

    // A streak first seen at 5 counts all 5. Group 3 is tracked apart from group 2, so its message
    // does not disturb the later difference of 7 - 5 = 2.
    EXPECT_EQ(track_gift_streak(table, streak_gift(2, 5), now), 5);
    EXPECT_EQ(track_gift_streak(table, streak_gift(3, 2), now), 2);
    EXPECT_EQ(track_gift_streak(table, streak_gift(2, 7), now + 59'999), 2);
    // 60 s after its last message the streak is forgotten and counts in full.
    EXPECT_EQ(track_gift_streak(table, streak_gift(2, 9), now + 59'999 + 60'000), 9);
    // Group 3 got no further message, so old entries are removed while another group's gift is
    // handled. Otherwise abandoned streaks would pile up.
    EXPECT_FALSE(table.contains(3));
    // A smaller count replaces the stored one and adds nothing.
    EXPECT_EQ(track_gift_streak(table, streak_gift(2, 4), now + 120'000), 0);
    // The stored total went from 9 down to 4, so 6 adds 2. Had 9 been kept, this message would
    // have added nothing.
    EXPECT_EQ(track_gift_streak(table, streak_gift(2, 6), now + 120'000), 2);
}

TEST(GiftStreaks, NonStreakGiftsAlwaysCountOne)
{
    GiftStreakTable table;
    // Type 2 is not a streak type: the same group with a repeat count of 10 counts as one gift
    // each time.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(track_gift_streak(table, streak_gift(9, 10, 0, 2), 0), 1);
    webcast::WebcastGiftMessage without_details;
    without_details.repeat_count = 50;
    // Without details the type is unknown, so the repeat count of 50 is ignored. None of these
    // gifts leaves an entry in the table.
    EXPECT_EQ(track_gift_streak(table, without_details, 0), 1);
    EXPECT_TRUE(table.empty());
}

TEST(Hotkeys, KeyNames)
{
    struct Case {
        char const* name;
        int code;
    };
    // Function keys are 111 plus their number, so F5 is 116 and F24 is 135. A leading zero or a
    // plus sign inside the name is tolerated, while "F" alone is the letter. The long s becomes a
    // capital S, code 83.
    std::vector<Case> cases {
        { "a", 65 }, { "1", 49 }, { "Win", 91 }, { "meta", 91 }, { "F24", 135 }, { "F05", 116 }, { "f+5", 116 }, { "F", 70 },
        { "ctrl", 17 }, { "Control", 17 }, { "esc", 27 }, { "PgDn", 34 }, { "del", 46 }, { "space", 32 }, { "ENTER", 13 },
        { "bksp", 8 }, { "ſ", 83 },
    };
    for (auto const& test : cases) {
        auto code = parse_hotkey_key(test.name);
        ASSERT_TRUE(code.has_value()) << test.name;
        EXPECT_EQ(*code, test.code) << test.name;
    }
    // Function keys run from 1 to 24. F256 guards against a number that would wrap to a small one
    // in a byte. The error repeats the name as it was typed.
    for (auto name : { "F25", "F0", "Fx", "F256", "Foo", "", "AB" }) {
        auto code = parse_hotkey_key(name);
        ASSERT_FALSE(code.has_value()) << name;
        EXPECT_EQ(code.error().text(), std::string("Unsupported TikTok hotkey key: ") + name);
    }
}

TEST(Hotkeys, PartsAreTrimmedPiecesBetweenPlusSigns)
{
    // The doubled plus sign leaves an empty piece, which is dropped instead of being reported as
    // an unknown key.
    EXPECT_EQ(split_hotkey_parts(" ctrl + Shift++ a "), (std::vector<std::string> { "ctrl", "Shift", "a" }));
    EXPECT_EQ(split_hotkey_parts("+"), std::vector<std::string> {});
    // Trimming covers Unicode spaces too, here an ideographic space and a no-break space.
    EXPECT_EQ(split_hotkey_parts("alt\u3000+\u00a0x"), (std::vector<std::string> { "alt", "x" }));
}

TEST(Hotkeys, SimulateParsesThenPressesOnlyCodes)
{
    std::vector<std::vector<std::uint8_t>> pressed;
    // Stands in for the real key presser and records each list of codes it is handed, so no key is
    // pressed on the machine running the test.
    KeyPresser recorder = [&](std::vector<std::uint8_t> const& codes) -> Result<void> {
        pressed.push_back(codes);
        return {};
    };
    auto done = simulate_tiktok_hotkey_body("ctrl + shift + f5", recorder);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(to_compact_json(*done), R"({"ok":true})");
    EXPECT_EQ(simulate_tiktok_hotkey_body("A++B", recorder).has_value(), true);
    EXPECT_EQ(pressed, (std::vector<std::vector<std::uint8_t>> { { 17, 16, 116 }, { 65, 66 } }));

    for (auto empty : { "++", "   ", "" })
        EXPECT_EQ(simulate_tiktok_hotkey_body(empty, recorder).error().text(), "TikTok hotkey is empty.");
    // The whole hotkey is parsed before anything is pressed. An unknown second key therefore
    // leaves Ctrl untouched, and the recorder still holds its two earlier calls.
    EXPECT_EQ(simulate_tiktok_hotkey_body("Ctrl+Foo", recorder).error().text(), "Unsupported TikTok hotkey key: Foo");
    EXPECT_EQ(pressed.size(), 2u);

    // An error from the presser reaches the caller with its text unchanged.
    KeyPresser failing = [](std::vector<std::uint8_t> const&) -> Result<void> { return fail_message("no display"); };
    EXPECT_EQ(simulate_tiktok_hotkey_body("a", failing).error().text(), "no display");
}

TEST(Hotkeys, ScriptText)
{
    // The codes go into the script as decimal numbers. Keys go down in list order, are held for 35
    // ms and come up in reverse, where flag 2 means key up. PowerShell requires the closing quote
    // and @ of the type text to start a line, so the line breaks matter.
    auto script = hotkey_key_script({ 18, 9 });
    EXPECT_EQ(script,
        "\nAdd-Type -TypeDefinition @\"\n"
        "using System;\n"
        "using System.Runtime.InteropServices;\n"
        "public static class VantoKeyboard {\n"
        "  [DllImport(\"user32.dll\")]\n"
        "  public static extern void keybd_event(byte bVk, byte bScan, uint dwFlags, UIntPtr dwExtraInfo);\n"
        "}\n"
        "\"@\n"
        "$keys = @(18,9)\n"
        "foreach ($key in $keys) { [VantoKeyboard]::keybd_event([byte]$key, 0, 0, [UIntPtr]::Zero) }\n"
        "Start-Sleep -Milliseconds 35\n"
        "for ($index = $keys.Length - 1; $index -ge 0; $index--) { [VantoKeyboard]::keybd_event([byte]$keys[$index], 0, 2, [UIntPtr]::Zero) }\n");
}

TEST(OpenedEvents, TheSameSealedBytesOpenOnceAndNothingStaleOrBrokenIsGiven)
{
    store::LocalKey key {};
    key.fill(7);
    store::PayloadCipher cipher(key);
    auto seal = [&](Json const& value) { return store::encrypt_payload(cipher, value).value(); };
    // Two entries a generation, so the third row turns the first one over.
    OpenedEvents opened(2);
    // The lone byte C3 begins a two-byte UTF-8 character that never ends. The opened text must
    // carry the replacement character EF BF BD in its place, so that it remains valid UTF-8.
    auto gift = seal(Json { { "seq", 4 }, { "eventType", "gift" }, { "b", 1 }, { "a", std::string("caf\xC3") } });
    auto like = seal(Json { { "seq", 5.5 }, { "eventType", "like" } });
    auto chat = seal(Json { { "seq", 6 }, { "eventType", 3 } });

    auto first = opened.open(cipher, gift);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, R"({"a":"caf)" "\xEF\xBF\xBD" R"(","b":1,"eventType":"gift","seq":4})");
    EXPECT_EQ(first->exact_seq, 4);
    EXPECT_EQ(first->seq, 4);
    EXPECT_EQ(first->event_type, "gift");
    EXPECT_EQ(opened.open(cipher, gift), first) << "opened again instead of remembered";

    auto odd = opened.open(cipher, like);
    ASSERT_TRUE(odd);
    // 5.5 is not a whole number, so there is no exact sequence and the plain one falls back to 0.
    // The event itself still opens.
    EXPECT_EQ(odd->exact_seq, std::nullopt);
    EXPECT_EQ(odd->seq, 0);
    auto untyped = opened.open(cipher, chat);
    ASSERT_TRUE(untyped);
    // An eventType that is a number is treated as absent and not turned into text.
    EXPECT_EQ(untyped->event_type, std::nullopt);
    // Turned over into the older generation, still found, and moved up.
    EXPECT_EQ(opened.open(cipher, gift), first);
    // Past both generations a row is opened afresh, to the same event.
    opened.open(cipher, seal(Json { { "seq", 7 } }));
    opened.open(cipher, seal(Json { { "seq", 8 } }));
    opened.open(cipher, seal(Json { { "seq", 9 } }));
    auto again = opened.open(cipher, like);
    ASSERT_TRUE(again);
    // The row was dropped and opened anew, so its text is compared with that of the earlier
    // result.
    EXPECT_EQ(again->text, odd->text);

    // Bytes that do not open, or open to something that is not JSON, give nothing and are not
    // remembered in place of the row they resemble.
    auto tampered = gift;
    // Flipping one bit of the last byte leaves a row of the same length that differs from the
    // remembered gift by a single bit.
    tampered.back() ^= 1;
    EXPECT_FALSE(opened.open(cipher, tampered));
    EXPECT_FALSE(opened.open(cipher, std::vector<std::uint8_t>(5, 1)));
    // These bytes decrypt correctly and fail only when parsed, unlike the two cases before.
    EXPECT_FALSE(opened.open(cipher, store::encrypt_json_text(cipher, "{not json").value()));
    // The failed attempts must not have replaced or spoiled the entry for the intact gift.
    EXPECT_EQ(opened.open(cipher, gift)->text, first->text);
}

}
}
