/*
 * Closes a live session in the shared TikTok state and words its failure for the user. A session
 * is known by its generation number: is_current_tiktok_session compares it under the state lock,
 * and finish_tiktok_session compares it again before it writes the disconnected phase and a
 * warning. When the caller has a failure text, that warning comes from tiktok_connect_error, which
 * searches the text for known words and picks an Indonesian message.
 */
#include "live_session/session_end.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

namespace vanto::live_session {

namespace {

constexpr char const* NON_JSON_TEXT
    = "TikTok mengembalikan response non-JSON saat connect. Biasanya username tidak sedang live, room "
      "dibatasi, atau TikTok membalas challenge/blocked page.";
constexpr char const* ROOM_NOT_FOUND_TEXT
    = "Room TikTok Live tidak ditemukan. Pastikan username benar dan akun sedang live.";
constexpr char const* OFFLINE_TEXT = "Akun TikTok ditemukan, tapi live stream sedang offline.";
constexpr char const* REFUSED_TEXT
    = "TikTok menolak koneksi sementara. Coba lagi beberapa menit lagi, atau pastikan live tidak dibatasi umur/region.";
// Filled through fmt::runtime, so the compiler does not check the placeholders: the first takes
// the web domain and the second the failure text, in the order of the call's arguments.
constexpr char const* SESSION_COOKIE_TEXT
    = "Gagal mengambil token sesi dari TikTok (ttwid). Biasanya karena koneksi internet, "
      "firewall/antivirus memblokir permintaan ke {}, atau TikTok sedang membatasi. Detail teknis: {}";
constexpr char const* WEBSOCKET_TEXT
    = "Koneksi WebSocket ke TikTok gagal atau ditutup paksa. Biasanya jaringan/firewall memblokir "
      "koneksi wss://, atau TikTok mengubah protokol live mereka. Detail teknis: {}";

// The WebSocket library whose own error texts name it: Boost.Beast.
constexpr std::string_view WEBSOCKET_LIBRARY_NAME = "beast";

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words)
{
    for (auto word : words) {
        if (text.find(word) != std::string_view::npos)
            return true;
    }
    return false;
}

}

// The first match wins, so the order of the tests decides mixed texts: "websocket: room not found"
// gives the room text, because "not found" is tested before "websocket". A text that matches
// nothing comes back unchanged.
std::string tiktok_connect_error(std::string_view failure, std::string_view web_domain)
{
    auto lower = to_lowercase_full(failure);
    if (equals_ignoring_ascii_case(failure, "error parsing json") || contains_any(lower, { "expected value" }))
        return NON_JSON_TEXT;
    if (contains_any(lower, { "room id", "room_id", "not found", "user not found" }))
        return ROOM_NOT_FOUND_TEXT;
    // "hostnotonline" has no space, so the search for "not online" would miss it; the whole text
    // is compared instead.
    if (equals_ignoring_ascii_case(failure, "hostnotonline") || failure.find("HostOffline") != std::string_view::npos
        || contains_any(lower, { "not online", "offline" }))
        return OFFLINE_TEXT;
    if (contains_any(lower, { "device_blocked", "blocked", "challenge" }))
        return REFUSED_TEXT;
    if (contains_any(lower, { "ttwid" }))
        return fmt::format(fmt::runtime(SESSION_COOKIE_TEXT), web_domain, failure);
    if (contains_any(lower, { "websocket", WEBSOCKET_LIBRARY_NAME }))
        return fmt::format(fmt::runtime(WEBSOCKET_TEXT), failure);
    return std::string(failure);
}

bool is_current_tiktok_session(LiveSessionApp const& app, std::uint64_t generation)
{
    auto state = app.state->tiktok.lock();
    if (!state)
        return false;
    // Both are needed: finishing a session clears active but leaves its generation number as it
    // was.
    return (*state)->active && (*state)->generation == generation;
}

void finish_tiktok_session(
    LiveSessionApp const& app, std::uint64_t generation, bool connected_seen, std::optional<std::string> last_reason)
{
    auto locked = app.state->tiktok.lock();
    if (!locked)
        return;
    auto& state = **locked;
    if (state.generation != generation)
        return;
    set_connection_phase(state, ConnectionPhase::Disconnected);
    state.active = false;
    state.roomId.clear();
    // A reason wins over connected_seen, which only chooses between the two fixed texts.
    if (last_reason)
        state.lastWarning = tiktok_connect_error(*last_reason, app.service.web_domain());
    else
        state.lastWarning = connected_seen ? ENDED_AFTER_CONNECTING_TEXT : CLOSED_BEFORE_CONNECTING_TEXT;
    state.updatedAt = app.now_ms();
}

}
