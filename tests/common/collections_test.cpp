/*
 * Runs the collection helpers on small hand-made inputs and compares whole results, so order and
 * skipped entries are checked along with the values. The inputs mix good entries with blanks,
 * wrong types and numbers out of range, and the helpers are expected to pass over these or read
 * them as 0 rather than fail. Each test builds its own data, so the tests can run in any order.
 */
#include "common/collections.hpp"

#include <deque>
#include <gtest/gtest.h>
#include <limits>

using namespace vanto;

namespace {

constexpr std::int64_t NOW = 1'700'000'000'000;

// Reduces events to their numbers so that a whole selection compares in one line. An event without
// a readable "seq" shows up as 0.
std::vector<std::int64_t> seqs_of(std::vector<Json> const& values)
{
    std::vector<std::int64_t> seqs;
    for (auto const& value : values)
        seqs.push_back(event_seq(value));
    return seqs;
}

}

TEST(CollectionHelpers, WordsSplitAtUnicodeWhiteSpace)
{
    EXPECT_EQ(
        collect_words("  hello\u3000world \t foo\u00a0"), (std::vector<std::string_view> { "hello", "world", "foo" }));
    EXPECT_EQ(collect_words("one"), (std::vector<std::string_view> { "one" }));
    EXPECT_TRUE(collect_words(" \n ").empty());
    // The accented letters take several bytes each, so a split that looked at single bytes could
    // cut inside one.
    EXPECT_EQ(collect_words("caf\u00e9\u2003\u00e9t\u00e9"),
        (std::vector<std::string_view> { "caf\u00e9", "\u00e9t\u00e9" }));
}

TEST(CollectionHelpers, LowercasePrefixesSkipBlanksAndNonStringsAndStopAtEight)
{
    // The four blanks and non-strings use up none of the eight places, so "H" is the eighth prefix
    // and "I" and "J" are dropped. Lowercasing is Unicode's: the capital sigma ending a word
    // becomes the final form, and the Kelvin sign becomes a plain "k".
    auto array
        = Json::array({ "  ", "\t", "!A ", 5, nullptr, " B", "\u039f\u03a3", "\u212A", "E", "F", "G", "H", "I", "J" });
    EXPECT_EQ(collect_lowercase_prefixes(array),
        (std::vector<std::string> { "!a", "b", "\u03bf\u03c2", "k", "e", "f", "g", "h" }));
    EXPECT_TRUE(collect_lowercase_prefixes(Json::object()).empty());
    EXPECT_TRUE(collect_lowercase_prefixes(Json("!req")).empty());
}

TEST(CollectionHelpers, PrefixValuesAreCutToTwentyFourCharacters)
{
    auto array = Json::array({ std::string(30, 'x'), 7, " ",
        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
        " !Req ", "a", "b", "c", "d", "e", "f", "g" });
    auto values = collect_prefix_values(array);
    ASSERT_EQ(values.size(), 8u);
    EXPECT_EQ(values[0], Json(std::string(24, 'x')));
    EXPECT_EQ(values[1].get<std::string>().size(), 48u); // 24 two-byte characters
    EXPECT_EQ(values[2], Json("!Req"));
    // The 7 and the blank are skipped, so "a" to "e" land at 3 to 7, and "f" and "g" fall past the
    // limit of eight.
    EXPECT_EQ(values[7], Json("e"));
}

TEST(CollectionHelpers, EventSeqReadsOnlyWholeIntegersInRange)
{
    struct Case {
        char const* text;
        std::int64_t expected;
    };
    // 3.0 and 1e2 are whole in value but parse as floating point, so they read as 0. The last two
    // rows sit on either side of the signed 64-bit limit: one more than the maximum gives 0 and
    // does not wrap to a negative number.
    for (auto const& [text, expected] : std::vector<Case> { { R"({"seq":7})", 7 }, { R"({"seq":-4})", -4 },
             { R"({"seq":3.0})", 0 }, { R"({"seq":1e2})", 0 }, { R"({"seq":"9"})", 0 }, { R"({})", 0 }, { R"([1])", 0 },
             { R"({"seq":9223372036854775807})", std::numeric_limits<std::int64_t>::max() },
             { R"({"seq":9223372036854775808})", 0 } }) {
        EXPECT_EQ(event_seq(*parse_json(text)), expected) << text;
    }
}

TEST(CollectionHelpers, EventsAfterSeqKeepInputOrder)
{
    std::deque<Json> const events { Json { { "seq", 7 } }, Json { { "seq", 5 } }, Json::object(), Json { { "seq", 6 } },
        Json { { "seq", "9" } } };
    // The bound is exclusive: 5 itself is left out, and 7 stays ahead of 6 because nothing is
    // sorted.
    EXPECT_EQ(seqs_of(collect_events_after_seq(events, 5)), (std::vector<std::int64_t> { 7, 6 }));
    // Events without a usable number count as 0, so a bound of -1 lets them through.
    EXPECT_EQ(seqs_of(collect_events_after_seq(events, -1)), (std::vector<std::int64_t> { 7, 5, 0, 6, 0 }));
    EXPECT_EQ(collect_events_after_seq(events, -1)[2], Json::object());
}

TEST(CollectionHelpers, WaitingItemIndices)
{
    struct Item {
        std::string status;
    };
    std::vector<Item> const items { { "waiting" }, { "playing" }, { "waiting" }, { "Waiting" }, { "waiting " } };
    // The status must match exactly: a capital letter or a trailing space rules an item out.
    EXPECT_EQ(waiting_item_indices(items), (std::vector<std::size_t> { 0, 2 }));
}
