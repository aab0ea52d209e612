// The log seam: which KVXCPS_LOG values turn it on, the one-line form of what it writes, and
// the sink that takes the texts as written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "platform/log.h"

namespace kvx::log {
namespace {

TEST(Log, LevelFromTheEnvironmentValue)
{
    struct Case {
        const char* value;
        int level;
    };
    // A null value stands for an unset variable. The match is exact: "debug" gives 3, while
    // "DEBUG", "debug " with a trailing space and the digit "2" all give 0, the same as unset.
    const Case cases[] = {
        {nullptr, 0}, {"", 0},       {"error", 1}, {"info", 2}, {"debug", 3},
        {"DEBUG", 0}, {"debug ", 0}, {"2", 0},     {"off", 0},  {"trace", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(LevelFromText(c.value), c.level) << (c.value ? c.value : "(unset)");
}

TEST(Log, EachTextBecomesOneLineWithTimeThreadAndLevel)
{
    struct Case {
        Level level;
        std::string text;
        std::string line;
    };
    // Line breaks at either end are dropped and inner ones are written as escapes, so "a\nb\r\n"
    // ends as a, a visible \n, b and one real newline. A leading space stays, and a text of
    // nothing but newlines still gives a complete line with an empty body.
    const Case cases[] = {
        {Level::debug, "\n>>> OK <<<\n", "T kvx-cp debug: >>> OK <<<\n"},
        {Level::debug, " *UploadFile Error_INVALIDARG !!\n", "T kvx-cp debug:  *UploadFile Error_INVALIDARG !!\n"},
        {Level::error, "a\nb\r\n", "T kvx-cp error: a\\nb\n"},
        {Level::info, "tab\there \x1b[2J bell\x07", "T kvx-cp info: tab\\there \\x1b[2J bell\\x07\n"},
        {Level::info, "\n\n", "T kvx-cp info: \n"},
        {Level::debug, "caf\xc3\xa9", "T kvx-cp debug: caf\xc3\xa9\n"},  // UTF-8 stays as it is
    };
    for (const Case& c : cases) EXPECT_EQ(FormatLine(c.level, "kvx-cp", "T", c.text), c.line) << c.text;
}

TEST(Log, AVeryLongTextIsCut)
{
    const std::string line = FormatLine(Level::debug, "t", "T", std::string(100000, 'x'));
    // Only an upper bound is checked, so the exact cut may change, but the final newline has to
    // survive it.
    EXPECT_LT(line.size(), 20000u);
    EXPECT_EQ(line.back(), '\n');
}

TEST(Log, SinkTakesEveryLevelAsWrittenFromAnyThread)
{
    test::LogCapture capture;
    EXPECT_TRUE(Enabled(Level::debug));
    Write(Level::debug, "\n>>> OK <<<\n");
    // Joining at once fixes the order of the three texts, which ElementsAre depends on below.
    std::thread([] { Printf(Level::error, ">>> ERROR >> %d\n", -5); }).join();
    Printf(Level::info, "%s of %llu", "done", 12ull);
    EXPECT_THAT(capture.texts(), ::testing::ElementsAre("\n>>> OK <<<\n", ">>> ERROR >> -5\n", "done of 12"));
    EXPECT_EQ(capture.of(Level::error), ">>> ERROR >> -5\n");
}

}  // namespace
}  // namespace kvx::log
