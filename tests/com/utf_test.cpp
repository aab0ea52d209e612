// UTF-8 <-> UTF-16 conversions and the UTF-8 repair, over inputs that trip up decoders.
#include "platform/com/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace kvx::com {
namespace {

// Kept as a string so that expected values can be joined with +. It also separates a hex escape
// from following letters that would count as its digits.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// Input and expectation are strings, not pointers, so that they can contain a NUL.
struct SanitizeCase {
    const char* name;
    std::string input;
    std::string expected;
};

class SanitizeUtf8 : public ::testing::TestWithParam<SanitizeCase> {};

// A subpart is the longest start of a valid sequence, or else a single byte. "\xE2\x82" at the end
// is a valid start and gives one mark. In "\xE0\x80\xAF" the byte 0x80 may not follow 0xE0, so the
// lead stands alone and each of the other two bytes gets its own mark, three in all.
TEST_P(SanitizeUtf8, ReplacesEachIllFormedSubpartOnce)
{
    EXPECT_EQ(sanitizeUtf8(GetParam().input), GetParam().expected);
}

// Valid text must come back byte for byte; one U+FFFD per maximal ill-formed subpart.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeUtf8,
    ::testing::Values(
        SanitizeCase{"Empty", "", ""}, SanitizeCase{"Ascii", "Music/Jazz 1", "Music/Jazz 1"},
        SanitizeCase{"EmbeddedNul", std::string("a\0b", 3), std::string("a\0b", 3)},
        SanitizeCase{"TwoByte", "caf\xC3\xA9", "caf\xC3\xA9"},
        SanitizeCase{"ThreeByte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        SanitizeCase{"FourByte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        SanitizeCase{"HighestScalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        SanitizeCase{"LastBeforeSurrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        SanitizeCase{"FirstAfterSurrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
        SanitizeCase{"ReplacementCharKept", "x\xEF\xBF\xBDy", "x\xEF\xBF\xBDy"},
        SanitizeCase{"LoneContinuation", "a\x80z", "a" + R + "z"}, SanitizeCase{"TwoContinuations", "\x80\xBF", R + R},
        SanitizeCase{"OverlongTwoByteNul", "\xC0\x80", R + R}, SanitizeCase{"OverlongTwoByte", "\xC1\xBF", R + R},
        SanitizeCase{"OverlongThreeByte", "\xE0\x80\xAF", R + R + R},
        SanitizeCase{"OverlongFourByte", "\xF0\x80\x80\xAF", R + R + R + R},
        SanitizeCase{"EncodedHighSurrogate", "\xED\xA0\x80", R + R + R},
        SanitizeCase{"EncodedLowSurrogate", "\xED\xBF\xBF", R + R + R},
        SanitizeCase{"AboveMaximum", "\xF4\x90\x80\x80", R + R + R + R},
        SanitizeCase{"InvalidLeadF5", "\xF5\x80\x80\x80", R + R + R + R}, SanitizeCase{"ByteFF", "\xFF", R},
        SanitizeCase{"ByteFE", "a\xFE", "a" + R}, SanitizeCase{"TruncatedThreeAtEnd", "ab\xE2\x82", "ab" + R},
        SanitizeCase{"TruncatedFourAtEnd", "\xF0\x9F\x98", R},
        SanitizeCase{"TruncatedThenAscii",
                     "\xE2\x82"
                     "A",
                     R + "A"},
        SanitizeCase{"LeadThenLead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
        SanitizeCase{"ValidThenTruncated", "\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + R},
        SanitizeCase{"FourByteCutByLead", "\xF0\x9F\xE2\x82\xAC", R + "\xE2\x82\xAC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Decode, NeverReadsPastTheView)
{
    // The continuation bytes exist in memory but lie outside the view.
    const char buffer[] = "\xE2\x82\xAC";
    // All three bytes would give the euro sign. A decoder that trusts the lead byte instead of the
    // length of the view would return it here instead of one mark.
    EXPECT_EQ(sanitizeUtf8(std::string_view(buffer, 2)), R);
    EXPECT_EQ(utf16FromUtf8(std::string_view(buffer, 1)), std::u16string(1, u'\xFFFD'));
}

struct ToUtf16Case {
    const char* name;
    std::string input;
    std::u16string expected;
};

class Utf16FromUtf8 : public ::testing::TestWithParam<ToUtf16Case> {};

TEST_P(Utf16FromUtf8, Converts)
{
    EXPECT_EQ(utf16FromUtf8(GetParam().input), GetParam().expected);
}

// A character above U+FFFF needs two units. For U+1F600, subtracting 0x10000 leaves 0xF600: the
// upper ten bits are 0x3D, giving 0xD83D, and the lower ten are 0x200, giving 0xDE00. A surrogate
// encoded in UTF-8 is ill-formed and gives three marks, one per byte, not a surrogate unit.
INSTANTIATE_TEST_SUITE_P(Cases, Utf16FromUtf8,
                         ::testing::Values(ToUtf16Case{"Empty", "", u""}, ToUtf16Case{"Ascii", "abc", u"abc"},
                                           ToUtf16Case{"Bmp", "caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00E9 \u20AC"},
                                           ToUtf16Case{"SurrogatePair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
                                           ToUtf16Case{"HighestScalar", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
                                           ToUtf16Case{"EmbeddedNul", std::string("a\0b", 3),
                                                       std::u16string(u"a\0b", 3)},
                                           ToUtf16Case{"EncodedSurrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
                                           ToUtf16Case{"Truncated", "x\xF0\x9F", u"x\xFFFD"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ToUtf8Case {
    const char* name;
    std::u16string input;
    std::string expected;
};

class Utf8FromUtf16 : public ::testing::TestWithParam<ToUtf8Case> {};

TEST_P(Utf8FromUtf16, Converts)
{
    EXPECT_EQ(utf8FromUtf16(GetParam().input), GetParam().expected);
}

// A high surrogate counts only when a low one follows directly. In "TwoHighsThenLow" 0xD800 is
// followed by another high one and becomes a mark, but 0xD83D must still be free to pair with
// 0xDE00. U+FFFF is no surrogate and converts like any other character.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8FromUtf16,
    ::testing::Values(ToUtf8Case{"Empty", u"", ""}, ToUtf8Case{"Ascii", u"abc", "abc"},
                      ToUtf8Case{"Bmp", u"\u00E9\u20AC\uFFFF", "\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
                      ToUtf8Case{"Pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
                      ToUtf8Case{"EmbeddedNul", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
                      ToUtf8Case{"LoneHigh", u"a\xD800z", "a" + R + "z"}, ToUtf8Case{"LoneLow", u"\xDC00", R},
                      ToUtf8Case{"HighAtEnd", u"ab\xDBFF", "ab" + R}, ToUtf8Case{"Reversed", u"\xDC00\xD800", R + R},
                      ToUtf8Case{"TwoHighsThenLow", u"\xD800\xD83D\xDE00", R + "\xF0\x9F\x98\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UtfRoundTrip, ValidTextSurvivesBothWays)
{
    // Only well-formed text can be here, because ill-formed bytes turn into U+FFFD and do not come
    // back. The last sample holds the highest code point and a genuine U+FFFD, which must survive
    // as itself.
    const std::string samples[] = {"",
                                   "plain",
                                   "\xC3\xA9t\xC3\xA9",
                                   "\xE6\x97\xA5\xE6\x9C\xAC",
                                   "\xF0\x9F\x8E\xB5 x",
                                   std::string("\0\x7F", 2),
                                   "\xF4\x8F\xBF\xBF\xEF\xBF\xBD"};
    for (const auto& s : samples) EXPECT_EQ(utf8FromUtf16(utf16FromUtf8(s)), s);
}

}  // namespace
// Runs of ASCII go in blocks: a non-ASCII character at every offset around the block sizes, and
// ill-formed bytes among them, come out as the one-at-a-time decoding gives them.
TEST(Utf16FromUtf8, BlocksOfAsciiGiveWhatOneAtATimeGives)
{
    // A three-byte and a four-byte character, then three ill-formed pieces: a lead without its
    // continuation, a byte that is never valid, and a sequence cut after two bytes.
    for (const std::string& special : {std::string("\xE2\x80\x99"), std::string("\xF0\x9F\x8E\xB5"),
                                       std::string("\xC3"), std::string("\xFF"), std::string("\xE2\x80")}) {
        for (std::size_t at = 0; at < 40; ++at) {
            // The tail shrinks from 37 characters to 1 as the offset grows to 36, then starts
            // again at 37. So there is ASCII after the special bytes in every round, and the end
            // of the text falls at changing distances from them.
            const std::string text = std::string(at, 'a') + special + std::string(37 - at % 37, 'z');
            std::u16string expected;
            // The loop has no step of its own: decodeUtf8 moves pos past what it has decoded.
            for (std::size_t pos = 0; pos < text.size();) {
                const char32_t cp = decodeUtf8(text, pos);
                if (cp < 0x10000) {
                    expected += static_cast<char16_t>(cp);
                } else {
                    // For U+1F3B5 the difference is 0xF3B5: the upper bits 0x3C give 0xD83C here,
                    // and the lower bits 0x3B5 give 0xDFB5 on the next line.
                    expected += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                    expected += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
                }
            }
            EXPECT_EQ(utf16FromUtf8(text), expected) << at;
            // One unit per input byte is enough room: ASCII takes one for one byte, a four-byte
            // character two for four, and an ill-formed subpart one for at least one byte. The "?"
            // filler would show up in the comparison if a counted unit had not been written.
            std::u16string into(text.size(), u'?');
            into.resize(utf16FromUtf8Into(text, into.data()));
            EXPECT_EQ(into, expected) << at;
        }
    }
}

}  // namespace kvx::com
