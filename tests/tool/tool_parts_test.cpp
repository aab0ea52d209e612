// The tool's command-line parts as units: number checks, suggestions for slips, the help's
// wrapping, the progress line at every terminal width, and its text conversion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "help_formatter.h"
#include "options.h"
#include "progress_view.h"
#include "text.h"

namespace {

using kvxtool::Nearest;
using kvxtool::ParseSeconds;
using kvxtool::ParseWhole;

TEST(ToolParts, WholeNumbersAreCheckedAgainstTheirRangeWhateverTheirLength)
{
    EXPECT_EQ(ParseWhole("4294967295", 0, UINT32_MAX), 4294967295);
    EXPECT_EQ(ParseWhole("0000000000000000000000000007", 0, 10), 7);
    EXPECT_EQ(ParseWhole("-2147483648", INT32_MIN, INT32_MAX), INT32_MIN);
    EXPECT_EQ(ParseWhole("-0", 0, 1), 0);
    for (const char* bad :
         {"", "-", "4294967296", "1e3", " 1", "1 ", "+1", "0x10", "-1", "99999999999999999999999999999999999999"})
        EXPECT_EQ(ParseWhole(bad, 0, UINT32_MAX), std::nullopt) << bad;
    EXPECT_EQ(ParseSeconds("0.25", 0, 3600), 0.25);
    EXPECT_EQ(ParseSeconds("3600", 0, 3600), 3600);
    for (const char* bad : {"", ".", "3600.5", "-1", "1e3", "inf", "nan", "1.2.3", "soon"})
        EXPECT_EQ(ParseSeconds(bad, 0, 3600), std::nullopt) << bad;
    EXPECT_EQ(kvxtool::WholeNumberMessage("--count", 0, 4294967295, "x"),
              "--count takes a whole number from 0 to 4294967295, not \"x\"");
}

TEST(ToolParts, SuggestsOnlyNearSlips)
{
    const std::vector<std::string> commands = {"browse", "search", "list", "watch", "download", "upload"};
    EXPECT_EQ(Nearest("brwose", commands), "browse");
    EXPECT_EQ(Nearest("LIST", commands), "list");
    EXPECT_EQ(Nearest("down", commands), "download");
    EXPECT_EQ(Nearest("frobnicate", commands), "");
    EXPECT_EQ(Nearest("ls", commands), "");
}

TEST(ToolParts, WrapsAtSpacesAndLeavesExamplesWhole)
{
    EXPECT_EQ(kvxtool::Wrap("one two three four", 9), "one two\nthree\nfour");
    EXPECT_EQ(kvxtool::Wrap("  indented text here", 12), "  indented\n  text here");
    const std::string example = "Example: kvxcps search \"My Music\" 'dc:title contains \"Blue\"' --json";
    EXPECT_EQ(kvxtool::Wrap(example, 20), example);
    EXPECT_EQ(kvxtool::Wrap("a\n\nb", 80), "a\n\nb");
}

TEST(ToolParts, ProgressLineFitsEveryWidthAndShrinksInsteadOfWrapping)
{
    for (std::size_t columns = 1; columns <= 200; ++columns) {
        SCOPED_TRACE(columns);
        for (const uint64_t total : {uint64_t{0}, uint64_t{10'000'000}}) {
            const std::string line = kvxtool::ProgressLine(4'000'000, total, "1.5 MiB/s", columns);
            EXPECT_LT(line.size(), std::max<std::size_t>(columns, 1));
            EXPECT_EQ(line.find('\n'), std::string::npos);
        }
    }
    EXPECT_EQ(kvxtool::ProgressLine(5, 10, "1 B/s", 80), "[###############...............]  50% 5 B / 10 B 1 B/s");
    // Narrower: the bar shrinks first, then the rate and the sizes go, then the bar.
    EXPECT_EQ(kvxtool::ProgressLine(5, 10, "1 B/s", 32), "[######.......]  50% 5 B / 10 B");
    EXPECT_EQ(kvxtool::ProgressLine(5, 10, "1 B/s", 12), "50%");
}

// UTF-16 to UTF-8 takes runs of ASCII many units at a time: a unit of every kind, at every place
// in and around such a run, comes out as one unit at a time gives it (lone surrogates as U+FFFD).
TEST(ToolParts, Utf16BecomesUtf8WhereverARunOfAsciiBreaks)
{
    const auto oneByOne = [](std::u16string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            uint32_t c = text[i];
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
                c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
            else if (c >= 0xD800 && c <= 0xDFFF)
                c = 0xFFFD;
            kvxtool::AppendUtf8(out, c);
        }
        return out;
    };
    const std::u16string odd[] = {u"\u007F",       u"\u0080", u"\u00E9", u"\u00FF",       u"\u0100", u"\u20AC",
                                  u"\xD83D\xDE00", u"\xD800", u"\xDC00", u"\xDBFF\xDFFF", u"\xFFFF"};
    constexpr std::size_t kRun = 40;
    for (const std::u16string& unit : odd) {
        for (std::size_t at = 0; at <= kRun; ++at) {
            std::u16string text(kRun, u'a');
            text.insert(at, unit);
            EXPECT_EQ(kvxtool::Utf8FromUtf16(text), oneByOne(text)) << at;
            text.resize(at + unit.size());  // the odd unit last, a pair maybe cut
            EXPECT_EQ(kvxtool::Utf8FromUtf16(text), oneByOne(text)) << at;
            if (unit.size() == 2) {
                const std::u16string cut = text.substr(0, at + 1);
                EXPECT_EQ(kvxtool::Utf8FromUtf16(cut), oneByOne(cut)) << at;
            }
        }
    }
    EXPECT_EQ(kvxtool::Utf8FromUtf16(u""), "");
}

}  // namespace
