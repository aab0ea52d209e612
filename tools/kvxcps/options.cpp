/*
 * Checks the command line before CLI11 parses it and turns the text of numeric options into values
 * within a range. CheckCommandLine collects the known names with optionsOf, walks through the
 * words and asks Nearest, which ranks by editDistance, for a suggestion when a word is unknown.
 * The parse functions print nothing and return nullopt for bad input; their callers build the text
 * with the message functions and pass it to UsageError, which prints it and gives the exit code.
 */
#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kvxtool {
namespace {

// A suggestion is made when at most this many edits (and fewer than half the word) apart.
constexpr std::size_t kMaxSuggestionEdits = 2;

char lower(char c)
{
    // Only ASCII letters are folded, independent of the locale; other bytes are compared as they
    // are.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Levenshtein distance without regard to case, keeping one row of the table instead of the whole.
// Two swapped letters count as two edits: "wacth" is 2 away from "watch".
std::size_t editDistance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // `diagonal` carries the value from the previous row, one column to the left, which row[j
        // - 1] no longer holds once it has been overwritten.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string formatSeconds(double value)
{
    char text[32];
    // Plain %g would write 31536000 as 3.1536e+07; 15 digits keep such limits readable, and 3600
    // still prints without a decimal point.
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

struct KnownOption {
    std::string name;  // "--wait" or "-h"
    bool takesValue = false;
};

std::vector<KnownOption> optionsOf(const CLI::App& app)
{
    std::vector<KnownOption> known;
    for (const CLI::Option* option : app.get_options()) {
        // Purely positional arguments have no name to be looked up by. Flags expect no value, so
        // their maximum is 0 and the word after them is not skipped.
        if (option->get_positional() && option->get_lnames().empty() && option->get_snames().empty()) continue;
        const bool takesValue = option->get_expected_max() > 0;
        for (const std::string& name : option->get_lnames()) known.push_back({"--" + name, takesValue});
        for (const std::string& name : option->get_snames()) known.push_back({"-" + name, takesValue});
    }
    return known;
}

const KnownOption* findOption(const std::vector<KnownOption>& known, std::string_view name)
{
    // The result points into `known` and is valid only until that vector changes.
    for (const KnownOption& option : known)
        if (option.name == name) return &option;
    return nullptr;
}

// "-1", "-0.5": a negative number, which the parser takes as a value, never as an option.
bool isNegativeNumber(std::string_view word)
{
    // A lone "-" does not count, while "-.5" does.
    return word.size() > 1 && word[0] == '-' && ((word[1] >= '0' && word[1] <= '9') || word[1] == '.');
}

}  // namespace

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "kvxcps: %s\n", message.c_str());
    return kExitUsage;
}

std::optional<int64_t> ParseWhole(std::string_view text, int64_t min, int64_t max)
{
    // Only a leading minus is accepted: "+5", " 5" and a bare "-" give nullopt, as does empty
    // text.
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Past 2^63 nothing is in any range asked for; stop before the arithmetic overflows.
        if (value > (uint64_t{1} << 62)) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > (uint64_t{1} << 62)) return std::nullopt;
    const int64_t signedValue = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    if (signedValue < min || signedValue > max) return std::nullopt;
    return signedValue;
}

std::optional<double> ParseSeconds(std::string_view text, double min, double max)
{
    // Digits with at most one point; no sign, exponent, "inf" or "nan".
    if (text.empty() || text.size() > 32) return std::nullopt;
    std::size_t points = 0, digits = 0;
    for (const char c : text) {
        if (c == '.') {
            ++points;
        } else if (c >= '0' && c <= '9') {
            ++digits;
        } else {
            return std::nullopt;
        }
    }
    // "1.5", ".5" and "5." pass; "." has no digit and "1.2.3" has two points.
    if (points > 1 || digits == 0) return std::nullopt;
    // Copied into a string because strtod needs a terminating null, which a string_view does not
    // promise.
    const double value = std::strtod(std::string(text).c_str(), nullptr);
    if (!(value >= min) || value > max) return std::nullopt;
    return value;
}

std::string WholeNumberMessage(std::string_view name, int64_t min, int64_t max, std::string_view given)
{
    return std::string(name) + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
           ", not \"" + std::string(given) + "\"";
}

std::string SecondsMessage(std::string_view name, double min, double max, std::string_view given)
{
    return std::string(name) + " takes a number of seconds from " + formatSeconds(min) + " to " + formatSeconds(max) +
           ", not \"" + std::string(given) + "\"";
}

// Returns the default when --wait was not given. `exitCode` is written only when nullopt is
// returned, so the caller may use it only then. 0 is a valid wait.
std::optional<double> WaitSeconds(const GlobalOptions& globals, int& exitCode)
{
    if (globals.wait.empty()) return kDefaultWaitSeconds;
    const std::optional<double> seconds = ParseSeconds(globals.wait, 0, kMaxWaitSeconds);
    if (!seconds) exitCode = UsageError(SecondsMessage("--wait", 0, kMaxWaitSeconds, globals.wait));
    return seconds;
}

std::string Nearest(std::string_view word, const std::vector<std::string>& candidates)
{
    std::string best;
    std::size_t bestDistance = std::numeric_limits<std::size_t>::max();
    for (const std::string& candidate : candidates) {
        const std::size_t distance = editDistance(word, candidate);
        // The strict comparison lets the earlier candidate win a tie, so the order of the list
        // matters.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    // A prefix of a candidate ("brow", "--meta") is a likely slip too.
    for (const std::string& candidate : candidates) {
        // A prefix match wins over the closest word found above. It takes at least 3 characters,
        // since shorter beginnings fit too many names.
        if (word.size() >= 3 && candidate.size() > word.size() &&
            editDistance(word, candidate.substr(0, word.size())) == 0)
            return candidate;
    }
    // "lst" is 1 edit from "list" and 2 < 3, so it is suggested; "ls" is 2 edits away and 4 >= 2,
    // so it is not. With no candidates the distance is still the maximum, and the first test
    // returns before the doubling.
    if (bestDistance > kMaxSuggestionEdits || bestDistance * 2 >= word.size()) return {};
    return best;
}

// Returns the message for the first unknown option or command, or an empty string when there is
// none. Missing commands, missing arguments and bad values are left to the parser and the
// commands.
std::string CheckCommandLine(const CLI::App& app, const std::vector<std::string>& arguments)
{
    const std::vector<KnownOption> globals = optionsOf(app);
    const CLI::App* command = nullptr;
    std::vector<KnownOption> commandOptions;
    const auto names = [](const std::vector<KnownOption>& a, const std::vector<KnownOption>& b) {
        std::vector<std::string> all;
        for (const auto* list : {&a, &b})
            for (const KnownOption& option : *list)
                if (option.name.rfind("--", 0) == 0) all.push_back(option.name);
        return all;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "--") {
            if (!command) continue;
            break;  // the rest are positional, whatever they look like
        }
        if (word.size() > 1 && word[0] == '-' && !isNegativeNumber(word)) {
            // "--wait=5" is looked up as "--wait".
            const std::string name = word.substr(0, word.find('='));
            // The command's own options come first, then the global ones, which may also follow
            // the command. Before a command is found, commandOptions is empty and only global
            // options are known.
            const KnownOption* known = findOption(commandOptions, name);
            if (!known) known = findOption(globals, name);
            if (!known) {
                const std::string where = command ? " for " + command->get_name() : std::string();
                std::string message = "unknown option " + name + where;
                const std::string near = Nearest(name, names(commandOptions, globals));
                if (!near.empty()) message += "; did you mean " + near + "?";
                // The word may have been meant as an argument, which is possible only once a
                // command has been given.
                if (command && name.rfind("--", 0) != 0) message += " (put -- before an argument that starts with -)";
                return message + " (see kvxcps " + (command ? command->get_name() + " " : "") + "--help)";
            }
            // Steps over the value in the next word: in "--wait 5 list" the 5 must not be taken
            // for the command. With "--wait=5" the value is in the same word.
            if (known->takesValue && word.find('=') == std::string::npos) ++i;
            continue;
        }
        // Only the first bare word names the command; later ones are its arguments.
        if (command) continue;
        std::vector<std::string> commandNames;
        for (const CLI::App* candidate : app.get_subcommands([](const CLI::App*) { return true; })) {
            commandNames.push_back(candidate->get_name());
            if (candidate->get_name() == word) command = candidate;
        }
        if (!command) {
            std::string message = "unknown command \"" + word + "\"";
            const std::string near = Nearest(word, commandNames);
            if (!near.empty()) message += "; did you mean \"" + near + "\"?";
            return message + " (see kvxcps --help)";
        }
        // From here on the words are checked against this command's options as well.
        commandOptions = optionsOf(*command);
    }
    return {};
}

}  // namespace kvxtool
