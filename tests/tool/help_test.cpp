// The tool's help and its manual page: every command's --help says what it does with an
// example of itself, and the kvxcps(1) page written from those texts at build time exists, is
// current, and covers every command with its example.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

struct Result {
    int status = -1;
    std::string output;
};

// Runs the tool with `arguments`; stdout and stderr together.
Result runTool(const std::string& arguments)
{
    const std::string command = std::string(KVX_TOOL_PATH) + " " + arguments + " 2>&1";
    Result result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe)) result.output += buffer;
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The command names listed under "Subcommands:" of the top-level help.
std::vector<std::string> commandNames(const std::string& help)
{
    std::vector<std::string> names;
    std::istringstream lines(help);
    bool inside = false;
    const std::regex entry("^  ([a-z][a-z0-9-]*)( .*)?$");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (line == "Subcommands:") {
            inside = true;
        } else if (inside && std::regex_match(line, match, entry)) {
            names.push_back(match[1]);
        } else if (inside && !line.empty() && line[0] != ' ') {
            inside = false;
        }
    }
    return names;
}

// The text after "Example: " on the first line that has one; "" when none does.
std::string exampleOf(const std::string& help)
{
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("Example: ");
        if (at != std::string::npos) return line.substr(at + 9);
    }
    return {};
}

// A text as the page writes it: backslashes as \e, minus signs as \-.
std::string roffText(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

std::filesystem::path manPagePath()
{
    return std::filesystem::path(KVX_TOOL_PATH).parent_path() / "kvxcps.1";
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

class HelpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const Result top = runTool("--help");
        ASSERT_EQ(top.status, 0) << top.output;
        topHelp_ = top.output;
        commands_ = commandNames(topHelp_);
    }

    std::string topHelp_;
    std::vector<std::string> commands_;
};

TEST_F(HelpTest, ListsEveryCommand)
{
    EXPECT_THAT(commands_, IsSupersetOf({"watch", "list", "register", "unregister", "browse", "search", "call"}));
    EXPECT_THAT(topHelp_, HasSubstr("EXIT STATUS"));
    EXPECT_THAT(topHelp_, HasSubstr("KVXCPS_REGISTRY"));
}

TEST_F(HelpTest, EveryCommandDescribesItselfWithAnExampleOfItself)
{
    ASSERT_FALSE(commands_.empty());
    for (const std::string& command : commands_) {
        SCOPED_TRACE(command);
        const Result help = runTool(command + " --help");
        EXPECT_EQ(help.status, 0) << help.output;
        const std::string example = exampleOf(help.output);
        EXPECT_EQ(example.rfind("kvxcps " + command, 0), 0u) << "no example of the command in:\n" << help.output;
        // A description of what the command does opens the help, then the example, then usage.
        const std::size_t exampleAt = help.output.find("Example: ");
        const std::size_t usage = help.output.find("Usage:");
        ASSERT_NE(usage, std::string::npos) << help.output;
        EXPECT_LT(exampleAt, usage) << help.output;
        const std::string description = help.output.substr(0, std::min(exampleAt, usage));
        EXPECT_GE(description.size(), 20u) << "no description before the example:\n" << help.output;
    }
}

TEST_F(HelpTest, ManualPageIsCurrentAndCoversEveryCommand)
{
    const std::filesystem::path page = manPagePath();
    ASSERT_TRUE(std::filesystem::exists(page)) << page;
    // Written after the tool was linked: a page older than the tool was not regenerated.
    EXPECT_GE(std::filesystem::last_write_time(page), std::filesystem::last_write_time(KVX_TOOL_PATH));
    const std::string text = readFile(page);
    EXPECT_EQ(text.find(".TH KVXCPS 1 "), text.find(".TH")) << "no .TH KVXCPS 1 heading";
    EXPECT_NE(text.find(".TH KVXCPS 1 "), std::string::npos);
    for (const char* section : {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH COMMANDS\n",
                                ".SH ENVIRONMENT\n", ".SH EXIT STATUS\n"})
        EXPECT_THAT(text, HasSubstr(section));
    for (const std::string& command : commands_) {
        SCOPED_TRACE(command);
        EXPECT_THAT(text, HasSubstr(".SS " + command + "\n"));
        EXPECT_THAT(text, HasSubstr(".B kvxcps " + command + "\n"));
        const Result help = runTool(command + " --help");
        const std::string example = exampleOf(help.output);
        ASSERT_FALSE(example.empty());
        EXPECT_THAT(text, HasSubstr(roffText(example) + "\n"));
    }
    // Every line that starts with a roff control character is a request we wrote, never help
    // text that happened to start with "." or "'".
    std::istringstream lines(text);
    const std::regex request("^(\\.(\\\\\"|[A-Za-z]{1,2})( .*)?)$");
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || (line[0] != '.' && line[0] != '\'')) continue;
        EXPECT_TRUE(std::regex_match(line, request)) << line;
    }
}

TEST_F(HelpTest, EveryHelpFitsEightyColumns)
{
    std::vector<std::string> texts = {topHelp_, runTool("help").output};
    for (const std::string& command : commands_) texts.push_back(runTool(command + " --help").output);
    for (const std::string& text : texts) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    }
}

TEST_F(HelpTest, VersionAndHelpCommandAnswerAsTheFlagsDo)
{
    const Result version = runTool("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.output, ::testing::MatchesRegex("kvxcps [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    const Result help = runTool("help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output, topHelp_);
    const Result browse = runTool("help browse");
    EXPECT_EQ(browse.status, 0);
    EXPECT_EQ(browse.output, runTool("browse --help").output);
}

// Each usage error names what was wrong and, where one is near, what was meant; nothing is
// looked for (no SERVER "S" exists) and the exit status is 2.
TEST_F(HelpTest, UsageErrorsNameTheWordAndSuggestTheNearestOne)
{
    const struct {
        const char* arguments;
        const char* message;
    } cases[] = {
        {"brwose S", "unknown command \"brwose\"; did you mean \"browse\"?"},
        {"frobnicate", "unknown command \"frobnicate\" (see kvxcps --help)"},
        {"browse S --metdata", "unknown option --metdata for browse; did you mean --metadata?"},
        {"browse S --jsno", "did you mean --json?"},
        {"--modul x list", "unknown option --modul; did you mean --module?"},
        {"browse S -x", "put -- before an argument that starts with -"},
        {"help brows", "did you mean \"browse\"?"},
        {"", "no command given"},
        {"browse S --count many", "--count takes a whole number from 0 to 4294967295, not \"many\""},
        {"browse S --start -1", "--start takes a whole number from 0 to 4294967295, not \"-1\""},
        {"browse S --count 99999999999999999999999999999999", "--count takes a whole number from 0 to 4294967295"},
        {"browse S --wait soon", "--wait takes a number of seconds from 0 to 3600, not \"soon\""},
        {"--wait 1e400 list", "--wait takes a number of seconds from 0 to 3600, not \"1e400\""},
        {"call S GetCurrentConnectionInfo ConnectionID=2147483648",
         "ConnectionID takes a whole number from -2147483648 to 2147483647"},
        {"call S StopTransferResource TransferID=-1", "TransferID takes a whole number from 0 to 4294967295"},
        {"watch --seconds 0", "leave it out to run until Ctrl-C"},
        {"watch --seconds x", "--seconds takes a number of seconds from 0 to 31536000, not \"x\""},
        {"watch --wait 3", "--wait does not apply to watch"},
        {"download --json http://127.0.0.1:9/x f", "--json does not apply to download"},
        {"register --json", "--json does not apply to register"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Result run = runTool(c.arguments);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_THAT(run.output, HasSubstr(c.message));
        // One line, and the 300-digit numbers of a parser's own limits never show.
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
        EXPECT_LT(run.output.size(), 200u) << run.output;
    }
}

TEST(ModuleOption, SaysWhyTheLoaderRefusedTheModule)
{
    // Before or after the command alike.
    for (const char* arguments :
         {"--module /nonexistent/libkvxcps.so list --wait 0", "list --wait 0 --module /nonexistent/libkvxcps.so"}) {
        const Result run = runTool(arguments);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_THAT(run.output, HasSubstr("cannot create the component from /nonexistent/libkvxcps.so: "));
        EXPECT_THAT(run.output, HasSubstr("No such file or directory"));
    }
    const Result notElf = runTool("--module /dev/null list --wait 0");
    EXPECT_EQ(notElf.status, 1) << notElf.output;
    EXPECT_THAT(notElf.output, HasSubstr("/dev/null: "));
}

}  // namespace
