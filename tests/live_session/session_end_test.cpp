/*
 * Checks how tiktok_connect_error turns a technical connect failure into an Indonesian
 * explanation. A table pairs failure texts with the start of the expected answer, and single
 * checks then cover failures that come back unchanged and the technical detail added at the end.
 */
#include "live_session/session_end.hpp"

#include <gtest/gtest.h>

namespace vanto::live_session {
namespace {

TEST(ConnectErrorTexts, RulesInOrder)
{
    struct Case {
        char const* failure;
        char const* starts_with;
    };
    // Some failures fit two rules, so their order matters: "not found and offline" gets the
    // not-found text, and a blocked device whose message mentions ttwid gets the refusal text.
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
        EXPECT_TRUE(tiktok_connect_error(test.failure).starts_with(test.starts_with))
            << test.failure << " -> " << tiktok_connect_error(test.failure);
    // Unlike "Error Parsing JSON" in the table, this form passes through unchanged.
    EXPECT_EQ(tiktok_connect_error("error parsing json: more"), "error parsing json: more");
    EXPECT_EQ(tiktok_connect_error("connection closed"), "connection closed");
    EXPECT_EQ(tiktok_connect_error(""), "");
    EXPECT_TRUE(tiktok_connect_error("ttwid fetch failed").ends_with("Detail teknis: ttwid fetch failed"));
    EXPECT_TRUE(tiktok_connect_error("WebSocket closed").ends_with("Detail teknis: WebSocket closed"));
}

}
}
