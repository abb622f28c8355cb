/*
 * Decides what one chat event means for song requests. An event first passes cheap shape checks,
 * then the settings are loaded, then its text is compared with the configured prefixes; a match
 * adds a request at once. A comment without a match goes through rough filters and, if it
 * survives, joins the bounded queue shared with the AI pass. Matching works on lower-cased text
 * while the title is cut from the original, so the helpers walk both character by character.
 */
#include "song_requests/detection.hpp"

#include "common/collections.hpp"
#include "common/text.hpp"
#include "song_requests/add_song_request.hpp"
#include "song_requests/settings.hpp"

#include <algorithm>
#include <array>
#include <unicode/utf8.h>

namespace vanto::song_requests {

namespace {

constexpr std::array<std::string_view, 7> COURTESY_WORDS { "ya", "kak", "min", "pls", "dong", "bang", "please" };
constexpr std::array<std::string_view, 9> GREETINGS { "hai", "halo", "keren", "hadir", "follow", "makasih", "semangat",
    "apa kabar", "terima kasih" };
// The two size limits count UTF-8 bytes, not characters, so text in a multi-byte script reaches
// the upper one sooner.
constexpr std::size_t PLAUSIBLE_MIN_BYTES = 2;
constexpr std::size_t PLAUSIBLE_MAX_BYTES = 100;
constexpr std::size_t PLAUSIBLE_MAX_WORDS = 12;

struct Decoded {
    char32_t character;
    std::size_t end;
};

// The position must lie inside the text. Malformed UTF-8 comes back as U+FFFD with the end still
// moved forward, which is what lets the loops built on this finish on broken input.
Decoded decode_at(std::string_view text, std::size_t position)
{
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    // Four bytes are the longest UTF-8 sequence, so the window covers one whole character and the
    // length given to ICU stays small however long the text is.
    auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), position + 4));
    auto index = static_cast<std::int32_t>(position);
    UChar32 character = 0;
    U8_NEXT(bytes, index, length, character);
    return { character < 0 ? char32_t(0xFFFD) : static_cast<char32_t>(character), static_cast<std::size_t>(index) };
}

// Where, in `text`, the characters whose lower-case form is exactly `prefix` end; nothing
// when the prefix ends inside the lower-case form of one character (or is not there at
// all). Lower-casing may change a character's byte length ("ẞ" is three bytes, its "ß"
// two), so the cut is found character by character, never by the prefix's byte length.
std::optional<std::size_t> prefix_end_in(std::string_view text, std::string_view prefix)
{
    std::size_t matched = 0;
    std::size_t position = 0;
    while (matched < prefix.size()) {
        if (position >= text.size())
            return std::nullopt;
        auto decoded = decode_at(text, position);
        auto lowered = to_lowercase_full(text.substr(position, decoded.end - position));
        // The comparison takes the whole lower-case form at once. If the prefix has fewer bytes
        // left than that form, the shorter slice differs and the match fails, so a cut never falls
        // inside a character.
        if (prefix.substr(matched, lowered.size()) != lowered)
            return std::nullopt;
        matched += lowered.size();
        position = decoded.end;
    }
    return position;
}

bool is_separator(char32_t character) { return character == U':' || character == U'-' || is_white_space(character); }

std::string_view trim_leading_separators(std::string_view text)
{
    std::size_t position = 0;
    while (position < text.size()) {
        auto decoded = decode_at(text, position);
        if (!is_separator(decoded.character))
            break;
        position = decoded.end;
    }
    return text.substr(position);
}

bool is_courtesy_word(std::string_view word)
{
    auto lowered = to_lowercase_full(trim_non_alphanumeric(word));
    return std::ranges::find(COURTESY_WORDS, lowered) != COURTESY_WORDS.end();
}

// Turns what follows the prefix into a clean title: leading separators go, words are rejoined with
// single spaces, and one closing courtesy word is dropped. ": Gedung  Tua dong" gives "Gedung
// Tua", while "pls" alone leaves no words and so no title.
std::optional<std::string> title_after(std::string_view rest)
{
    auto words = collect_words(trim_leading_separators(rest));
    if (!words.empty() && is_courtesy_word(words.back()))
        words.pop_back();
    std::string joined;
    for (auto word : words) {
        if (!joined.empty())
            joined.push_back(' ');
        joined.append(word);
    }
    auto title = trim_white_space(trim_separator_punctuation(joined));
    if (title.empty())
        return std::nullopt;
    return std::string(title);
}

}

std::optional<std::string> match_song_request_prefix(std::string_view comment, std::vector<std::string> const& prefixes)
{
    auto trimmed = trim_white_space(comment);
    auto lowered = to_lowercase_full(trimmed);
    for (auto const& prefix : prefixes) {
        // The prefixes must already be lower-case, as song_request_prefixes supplies them; one
        // holding a capital could never match here.
        if (!lowered.starts_with(prefix))
            continue;
        auto end = prefix_end_in(trimmed, prefix);
        if (!end)
            continue;
        // A prefix counts only as a whole word. With "req", the comment "request Gedung Tua" is
        // refused because "u" follows at offset 3, whereas "Req: Gedung Tua" passes on the colon.
        if (*end < trimmed.size() && !is_separator(decode_at(trimmed, *end).character))
            continue;
        // A prefix with no title behind it does not end the search; a later prefix in the list may
        // still yield one.
        if (auto title = title_after(trimmed.substr(*end)))
            return title;
    }
    return std::nullopt;
}

bool is_plausible_song_comment(std::string_view comment)
{
    auto trimmed = trim_white_space(comment);
    if (trimmed.size() < PLAUSIBLE_MIN_BYTES || trimmed.size() > PLAUSIBLE_MAX_BYTES)
        return false;
    if (collect_words(trimmed).size() > PLAUSIBLE_MAX_WORDS)
        return false;
    if (trimmed.find("http://") != std::string_view::npos || trimmed.find("https://") != std::string_view::npos)
        return false;
    // Needs one letter or digit somewhere, which drops comments made of emoji or punctuation
    // alone. The loop stops at the first one found.
    bool has_alphanumeric = false;
    for (std::size_t position = 0; position < trimmed.size() && !has_alphanumeric;) {
        auto decoded = decode_at(trimmed, position);
        has_alphanumeric = is_alphanumeric(decoded.character);
        position = decoded.end;
    }
    if (!has_alphanumeric)
        return false;
    auto lowered = to_lowercase_full(trimmed);
    // Only a comment that is a greeting in full is dropped: "Halo" is refused, but "halo dunia"
    // goes on, since a title may contain such a word.
    return std::ranges::find(GREETINGS, lowered) == GREETINGS.end();
}

bool pending_has_seq(PendingAiComments const& pending, Json const& payload)
{
    auto seq_of = [](Json const& value) -> Json const* {
        if (!value.is_object())
            return nullptr;
        auto found = value.find("seq");
        return found == value.end() ? nullptr : &*found;
    };
    auto const* wanted = seq_of(payload);
    return std::ranges::any_of(pending, [&](Json const& entry) {
        auto const* seq = seq_of(entry);
        // Without this test a missing "seq" would be dereferenced. It also means that at most one
        // event lacking "seq" waits in the queue at a time.
        if (!seq || !wanted)
            return !seq && !wanted;
        return *seq == *wanted;
    });
}

Result<bool> detect_song_request(SongRequestApp const& app, Json const& payload)
{
    // These checks come before the settings are loaded, so events that cannot be requests cost no
    // store read.
    if (!payload.is_object() || string_member_or_empty(payload, "eventType") != "message"
        || payload.contains("testTarget"))
        return false;
    auto settings = TRY(load_song_request_settings(app));
    if (!song_requests_enabled(settings))
        return false;

    auto comment = string_member_or_empty(payload, "message");
    auto username = string_member_or_empty(payload, "username");
    auto display = payload.find("displayName");
    auto display_name = display != payload.end() && display->is_string() ? display->get<std::string>() : username;
    auto avatar = string_member_or_empty(payload, "avatar");

    // Prefix matches are handled before the AI conditions, so they work with the classifier off
    // and are never queued for it as well. A failure to add the request is passed to the caller.
    if (auto title = match_song_request_prefix(comment, song_request_prefixes(settings))) {
        TRY(add_song_request(app,
            SongRequestInput {
                .title = *title,
                .artist = "",
                .username = username,
                .displayName = display_name,
                .profileImageUrl = avatar,
                .source = "prefix",
                .status = "waiting",
                .confidence = std::nullopt,
                .originalComment = comment,
            }));
        return true;
    }
    if (!smart_ai_ready(settings) || !is_plausible_song_comment(comment))
        return false;
    if (auto pending = app.pending_ai_comments.lock()) {
        if (!pending_has_seq(**pending, payload)) {
            (*pending)->push_back(payload);
            // Keeps the newest entries: at 201 the erase covers one element, the oldest at the
            // front.
            if ((*pending)->size() > PENDING_AI_COMMENTS_MAX)
                (*pending)->erase((*pending)->begin(), (*pending)->end() - PENDING_AI_COMMENTS_MAX);
        }
    }
    return true;
}

}
