/*
 * Checks the text helpers that turn names, URLs and markup into other forms, and the UTF-8
 * handling beneath them. Two rules run through the cases: a character is one code point, not a
 * byte or a visible glyph, and a malformed byte sequence is handled as a character instead of
 * ending the work. The helpers differ in whether they know all of Unicode or only ASCII, and in
 * whether an unwanted character is dropped, replaced or trimmed from the ends; the expected
 * strings pin down which.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>
#include <vector>

using namespace vanto;

namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

}

TEST(SanitizeSegment, MapsToSafeLowerCaseSegments)
{
    // The results follow from lower-casing, turning each character other than an ASCII letter,
    // digit, underscore or dash into a dash, and then removing dashes at the ends. So
    // "../../folder" becomes "------folder" and then "folder", while the two inner spaces of
    // "Hello  World" stay two dashes.
    std::vector<TextCase> const cases {
        { "  Hello World!!  ", "hello-world" },
        { "Hello  World", "hello--world" },
        { "caf\u00e9", "caf" },
        { "\u00e9clair", "clair" },
        { "na\u00efve", "na-ve" },
        { "my_file_2", "my_file_2" },
        { "../../folder", "folder" },
        { "a/b.c", "a-b-c" },
        // The Kelvin sign lower-cases to an ASCII "k" and so survives.
        { "\u212Aelvin", "kelvin" },
        // A dotted capital I lower-cases to "i" plus a combining dot: two characters.
        { "\u0130stanbul", "i-stanbul" },
        // One dash per character, not per byte: a two-byte, a four-byte and a decomposed accent.
        { "a\u00e9b", "a-b" },
        { "a\U0001F600b", "a-b" },
        { "ae\u0301b", "ae-b" },
        // Malformed UTF-8 is one character that is not safe.
        { "a\xff"
          "b",
            "a-b" },
        // Unicode white space at the ends goes before mapping, inner white space becomes dashes.
        { "\u00a0\u3000Room\u2003One\u3000", "room-one" },
    };
    for (auto const& [input, expected] : cases)
        EXPECT_EQ(sanitize_segment(input, "default"), expected) << input;
}

TEST(SanitizeSegment, EmptyResultsGiveTheFallbackUnsanitised)
{
    // The Greek word is made of letters, but none is ASCII, so it too ends as dashes alone. The
    // fallback comes back unchanged, capitals and space included, so a caller that needs a safe
    // segment has to pass a safe one.
    for (std::string input : { "", "   ", "----", "\u00e9\u00e8", "\u039f\u0394\u039f\u03a3", "..//.." })
        EXPECT_EQ(sanitize_segment(input, "Not Safe!"), "Not Safe!") << input;
}

TEST(SanitizeSegment, CutsToEightyCharactersKeepingATrailingDash)
{
    EXPECT_EQ(sanitize_segment(std::string(100, 'A'), "x"), std::string(80, 'a'));
    // The "é" becomes the 80th character, a dash, and the "c" is cut. The dash stays because the
    // ends are stripped before the cut, not after it.
    EXPECT_EQ(sanitize_segment(std::string(79, 'b') + "\u00e9c", "x"), std::string(79, 'b') + "-");
    // The cut counts characters after lower-casing: each U+0130 became two of them.
    EXPECT_EQ(
        sanitize_segment("x\u0130\u0130\u0130\u0130" + std::string(80, 'z'), "f"), "xi-i-i-i-" + std::string(71, 'z'));
}

TEST(TextHelpers, FullLowerCasingHandlesTheUnicodeTraps)
{
    std::vector<TextCase> const cases {
        { "\u212A", "k" },
        { "\u0130", "i\u0307" },
        { "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2" },
        { "\u03a3\u0391", "\u03c3\u03b1" },
        { "\u039f\u03a3 \u039f", "\u03bf\u03c2 \u03bf" },
        { "STRASSE \u00c9T\u00c9", "strasse \u00e9t\u00e9" },
        { "I", "i" },
    };
    for (auto const& [input, expected] : cases)
        EXPECT_EQ(to_lowercase_full(input), expected) << input;
}

TEST(TextHelpers, CountsAndCutsAreInCharacters)
{
    // Six characters in ten bytes: the "é" takes two and the emoji four.
    EXPECT_EQ(count_chars("h\u00e9llo\U0001F600"), 6u);
    EXPECT_EQ(count_chars(""), 0u);
    EXPECT_EQ(take_chars("h\u00e9llo", 2), "h\u00e9");
    EXPECT_EQ(take_chars("\U0001F600\U0001F600\U0001F600", 2), "\U0001F600\U0001F600");
    EXPECT_EQ(take_chars("ab", 5), "ab");
    // A combining accent is a character of its own, so a cut can part it from its letter.
    EXPECT_EQ(take_chars("e\u0301x", 1), "e");
    EXPECT_EQ(take_chars("abc", 0), "");
}

TEST(TextHelpers, CutWithEllipsisMarksOnlyALongerText)
{
    EXPECT_EQ(take_chars_with_ellipsis("abc", 3), "abc");
    // The limit counts the text that is kept; the ellipsis comes on top, so the result here has
    // four characters.
    EXPECT_EQ(take_chars_with_ellipsis("abcd", 3), "abc\xE2\x80\xA6");
    EXPECT_EQ(take_chars_with_ellipsis("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
    EXPECT_EQ(take_chars_with_ellipsis("", 0), "");
}

TEST(TextHelpers, TrimmersAnswerTheMiddleOfTheirInput)
{
    EXPECT_EQ(trim_white_space("\u00a0\t hi there\u3000\n"), "hi there");
    EXPECT_EQ(trim_white_space(" \u200b "), "\u200b"); // zero-width space is not White_Space
    EXPECT_EQ(trim_dashes_and_dots("..-v1.2-.."), "v1.2");
    EXPECT_EQ(trim_quotes_and_brackets("(\"My Song\"),"), "My Song");
    // The ends are trimmed character by character, not in pairs: the closing quote after Tour goes
    // although its opening one, being inside, stays.
    EXPECT_EQ(trim_quotes_and_brackets("[<'Rock (Live), \"Tour\"'>]"), "Rock (Live), \"Tour");
    EXPECT_EQ(trim_non_alphanumeric("!!lagu: "), "lagu");
    EXPECT_EQ(trim_non_alphanumeric("\u00a1\u00bfCanci\u00f3n?!"), "Canci\u00f3n");
    // Numbers of every kind count: a fraction, a Roman numeral, full-width digits.
    EXPECT_EQ(trim_non_alphanumeric("-\u00bd-"), "\u00bd");
    EXPECT_EQ(trim_non_alphanumeric("(\u216b)"), "\u216b");
    EXPECT_EQ(trim_non_alphanumeric("#\uff11\uff12#"), "\uff11\uff12");
    // A malformed byte is not alphanumeric, so it is trimmed like punctuation.
    EXPECT_EQ(trim_non_alphanumeric("\xff"
                                    "a\xff"),
        "a");
    EXPECT_EQ(trim_non_alphanumeric("!?"), "");
    // The exclamation mark is not in this trimmer's set, so trimming from the front stops there.
    EXPECT_EQ(trim_separator_punctuation(",-.:!req:.-,"), "!req");
    // A missing or blank value takes the fallback; anything else is trimmed.
    EXPECT_EQ(trimmed_or(std::nullopt, "x64"), "x64");
    EXPECT_EQ(trimmed_or("\u00a0 \t", "x64"), "x64");
    EXPECT_EQ(trimmed_or(" linux\u3000", "windows"), "linux");
}

TEST(TextHelpers, FiltersAndMappers)
{
    EXPECT_EQ(collect_slug_chars("Ab_c-d \u00e9!x", 80), "Ab_c-dx");
    // The limit counts the characters kept, so the dropped spaces do not use it up.
    EXPECT_EQ(collect_slug_chars("a b c d e", 3), "abc");
    EXPECT_EQ(keep_ascii_alphanumeric("Heart Me!"), "HeartMe");
    EXPECT_EQ(keep_ascii_alphanumeric("He\u00e4rt"), "Hert");
    // The mappers from here on replace one character by one and trim nothing, so the dashes at the
    // end remain.
    EXPECT_EQ(map_segment_chars("A b_\u00e9-"), "A-b_--");
    EXPECT_EQ(slug_alnum_dash("a_b.c\U0001F600"), "a-b-c-");
    EXPECT_EQ(slug_package_chars("my.pkg_1 \u00e9"), "my.pkg_1--");
    EXPECT_EQ(words_lowercase_alnum("Heart-Me!"), "heart me ");
    // Only ASCII capitals are lowered; other scripts keep their case.
    EXPECT_EQ(words_lowercase_alnum("\u00c9COLE Stra\u00dfe"), "\u00c9cole stra\u00dfe");
    // The comma and the space after it each give a space, hence two in a row.
    EXPECT_EQ(words_alnum("Hello, World!"), "Hello  World ");
    EXPECT_EQ(words_alnum("\u00bd \u0130"), "\u00bd \u0130");
}

TEST(TextHelpers, HtmlEscaping)
{
    EXPECT_EQ(collect_html_escaped("<a href=\"x\">Tom & Jerry's</a> \u00e9"),
        "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt; \u00e9");
    // html_escape appends to its output, so the "x" already there has to survive.
    std::string output = "x";
    html_escape(output, U'\u00e9');
    html_escape(output, U'&');
    html_escape(output, U'\U0001F600');
    EXPECT_EQ(output, "x\u00e9&amp;\U0001F600");
}

TEST(TextHelpers, SplitLowercaseSetTrimsAndCollapses)
{
    // Empty pieces between commas are dropped and the second "chat" merges into the first. Only
    // ASCII letters are lowered, so the capital "É" stays.
    EXPECT_EQ(split_lowercase_set(" Chat , GIFT,,like, chat ,\u00c9V\u00c9NEMENT"),
        (std::set<std::string> { "chat", "gift", "like", "\u00c9v\u00c9nement" }));
    EXPECT_TRUE(split_lowercase_set("").empty());
    EXPECT_TRUE(split_lowercase_set(" , ,").empty());
}

TEST(TextHelpers, HexEncodeLower)
{
    // Each byte gives two digits, so zero is "00" and not "0".
    std::vector<std::uint8_t> bytes { 0x00, 0xAB };
    EXPECT_EQ(hex_encode_lower(bytes), "00ab");
    EXPECT_EQ(hex_encode_lower(std::span<std::uint8_t const> {}), "");
    // A char of 0xFF may be negative; it still has to give "ff" with no sign extension.
    EXPECT_EQ(hex_encode_lower(std::string_view("\x01\xff", 2)), "01ff");
}

TEST(TextHelpers, Utf8Validity)
{
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("abc \u00e9 \U0001F600"));
    // In order: a lead byte without its continuation, an encoded surrogate, an overlong form, a
    // five-byte form, and a sequence cut off by the end of the text.
    for (std::string bad : { "\xc3\x28", "\xed\xa0\x80", "\xc0\xaf", "\xf8\x88\x80\x80\x80", "ab\xe2\x82" })
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

// Every decoder of the program reads bytes this way: one U+FFFD per maximal ill-formed part
// (the longest start of a well-formed sequence, else one byte), as browsers do.
TEST(TextHelpers, LossyDecodingReplacesEachMaximalIllFormedPartOnce)
{
    std::string const fffd = "\xEF\xBF\xBD";
    // E2 82 could still begin a valid character, so both bytes share one replacement. After ED
    // only 80 to 9F may follow, so in ED A0 80 the lead byte stands alone and the other two bytes
    // are replaced one by one.
    for (auto const& [input, expected] : std::vector<TextCase> {
             { "plain \u00e9 \U0001F600", "plain \u00e9 \U0001F600" },
             { "", "" },
             // A cut three-byte sequence is one part.
             { "x\xE2\x82y", "x" + fffd + "y" },
             { "ab\xE2\x82", "ab" + fffd },
             { "\xF0\x9F\x98", fffd },
             // Bytes that can never start or continue a sequence are one part each.
             { "\xC0\xAF", fffd + fffd },
             { "\xFF\xFE", fffd + fffd },
             { "\x80\x80"
               "a",
                 fffd + fffd + "a" },
             // Surrogates and code points above U+10FFFF stop after the lead byte.
             { "\xED\xA0\x80", fffd + fffd + fffd },
             { "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd },
             { "\xE0\x80\xAF", fffd + fffd + fffd },
             { "\xC3\x28", fffd + "(" },
         }) {
        EXPECT_EQ(utf8_lossy(input), expected) << input;
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(input))) << input;
    }
    // Counting agrees with decoding: "x", one malformed part and "y" make three.
    EXPECT_EQ(count_chars("x\xE2\x82y"), 3u);
}

TEST(TextHelpers, AsciiCaseLeavesOtherCharactersAlone)
{
    EXPECT_EQ(to_ascii_lowercase("Content-LENGTH \u00C9"), "content-length \u00C9");
    EXPECT_EQ(to_ascii_uppercase("en_gb \u00e9"), "EN_GB \u00e9");
    EXPECT_TRUE(equals_ignoring_ascii_case("WebSocket", "websocket"));
    // Two accented letters that differ only in case are unequal here, as only A to Z are folded.
    EXPECT_FALSE(equals_ignoring_ascii_case("\u00C9", "\u00E9"));
    EXPECT_FALSE(equals_ignoring_ascii_case("abc", "abcd"));
    EXPECT_EQ(to_uppercase_full("stra\u00dfe"), "STRASSE");
}

TEST(TextHelpers, PercentEscapesDecodeToBytes)
{
    struct Case {
        std::string input;
        PlusSign plus;
        std::string expected;
    };
    // An escape without two hex digits stays as written, and reading goes on right after its
    // percent sign: in "%+5" the plus is then seen by itself and becomes a space. A plus that
    // comes from %2B is never turned into a space. Decoded bytes need not be valid UTF-8, as %FF
    // shows.
    for (auto const& [input, plus, expected] : std::vector<Case> {
             { "%41%42", PlusSign::Kept, "AB" },
             { "%e4%b8%AD", PlusSign::Kept, "\xE4\xB8\xAD" },
             { "a+b%2B", PlusSign::Kept, "a+b+" },
             { "a+b%2B", PlusSign::IsSpace, "a b+" },
             { "%+5", PlusSign::IsSpace, "% 5" },
             { "%4", PlusSign::Kept, "%4" },
             { "%zz%", PlusSign::Kept, "%zz%" },
             { "%FF", PlusSign::Kept, "\xFF" },
             { "%\u00e9", PlusSign::Kept, "%\u00e9" },
         }) {
        EXPECT_EQ(decode_percent_escapes(input, plus), expected) << input;
    }
    // The digit 0 has the value 0 and still passes, because the check is for a value being
    // present, not for its being nonzero.
    for (char digit : std::string_view("09afAF"))
        EXPECT_TRUE(hex_digit_value(digit)) << digit;
    EXPECT_EQ(hex_digit_value('b'), 11);
    EXPECT_EQ(hex_digit_value('C'), 12);
    for (char other : std::string_view("gG+- \x80"))
        EXPECT_FALSE(hex_digit_value(other)) << other;
}

TEST(TextHelpers, NextHexByteReadsTwoDigitsOrNothing)
{
    // The position counts bytes of the text, not pairs of digits, so 2 selects "Ff".
    EXPECT_EQ(next_hex_byte("0aFf", 0), 0x0A);
    EXPECT_EQ(next_hex_byte("0aFf", 2), 0xFF);
    EXPECT_EQ(next_hex_byte("00", 0), 0x00);
    // A sign or a space is not skipped, as some number parsers would do. One digit left, or a
    // position at the end of the text, gives nothing rather than a partial value.
    for (auto const& [text, position] : std::vector<std::pair<std::string, std::size_t>> { { "+1", 0 }, { "1-", 0 },
             { "g0", 0 }, { "\u00e9", 0 }, { "a\u00e9b", 1 }, { "1", 0 }, { "ab", 2 }, { " a", 0 } }) {
        EXPECT_EQ(next_hex_byte(text, position), std::nullopt) << text << " at " << position;
    }
}
