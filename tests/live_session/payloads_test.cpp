/*
 * Checks how a sender's identity becomes the user part of an event payload. Each test calls
 * build_event_user_payload with a null sender or a partly filled UserIdentity and compares the
 * resulting fields. The id, names and avatar each have their own fallback order, and the receive
 * time supplies the last-resort id and the time text.
 */
#include "live_session/payloads.hpp"

#include <gtest/gtest.h>

namespace vanto::live_session {
namespace {

webcast::Image image_of(std::vector<std::string> urls)
{
    webcast::Image image;
    image.url_list = std::move(urls);
    return image;
}

TEST(EventUserPayload, WithoutSenderUsesViewerDefaults)
{
    // 3,723,000 ms is 1 hour, 2 minutes and 3 seconds, shown as 01:02:03.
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
        char const *id, *username, *display_name;
    };
    // A user_id of 0 counts as absent, but -5 is used and goes before the unique id. A nickname or
    // sec uid never becomes the id in these cases.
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
    user.avatar_thumb = webcast::Box<webcast::Image>(image_of({ " ", "" }));
    user.avatar_large = webcast::Box<webcast::Image>(image_of({ " https://img/a.png" }));
    // The address is returned with its leading space: trimming only decides whether it is blank.
    EXPECT_EQ(build_event_user_payload(&user, 0)["avatar"], " https://img/a.png");
    EXPECT_EQ(build_event_user_payload(&user, 0)["time"], "00:00:00");
    // One second before the epoch must wrap to the previous day instead of giving a negative time.
    EXPECT_EQ(utc_time_of_day(-1000), "23:59:59");
    EXPECT_EQ(first_image_url({ nullptr, nullptr, nullptr, nullptr }), "/img_placeholder.png");
}

}
}
