/*
 * Loads, changes and presents the song-request settings, kept as one JSON object in the key-value
 * store. Reading lays the stored members over the defaults; saving reads that merged object,
 * applies the accepted fields of a request body and writes the whole object back. What goes out to
 * callers of the save and clear operations is a separate normalised form in which the API key is
 * masked. Stored members are not checked on loading, so the readers here test types themselves.
 */
#include "song_requests/settings.hpp"

#include "common/collections.hpp"
#include "common/text.hpp"
#include "song_requests/add_song_request.hpp"
#include "song_requests/groq_client.hpp"
#include "song_requests/song_request_store.hpp"
#include "store/kv_store.hpp"

#include <algorithm>
#include <limits>

namespace vanto::song_requests {

namespace {

constexpr char const* DEFAULT_THEME = "karaoke-queue";
constexpr char const* PLAYLIST_THEME = "vanto-playlist";
constexpr char const* DEFAULT_OVERLAY_TITLE = "REQUEST LAGU";
constexpr std::int64_t DEFAULT_VISIBLE_COUNT = 5;
constexpr std::int64_t MIN_VISIBLE_COUNT = 1;
constexpr std::int64_t MAX_VISIBLE_COUNT = 12;
constexpr std::size_t OVERLAY_TITLE_MAX_CHARS = 60;
constexpr std::size_t MASK_VISIBLE_CHARS = 4;
constexpr char const* MASK_BULLETS = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

Json default_prefixes() { return Json::array({ "request", "req" }); }

Json default_settings()
{
    return Json {
        { "enabled", false },
        { "prefixes", default_prefixes() },
        { "smartAiEnabled", false },
        { "groqApiKey", "" },
        { "theme", DEFAULT_THEME },
        { "overlayTitle", DEFAULT_OVERLAY_TITLE },
        { "visibleCount", DEFAULT_VISIBLE_COUNT },
    };
}

// Copies over only the fields that are present and of the right type; anything else in the body
// leaves the current value as it is, without an error. The body must be a JSON object.
void apply_body(Json& settings, Json const& body)
{
    if (auto enabled = body.find("enabled"); enabled != body.end() && enabled->is_boolean())
        settings["enabled"] = *enabled;
    if (auto prefixes = body.find("prefixes"); prefixes != body.end() && prefixes->is_array()) {
        auto values = collect_prefix_values(*prefixes);
        // A list with no usable prefix becomes the default pair, so a save cannot leave chat
        // without a working prefix.
        settings["prefixes"] = values.empty() ? default_prefixes() : Json(std::move(values));
    }
    if (auto smart = body.find("smartAiEnabled"); smart != body.end() && smart->is_boolean())
        settings["smartAiEnabled"] = *smart;
    if (auto theme = body.find("theme"); theme != body.end() && theme->is_string()) {
        auto const& text = theme->get_ref<std::string const&>();
        // An unknown theme name is ignored and the previous theme stays.
        if (text == DEFAULT_THEME || text == PLAYLIST_THEME)
            settings["theme"] = text;
    }
    if (auto key = body.find("groqApiKey"); key != body.end() && key->is_string()) {
        auto trimmed = trim_white_space(key->get_ref<std::string const&>());
        // A blank key means "unchanged", so a form can be saved without sending the key again.
        // Removing it takes clear_groq_api_key.
        if (!trimmed.empty())
            settings["groqApiKey"] = std::string(trimmed);
    }
    // Unlike the key, an empty title is accepted and stored. The cut after 60 counts characters,
    // so it does not split a multi-byte one.
    if (auto title = body.find("overlayTitle"); title != body.end() && title->is_string())
        settings["overlayTitle"]
            = take_chars(trim_white_space(title->get_ref<std::string const&>()), OVERLAY_TITLE_MAX_CHARS);
    if (auto count = body.find("visibleCount"); count != body.end()) {
        // Numbers out of range are pulled to the nearest limit: 0 becomes 1 and 50 becomes 12. A
        // value that yields no integer changes nothing.
        if (auto number = json_written_integer(*count))
            settings["visibleCount"] = std::clamp(*number, MIN_VISIBLE_COUNT, MAX_VISIBLE_COUNT);
    }
}

void empty_pending_ai_comments(SongRequestApp const& app)
{
    // A queue left unusable by a failed holder has nothing worth keeping; skip silently.
    if (auto pending = app.pending_ai_comments.lock())
        (*pending)->clear();
}

}

bool song_requests_enabled(Json const& settings) { return bool_member_is_true(settings, "enabled"); }

std::string groq_api_key_of(Json const& settings) { return string_member_trimmed_or_empty(settings, "groqApiKey"); }

// The switch alone is not enough: without a key that is more than white space, no comment is
// queued for the classifier.
bool smart_ai_ready(Json const& settings)
{
    return bool_member_is_true(settings, "smartAiEnabled") && !groq_api_key_of(settings).empty();
}

// Answers a complete object even when nothing is stored. A store failure is passed on as an error,
// not replaced by defaults.
Result<Json> load_song_request_settings(SongRequestApp const& app)
{
    auto settings = default_settings();
    // Settings sealed under a key that was replaced read as the defaults until the user saves.
    auto stored = TRY(store::kv_get_readable(app.read_store(), SONG_REQUESTS_NAMESPACE, SONG_REQUESTS_SETTINGS_KEY));
    if (stored && stored->is_object()) {
        // The merge is per top-level member: a stored "prefixes" replaces the default list as a
        // whole. Members unknown to the defaults are carried along and written back by the next
        // save.
        for (auto const& [key, value] : stored->items())
            settings[key] = value;
    }
    return settings;
}

// The lower-casing done here is what match_song_request_prefix relies on. A missing, mistyped or
// unusable list falls back to the default pair, so the result is never empty.
std::vector<std::string> song_request_prefixes(Json const& settings)
{
    auto prefixes = settings.find("prefixes");
    if (prefixes != settings.end() && prefixes->is_array()) {
        auto lowered = collect_lowercase_prefixes(*prefixes);
        if (!lowered.empty())
            return lowered;
    }
    return { "request", "req" };
}

// Builds the object from named members instead of copying the settings, so the raw key and unknown
// stored members do not slip into the answer.
Json normalize_song_settings(SongRequestApp const& app, Json const& settings)
{
    auto key = groq_api_key_of(settings);
    std::string masked;
    if (!key.empty()) {
        // A non-empty key shows that the member exists and is a string; the const subscript and
        // get_ref both depend on that.
        auto const& stored = settings["groqApiKey"].get_ref<std::string const&>();
        auto length = count_chars(stored);
        // The lengths are unsigned, so the comparison prevents a wrap below zero. For an
        // 11-character key ending in "1234", 7 characters are skipped and "1234" follows the
        // bullets, whose fixed number does not reflect the key's length.
        auto skip = length > MASK_VISIBLE_CHARS ? length - MASK_VISIBLE_CHARS : 0;
        // The last four characters: drop the leading ones, never cutting inside a character.
        std::string_view rest = stored;
        rest.remove_prefix(take_chars(stored, skip).size());
        masked = std::string(MASK_BULLETS) + std::string(rest);
    }
    auto prefixes = settings.find("prefixes");
    auto theme = settings.find("theme");
    auto title = settings.find("overlayTitle");
    auto count = settings.find("visibleCount");
    std::int64_t visible = DEFAULT_VISIBLE_COUNT;
    // The stored count is limited again on the way out, since loading does not check it; without a
    // usable number 5 is shown.
    if (count != settings.end()) {
        if (auto number = json_written_integer(*count))
            visible = std::clamp(*number, MIN_VISIBLE_COUNT, MAX_VISIBLE_COUNT);
    }
    return Json {
        { "enabled", bool_member_is_true(settings, "enabled") },
        { "prefixes", prefixes != settings.end() ? *prefixes : default_prefixes() },
        { "smartAiEnabled", bool_member_is_true(settings, "smartAiEnabled") },
        { "hasApiKey", !key.empty() },
        { "maskedApiKey", std::move(masked) },
        { "theme",
            theme != settings.end() && theme->is_string() && theme->get_ref<std::string const&>() == PLAYLIST_THEME
                ? PLAYLIST_THEME
                : DEFAULT_THEME },
        { "overlayTitle", title != settings.end() && title->is_string() ? *title : Json(DEFAULT_OVERLAY_TITLE) },
        { "visibleCount", visible },
        { "maxList", song_request_list_limit(app) },
        { "model", GROQ_MODEL },
    };
}

Result<Json> save_song_request_settings(SongRequestApp const& app, Json const& body)
{
    auto settings = TRY(load_song_request_settings(app));
    if (body.is_object())
        apply_body(settings, body);
    if (body.is_object()) {
        // The test runs on the merged settings, so it tries a key sent in this same body, or the
        // stored one if none was sent. It comes before the write: when it fails, the stored
        // settings stay as they were. The call waits for the classifier's reply.
        if (auto test = body.find("testConnection"); test != body.end() && test->is_boolean() && test->get<bool>()) {
            auto const& key = settings["groqApiKey"];
            auto tested = test_groq_classifier(app.groq, key.is_string() ? key.get<std::string>() : std::string());
            if (!tested)
                return fail_message(std::move(tested).error());
        }
    }
    TRY(store::kv_put(app.store, SONG_REQUESTS_NAMESPACE, SONG_REQUESTS_SETTINGS_KEY, settings));
    // Emptying follows the successful write, so a failed save keeps the waiting comments. Once
    // requests are off, those comments should not surface later as candidates.
    if (!song_requests_enabled(settings))
        empty_pending_ai_comments(app);
    return normalize_song_settings(app, settings);
}

// Also turns the smart AI switch off, so entering a new key later does not by itself restart
// classification. Prefix requests and the other settings are not affected.
Result<Json> clear_groq_api_key(SongRequestApp const& app)
{
    auto settings = TRY(load_song_request_settings(app));
    settings["groqApiKey"] = "";
    settings["smartAiEnabled"] = false;
    TRY(store::kv_put(app.store, SONG_REQUESTS_NAMESPACE, SONG_REQUESTS_SETTINGS_KEY, settings));
    return normalize_song_settings(app, settings);
}

}
