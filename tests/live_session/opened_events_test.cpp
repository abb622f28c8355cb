#include "live_session/opened_events.hpp"

#include <gtest/gtest.h>

namespace vanto::live_session {
namespace {

TEST(OpenedEvents, TheSameSealedBytesOpenOnceAndNothingStaleOrBrokenIsGiven)
{
    store::LocalKey key {};
    key.fill(7);
    store::PayloadCipher cipher(key);
    auto seal = [&](Json const& value) { return store::encrypt_payload(cipher, value).value(); };
    // Two entries a generation, so the third row turns the first one over.
    OpenedEvents opened(2);
    auto gift = seal(Json { { "seq", 4 }, { "eventType", "gift" }, { "b", 1 }, { "a", std::string("caf\xC3") } });
    auto like = seal(Json { { "seq", 5.5 }, { "eventType", "like" } });
    auto chat = seal(Json { { "seq", 6 }, { "eventType", 3 } });

    auto first = opened.open(cipher, gift);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text,
        R"({"a":"caf)"
        "\xEF\xBF\xBD"
        R"(","b":1,"eventType":"gift","seq":4})");
    EXPECT_EQ(first->exact_seq, 4);
    EXPECT_EQ(first->seq, 4);
    EXPECT_EQ(first->event_type, "gift");
    EXPECT_EQ(opened.open(cipher, gift), first) << "opened again instead of remembered";

    auto odd = opened.open(cipher, like);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->exact_seq, std::nullopt);
    EXPECT_EQ(odd->seq, 0);
    auto untyped = opened.open(cipher, chat);
    ASSERT_TRUE(untyped);
    EXPECT_EQ(untyped->event_type, std::nullopt);
    // Turned over into the older generation, still found, and moved up.
    EXPECT_EQ(opened.open(cipher, gift), first);
    // Past both generations a row is opened afresh, to the same event.
    opened.open(cipher, seal(Json { { "seq", 7 } }));
    opened.open(cipher, seal(Json { { "seq", 8 } }));
    opened.open(cipher, seal(Json { { "seq", 9 } }));
    auto again = opened.open(cipher, like);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, odd->text);

    // Bytes that do not open, or open to something that is not JSON, give nothing and are not
    // remembered in place of the row they resemble.
    auto tampered = gift;
    tampered.back() ^= 1;
    EXPECT_FALSE(opened.open(cipher, tampered));
    EXPECT_FALSE(opened.open(cipher, std::vector<std::uint8_t>(5, 1)));
    EXPECT_FALSE(opened.open(cipher, store::encrypt_json_text(cipher, "{not json").value()));
    EXPECT_EQ(opened.open(cipher, gift)->text, first->text);
}

}
}
