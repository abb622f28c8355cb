/*
 * Checks the song-request player by calling its functions directly on an in-memory state, with the
 * time passed in as an argument, so ids and start times can be compared exactly. Tracks enter
 * through enqueue_youtube_track, which plays the first and lets later ones wait.
 * youtube_playback_control then applies what a client reports, while the advance and clear
 * functions move on or empty the player. Checks read both the JSON answer and the state object,
 * because the JSON can hide an owner that the object still holds. Where a test makes several calls
 * on one player, the counters it expects depend on the calls before them, so inserting or
 * reordering a call shifts later numbers.
 */
#include "song_requests/youtube_player.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace vanto::song_requests {
namespace {

// Milliseconds, as the start time check shows: 12.5 seconds of progress puts startedAt 12'500
// below this value. Its digits also appear literally in the expected track ids, so changing it
// means changing those strings.
constexpr std::int64_t NOW = 1'700'000'000'000;
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// Carries no title, so a test that checks the text of a failure note has to add one itself.
Json track(std::string const& video_id)
{
    return Json { { "videoId", video_id }, { "audioFile", video_id + ".webm" } };
}

TEST(YoutubePlayerState, DefaultStateAndVisualsObjects)
{
    auto const player = default_audio_player_state();
    // Whole objects are compared, so a field added to or removed from the state JSON fails here
    // until the expected text is changed too.
    EXPECT_EQ(audio_player_state_json(player), Json::parse(R"({
        "current": null, "queue": [], "seq": 0, "playbackSeq": 0, "lastError": "", "startedAt": null,
        "activeClientId": "", "playbackOwner": "", "playbackMode": "overlay-audio", "isPlaying": false,
        "currentTime": 0, "duration": 0, "audioLevel": 0, "audioBands": [], "visualizerSeq": 0, "playerError": ""})"));
    EXPECT_EQ(player_visuals_json(player), Json::parse(R"({
        "seq": 0, "t": 0, "level": 0, "bands": [], "currentTime": 0, "duration": 0, "isPlaying": false})"));
}

// Owner and client are hidden independently of each other: the third row hides just the client and
// the fourth just the owner. In main-app-audio mode the same two values are shown.
TEST(YoutubePlayerState, HidesTheDashboardPlayerOnlyInOverlayMode)
{
    struct Case {
        char const* mode;
        char const* owner;
        char const* client;
        char const* shown_owner;
        char const* shown_client;
    };
    for (auto const& entry : std::vector<Case> {
             { "overlay-audio", "main-app", "main-youtube-player", "", "" },
             { "main-app-audio", "main-app", "main-youtube-player", "main-app", "main-youtube-player" },
             { "overlay-audio", "overlay", "main-youtube-player", "overlay", "" },
             { "overlay-audio", "main-app", "obs-1", "", "obs-1" },
         }) {
        auto player = default_audio_player_state();
        player.playbackMode = entry.mode;
        player.playbackOwner = entry.owner;
        player.activeClientId = entry.client;
        auto const state = audio_player_state_json(player);
        EXPECT_EQ(state["playbackOwner"], entry.shown_owner) << entry.mode << " " << entry.owner;
        EXPECT_EQ(state["activeClientId"], entry.shown_client) << entry.mode << " " << entry.client;
        // Hiding happens while the JSON is built. The player keeps its real owner, which later
        // playback reports are still judged against.
        EXPECT_EQ(player.playbackOwner, entry.owner);
    }
}

// Matching is by exact bytes: a different case or a leading space is enough to fall back to
// overlay-audio, as does an unknown word.
TEST(YoutubePlayerState, NormalizesOnlyTheExactMainAppMode)
{
    EXPECT_EQ(normalize_playback_mode("main-app-audio"), "main-app-audio");
    for (auto const* other : { "Main-App-Audio", " main-app-audio", "", "overlay-audio", "x" })
        EXPECT_EQ(normalize_playback_mode(other), "overlay-audio") << other;
}

TEST(YoutubePlayerState, ResetClearsPlaybackButKeepsTheQueueAndCounters)
{
    auto player = default_audio_player_state();
    // Fields get values that differ from the defaults, so one that the reset fails to clear shows
    // up below instead of passing by luck.
    player.current = track("a");
    player.queue = { track("b") };
    player.seq = 4;
    player.playbackSeq = 2;
    player.startedAt = 5;
    player.activeClientId = "obs";
    player.playbackOwner = "overlay";
    player.playbackMode = "main-app-audio";
    player.isPlaying = true;
    player.currentTime = 3;
    player.duration = 9;
    player.audioLevel = 0.5;
    player.audioBands = { 0.1 };
    player.visualizerSeq = 7;
    player.playerError = "x";
    reset_audio_player(player, NOW);
    auto const state = audio_player_state_json(player);
    // The reset concerns how the track is being played, not which track it is, so the current
    // entry, the queue and both sequence numbers must survive it.
    EXPECT_EQ(state["current"], track("a"));
    EXPECT_EQ(state["queue"].size(), 1u);
    EXPECT_EQ(state["seq"], 4);
    EXPECT_EQ(state["playbackSeq"], 2);
    EXPECT_EQ(state["startedAt"], nullptr);
    EXPECT_EQ(state["playbackMode"], "overlay-audio");
    // Goes from 7 to 8: a reset counts as a change of the visuals, and the time passed in becomes
    // their new timestamp.
    EXPECT_EQ(state["visualizerSeq"], 8);
    EXPECT_EQ(player_visuals_json(player)["t"], NOW);
    for (auto const* key : { "activeClientId", "playbackOwner", "playerError" })
        EXPECT_EQ(state[key], "") << key;
    for (auto const* key : { "currentTime", "duration", "audioLevel" })
        EXPECT_EQ(state[key], 0) << key;
}

// The two adds ask for the same mode but end differently. The first has nothing ahead of it,
// becomes current and leaves the player in overlay-audio. The second waits, and its requested mode
// is applied.
TEST(YoutubeQueue, FirstAddPlaysInOverlayModeAndLaterAddsWait)
{
    auto player = default_audio_player_state();
    auto const first = enqueue_youtube_track(
        player, track("a"), { { "playbackMode", "main-app-audio" }, { "requestedBy", "" } }, 50, NOW);
    EXPECT_EQ(first["ok"], true);
    // The id joins the time and the value of seq after this add, here 1. Two adds within one
    // millisecond therefore still get different ids.
    EXPECT_EQ(first["track"]["id"], "youtube-track-1700000000000-1");
    // An empty requester is a valid string and is kept. The second add passes the number 5
    // instead, which is not a string, and gets the default "Viewer". A missing sourceEvent becomes
    // "manual".
    EXPECT_EQ(first["track"]["requestedBy"], "");
    EXPECT_EQ(first["track"]["sourceEvent"], "manual");
    EXPECT_EQ(first["track"]["receivedAt"], NOW);
    EXPECT_EQ(first["track"]["videoId"], "a");
    EXPECT_EQ(first["state"]["current"], first["track"]);
    EXPECT_EQ(first["state"]["seq"], 1);
    EXPECT_EQ(first["state"]["playbackSeq"], 1);
    EXPECT_EQ(first["state"]["playbackMode"], "overlay-audio");
    EXPECT_TRUE(first["state"]["queue"].empty());

    auto const second = enqueue_youtube_track(player, track("b"),
        { { "playbackMode", "main-app-audio" }, { "requestedBy", 5 }, { "sourceEvent", "chat" } }, 50, NOW + 1);
    EXPECT_EQ(second["track"]["id"], "youtube-track-1700000000001-2");
    EXPECT_EQ(second["track"]["requestedBy"], "Viewer");
    EXPECT_EQ(second["track"]["sourceEvent"], "chat");
    EXPECT_EQ(second["state"]["playbackMode"], "main-app-audio");
    // playbackSeq counts replacements of the current entry, so an add that just waits leaves it at
    // 1 while seq moves on to 2.
    EXPECT_EQ(second["state"]["playbackSeq"], 1);
    EXPECT_EQ(second["state"]["queue"], Json::array({ second["track"] }));
}

// The limit counts waiting entries and not the one playing. With limit 2, "a" plays and "b", "c",
// "d" wait, so "b" is dropped. With limit 0 each later add is dropped at once, yet "a" keeps
// playing.
TEST(YoutubeQueue, TheLimitDropsTheOldestWaitingEntries)
{
    struct Case {
        std::uint64_t limit;
        std::vector<std::string> left;
    };
    for (auto const& entry : std::vector<Case> { { 2, { "c", "d" } }, { 0, {} }, { 50, { "b", "c", "d" } } }) {
        auto player = default_audio_player_state();
        for (auto const* id : { "a", "b", "c", "d" }) {
            auto const answer = enqueue_youtube_track(player, track(id), Json::object(), entry.limit, NOW);
            EXPECT_EQ(answer["track"]["videoId"], id) << "the answer names the new entry even when it is dropped";
        }
        std::vector<std::string> left;
        for (auto const& waiting : player.queue)
            left.push_back(waiting["videoId"]);
        EXPECT_EQ(left, entry.left) << entry.limit;
        EXPECT_EQ((*player.current)["videoId"], "a");
    }
}

TEST(YoutubeQueue, AdvanceClearAndStop)
{
    auto player = default_audio_player_state();
    for (auto const* id : { "a", "b", "c" })
        enqueue_youtube_track(player, track(id), Json::object(), 50, NOW);
    player.activeClientId = "obs";

    // With false the current track stays and just the waiting list goes. Three adds and this clear
    // make seq 4, while playbackSeq stays 1 because "a" was not replaced. The active client is
    // released all the same.
    auto const cleared = clear_youtube_queue(player, false, NOW);
    EXPECT_EQ(cleared["current"]["videoId"], "a");
    EXPECT_TRUE(cleared["queue"].empty());
    EXPECT_EQ(cleared["activeClientId"], "");
    EXPECT_EQ(cleared["seq"], 4);
    EXPECT_EQ(cleared["playbackSeq"], 1);

    // "d" has to wait behind "a", so the first advance makes it current (playbackSeq 2) and the
    // second finds nothing waiting and leaves no current entry (3).
    enqueue_youtube_track(player, track("d"), Json::object(), 50, NOW);
    advance_youtube_queue(player, NOW);
    EXPECT_EQ((*player.current)["videoId"], "d");
    advance_youtube_queue(player, NOW);
    EXPECT_FALSE(player.current.has_value());
    EXPECT_EQ(player.playbackSeq, 3) << "an advance over an empty list still replaces the current entry";

    enqueue_youtube_track(player, track("e"), Json::object(), 50, NOW);
    enqueue_youtube_track(player, track("f"), Json::object(), 50, NOW);
    // With true the current track is removed as well. "e" started at once on the empty player
    // (playbackSeq 4), and removing it counts as one more replacement (5).
    auto const stopped = clear_youtube_queue(player, true, NOW + 9);
    EXPECT_EQ(stopped["current"], nullptr);
    EXPECT_TRUE(stopped["queue"].empty());
    EXPECT_EQ(stopped["playbackSeq"], 5);
    EXPECT_EQ(player.visualsUpdatedAt, NOW + 9);
}

// Adding one to the largest signed value would be undefined behaviour, so a counter that has
// reached it stays there.
TEST(YoutubeQueue, CountersSaturate)
{
    auto player = default_audio_player_state();
    player.seq = I64_MAX;
    player.playbackSeq = I64_MAX;
    player.visualizerSeq = I64_MAX;
    auto const answer = enqueue_youtube_track(player, track("a"), Json::object(), 50, NOW);
    EXPECT_EQ(answer["state"]["seq"], I64_MAX);
    EXPECT_EQ(answer["state"]["playbackSeq"], I64_MAX);
    EXPECT_EQ(answer["state"]["visualizerSeq"], I64_MAX);
}

TEST(YoutubeTrigger, ParsesTheTextAfterThePrefix)
{
    // The prefix must open the comment, ignoring case and surrounding spaces, but need not end at
    // a word boundary: "playlist x" gives "list x". After it at most one "-" or ":" is removed, so
    // "play -: x" gives ": x". Without a match, or with nothing after the prefix, the result is
    // empty.
    struct Case {
        std::string comment;
        std::string prefix;
        std::string expected;
    };
    // Lower-casing can change the byte length, so the cut must be measured in the original
    // comment. "ẞ" takes three bytes and "ß" two: cutting two bytes from the first would leave a
    // stray half character at the front of the title.
    for (auto const& entry : std::vector<Case> {
             { "Play - Lagu Satu", "play", "Lagu Satu" },
             { "play: abc ", "play", "abc" },
             { "play", "play", "" },
             { "hello play x", "play", "" },
             { "playlist x", "play", "list x" },
             { "  PLAY  Gedung Tua ", "", "Gedung Tua" },
             { "putar: Gedung Tua", " PUTAR ", "Gedung Tua" },
             { "\xE1\xBA\x9E Lagu", "\xC3\x9F", "Lagu" }, // "ẞ" lower-cases to the shorter "ß"
             { "\xC3\x9F Lagu", "\xE1\xBA\x9E", "Lagu" },
             { "\xC3\x9Fx Lagu", "\xC3\x9F", "x Lagu" },
             { "\xC4\xB0zle Lagu", "i\xCC\x87zle", "Lagu" }, // "İ" lower-cases to two characters
             { "play -: x", "play", ": x" },
         }) {
        auto const parsed = parse_youtube_trigger_comment(entry.comment, entry.prefix);
        EXPECT_EQ(parsed, entry.expected) << entry.comment << " / " << entry.prefix;
        // dump() throws on invalid UTF-8, which makes it a check that the cut fell between
        // characters.
        EXPECT_NO_THROW((void)Json(parsed).dump()) << entry.comment;
    }
}

TEST(YoutubePlayback, AudioBandsLookAtThirtyTwoElementsAndKeepFiniteLevels)
{
    Json forty = Json::array();
    for (int i = 0; i < 40; ++i)
        forty.push_back(0.5);
    EXPECT_EQ(collect_audio_bands(forty).size(), 32u);

    // Skipped elements still count towards the 32.
    Json text_first = Json::array({ "loud" });
    // Of these 41 elements the first 32 are looked at: the text, which is skipped, and 31 numbers.
    for (int i = 0; i < 40; ++i)
        text_first.push_back(i);
    EXPECT_EQ(collect_audio_bands(text_first).size(), 31u);

    double const infinity = std::numeric_limits<double>::infinity();
    double const not_a_number = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        char const* name;
        Json bands;
        std::vector<double> levels;
    };
    // Finite numbers are clamped to the range 0 to 1, while other elements are left out rather
    // than replaced by 0, so later levels move forward. A value that is not an array gives no
    // levels, even an object with a numeric key.
    for (auto const& entry : std::vector<Case> {
             { "clamped", Json::array({ 1.5, -0.2, 0.25, 1 }), { 1.0, 0.0, 0.25, 1.0 } },
             { "not numbers", Json::array({ nullptr, true, "0.5", Json::object() }), {} },
             { "not finite", Json::array({ infinity, -infinity, not_a_number, 0.5 }), { 0.5 } },
             { "not an array", Json::object({ { "0", 0.5 } }), {} },
         }) {
        auto const levels = collect_audio_bands(entry.bands);
        EXPECT_EQ(levels, entry.levels) << entry.name;
        EXPECT_NO_THROW((void)Json(levels).dump()) << entry.name;
    }

    // The player keeps what the report carried, and only that.
    auto player = default_audio_player_state();
    enqueue_youtube_track(player, track("a"), Json::object(), 50, NOW);
    // The same rules apply when bands arrive in a report: the NaN is dropped, 2 becomes 1 and 0.5
    // is kept, leaving two levels from three elements.
    youtube_playback_control(player,
        { { "action", "visuals" }, { "clientId", "page" }, { "owner", "overlay" },
            { "audioBands", Json::array({ not_a_number, 2, 0.5 }) } },
        NOW);
    EXPECT_EQ(player.audioBands, (std::vector<double> { 1.0, 0.5 }));
}

struct Report {
    Json answer;
    YoutubeState player;
};

// "a" is current and "b" waits, with seq 2 and playbackSeq 1. No client has claimed playback yet,
// so the first report decides the owner.
YoutubeState playing_player()
{
    auto player = default_audio_player_state();
    enqueue_youtube_track(player, track("a"), Json::object(), 50, NOW);
    enqueue_youtube_track(player, track("b"), Json::object(), 50, NOW);
    return player;
}

TEST(YoutubePlayback, ClaimRecordsTheClientProgressAndStart)
{
    auto player = playing_player();
    // A report without an action is a plain update that claims the player for its client. The
    // client id is cut to 80 characters so that a long one cannot grow the state.
    auto const answer = youtube_playback_control(player,
        { { "clientId", std::string(100, 'c') }, { "owner", "overlay" }, { "currentTime", 12.5 }, { "duration", 200 },
            { "audioLevel", 3 }, { "audioBands", Json::array({ 0.5, "x", -1, 2 }) } },
        NOW);
    EXPECT_EQ(answer["ok"], true);
    auto const& state = answer["state"];
    EXPECT_EQ(state["activeClientId"], std::string(80, 'c'));
    EXPECT_EQ(state["playbackOwner"], "overlay");
    EXPECT_EQ(state["isPlaying"], true);
    // The start is worked out backwards from the progress: 12.5 seconds into the track means it
    // began 12'500 ms before now.
    EXPECT_EQ(state["startedAt"], NOW - 12'500);
    EXPECT_EQ(state["audioLevel"], 1);
    // "x" is dropped, -1 is raised to 0 and 2 lowered to 1, so four reported elements become
    // three.
    EXPECT_EQ(state["audioBands"], Json::array({ 0.5, 0, 1 }));
    EXPECT_EQ(state["currentTime"], 12.5);
    EXPECT_EQ(state["visualizerSeq"], player.visualizerSeq);

    // The first overlay holds the player, so this heartbeat is answered with a skip reason and its
    // pause is not applied. Otherwise two open overlays would keep taking the player from each
    // other.
    auto const paused = youtube_playback_control(
        player, { { "action", "heartbeat" }, { "clientId", "x" }, { "owner", "overlay" }, { "paused", true } }, NOW);
    EXPECT_EQ(player.activeClientId, std::string(80, 'c')) << "another overlay's heartbeat must not take the player";
    EXPECT_EQ(paused["skipped"], "overlay-owner-active");
}

// Single values that are not finite become 0, whereas a band that is not finite is left out of the
// list.
TEST(YoutubePlayback, NonFiniteAndHugeNumbersStayInRange)
{
    double const inf = std::numeric_limits<double>::infinity();
    auto player = playing_player();
    youtube_playback_control(player,
        { { "clientId", "p" }, { "owner", "overlay" }, { "currentTime", inf }, { "duration", -inf },
            { "audioLevel", std::nan("") }, { "audioBands", Json::array({ inf, 0.25 }) } },
        NOW);
    EXPECT_EQ(player.currentTime, 0);
    EXPECT_EQ(player.duration, 0);
    EXPECT_EQ(player.audioLevel, 0);
    EXPECT_EQ(player.audioBands, std::vector<double> { 0.25 });
    EXPECT_NO_THROW((void)audio_player_state_json(player).dump());

    // 1e300 seconds lies far outside what 64 bits of milliseconds can hold, and converting such a
    // double directly is undefined behaviour. The start is held at the lowest value instead.
    youtube_playback_control(player, { { "clientId", "p" }, { "owner", "overlay" }, { "currentTime", 1e300 } }, NOW);
    EXPECT_EQ(player.startedAt, std::numeric_limits<std::int64_t>::min());
}

TEST(YoutubePlayback, TheDashboardStaysSilentWhileAnOverlayPlays)
{
    auto player = playing_player();
    // Sets up a leftover claim by the dashboard while the mode is overlay-audio, so the refusal
    // below has something to clear.
    player.playbackOwner = "main-app";
    player.activeClientId = "main-youtube-player";
    player.isPlaying = true;
    player.currentTime = 40;
    auto const before = player.visualizerSeq;
    // No owner is given, and a missing owner counts as "main-app", as the accepted report at the
    // end of this test shows. The refusal also resets the stale progress and raises visualizerSeq
    // by one.
    auto const answer = youtube_playback_control(
        player, { { "action", "heartbeat" }, { "clientId", "main-youtube-player" } }, NOW + 5);
    EXPECT_EQ(answer["skipped"], "overlay-audio-active");
    EXPECT_EQ(player.playbackOwner, "");
    EXPECT_EQ(player.activeClientId, "");
    EXPECT_FALSE(player.isPlaying);
    EXPECT_EQ(player.currentTime, 0);
    EXPECT_EQ(player.visualizerSeq, before + 1);

    // A non-text owner is treated like the dashboard too. There is no dashboard claim left to
    // clear this time, so visualizerSeq must not move again.
    auto const untouched = youtube_playback_control(player, { { "clientId", "someone" }, { "owner", 7 } }, NOW);
    EXPECT_EQ(untouched["skipped"], "overlay-audio-active");
    EXPECT_EQ(player.visualizerSeq, before + 1);

    // The mode alone decides: the same client is accepted once it is main-app-audio, and that mode
    // is not changed by the report.
    player.playbackMode = "main-app-audio";
    auto const allowed = youtube_playback_control(player, { { "clientId", "main-youtube-player" } }, NOW);
    EXPECT_FALSE(allowed.contains("skipped"));
    EXPECT_EQ(allowed["state"]["playbackOwner"], "main-app");
    EXPECT_EQ(allowed["state"]["playbackMode"], "main-app-audio");
}

// "ended" carries no track or sequence check, and the second report here does not even name a
// client. Each one advances: "a" to "b", then to nothing, taking playbackSeq from 1 to 3.
TEST(YoutubePlayback, EndedAdvancesEveryTimeItIsReported)
{
    auto player = playing_player();
    youtube_playback_control(player, { { "action", "ended" }, { "clientId", "x" }, { "owner", "overlay" } }, NOW);
    EXPECT_EQ((*player.current)["videoId"], "b");
    auto const answer = youtube_playback_control(player, { { "action", "ended" }, { "owner", "overlay" } }, NOW);
    EXPECT_EQ(answer["state"]["current"], nullptr);
    EXPECT_EQ(answer["state"]["playbackSeq"], 3);
}

TEST(YoutubePlayback, ErrorReleaseAndAnonymousReports)
{
    auto player = playing_player();
    youtube_playback_control(player, { { "clientId", "obs" }, { "owner", "overlay" }, { "currentTime", 3 } }, NOW);
    auto const started = player.startedAt;

    // An error stops playback and keeps its message, cut to 240 characters, but still takes over
    // the reported progress. Moving past the track is left to a separate skip request.
    auto const failed = youtube_playback_control(player,
        { { "action", "error" }, { "clientId", "obs" }, { "owner", "overlay" }, { "error", std::string(300, 'e') },
            { "currentTime", 4 } },
        NOW);
    EXPECT_EQ(failed["state"]["playerError"], std::string(240, 'e'));
    EXPECT_EQ(failed["state"]["isPlaying"], false);
    EXPECT_EQ(failed["state"]["currentTime"], 4);
    EXPECT_EQ((*player.current)["videoId"], "a") << "a failed track is not skipped";
    // An error that is not text falls back to a fixed message, so playerError is never empty after
    // a failure like this one.
    youtube_playback_control(
        player, { { "action", "error" }, { "clientId", "obs" }, { "owner", "overlay" }, { "error", 1 } }, NOW);
    EXPECT_EQ(player.playerError, "YouTube playback error");

    // "obs" holds the player, so this release does not free it. It makes "other" the active client
    // and clears the old error.
    auto const stranger = youtube_playback_control(
        player, { { "action", "release" }, { "clientId", "other" }, { "owner", "overlay" } }, NOW);
    EXPECT_EQ(stranger["state"]["activeClientId"], "other") << "a release by another client is a plain update";
    EXPECT_EQ(player.playerError, "");

    // Now "other" is the active client, so the same request really releases. The progress is set
    // first to show that a release keeps the position and the start time, and gives up just the
    // client.
    player.currentTime = 8;
    auto const released = youtube_playback_control(
        player, { { "action", "release" }, { "clientId", "other" }, { "owner", "overlay" } }, NOW);
    EXPECT_EQ(released["state"]["activeClientId"], "");
    EXPECT_EQ(released["state"]["currentTime"], 8);
    EXPECT_EQ(player.startedAt, started);

    // A visuals report without a client id is still answered with visuals, but its bands are not
    // stored, so the whole state must compare equal before and after.
    auto const before = audio_player_state_json(player);
    auto const anonymous = youtube_playback_control(
        player, { { "action", "visuals" }, { "owner", "overlay" }, { "audioBands", Json::array({ 1 }) } }, NOW);
    EXPECT_TRUE(anonymous.contains("visuals"));
    EXPECT_EQ(audio_player_state_json(player), before);

    auto const visuals = youtube_playback_control(
        player, { { "action", "visuals" }, { "clientId", "obs" }, { "owner", "overlay" } }, NOW + 3);
    EXPECT_EQ(visuals["visuals"]["t"], NOW + 3);
    EXPECT_EQ(visuals["visuals"]["isPlaying"], false);
}

TEST(YoutubeQueue, ASkipNamingItsTrackMovesOnOnlyWhileThatTrackPlays)
{
    auto player = playing_player();
    enqueue_youtube_track(player, track("c"), Json::object(), 50, NOW);
    (*player.current)["title"] = "Lagu Rusak";
    // The title added to the current track is needed for the note checked below, which joins title
    // and error as "title: error".
    youtube_playback_control(player,
        { { "action", "error" }, { "clientId", "obs" }, { "owner", "overlay" },
            { "error", "Audio tidak bisa diputar" } },
        NOW);
    auto const failed_seq = player.playbackSeq;

    // Two players that saw the same failure, and a retry: one step in all.
    for (int report = 0; report < 3; ++report) {
        // The skip names the sequence number of the failed track. The first report matches it and
        // raises playbackSeq by one. The repeats still carry the old number and change nothing, so
        // "c" is not lost.
        auto const state = advance_youtube_queue_on_request(player, { { "playbackSeq", failed_seq } }, NOW);
        EXPECT_EQ(state["current"]["videoId"], "b") << "report " << report;
        EXPECT_EQ(state["queue"].size(), 1U);
        EXPECT_EQ(state["playbackSeq"], failed_seq + 1);
        EXPECT_EQ(state["playerError"], "");
        EXPECT_EQ(state["lastError"], "Lagu Rusak: Audio tidak bisa diputar") << "the failure outlives the skip";
    }

    struct Case {
        char const* what;
        Json body;
        char const* current_after;
    };
    // The rows share the player and run in order: "b" is current at first, the first row moves on
    // to "c" and the second leaves nothing. A text "1" is ignored, not compared, so it cannot hold
    // back the move.
    Case const cases[] = {
        { "a sequence number of another type is no guard", { { "playbackSeq", "1" } }, "c" },
        { "a body without one moves on at once", Json::object(), nullptr },
    };
    for (auto const& item : cases) {
        auto const state = advance_youtube_queue_on_request(player, item.body, NOW);
        EXPECT_EQ(state["current"].is_null() ? Json(nullptr) : state["current"]["videoId"],
            item.current_after ? Json(item.current_after) : Json(nullptr))
            << item.what;
    }

    // Those moves left tracks behind that had played: the failure is past.
    EXPECT_EQ(player.lastError, "") << "a track left behind without a failure ends the note";

    // Placed directly into the player, with nothing waiting behind it, so the advance empties the
    // player and still has to write the note.
    player.current = Json { { "videoId", "e" }, { "title", "Lagu Akhir" } };
    player.playerError = "Audio tidak bisa diputar";
    advance_youtube_queue(player, NOW);
    EXPECT_EQ(player.lastError, "Lagu Akhir: Audio tidak bisa diputar") << "the last track failing leaves its note";
    // The player is empty, so "d" becomes current at once. The note must survive this and go when
    // "d" itself is left without an error.
    enqueue_youtube_track(player, track("d"), Json::object(), 50, NOW);
    EXPECT_EQ(player.lastError, "Lagu Akhir: Audio tidak bisa diputar") << "a new request keeps the note";
    advance_youtube_queue(player, NOW);
    EXPECT_EQ(player.lastError, "") << "a track that played after the failure ends the note";
    // Creates one more failure note, so the stop below has something to clear.
    player.current = track("f");
    player.playerError = "Audio tidak bisa diputar";
    advance_youtube_queue(player, NOW);
    EXPECT_EQ(clear_youtube_queue(player, true, NOW)["lastError"], "") << "the streamer's stop ends the note";
}

// A client may claim to be playing while no track is current. The report is answered normally, but
// isPlaying stays false and no start time is set.
TEST(YoutubePlayback, NothingPlaysWithoutACurrentEntry)
{
    auto player = default_audio_player_state();
    auto const answer = youtube_playback_control(
        player, { { "clientId", "obs" }, { "owner", "overlay" }, { "isPlaying", true } }, NOW);
    EXPECT_EQ(answer["state"]["isPlaying"], false);
    EXPECT_EQ(answer["state"]["startedAt"], nullptr);
}

}
}
