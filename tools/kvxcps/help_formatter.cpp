/*
 * Lays out help texts for CLI11. Wrap splits a text at its newlines and passes the pieces to
 * wrapLine, and the formatter's methods feed it the descriptions and footers they read from the
 * app. Texts that stand alone get the full kHelpColumns, while texts beside a name get what
 * remains to the right of kNameColumn. The constructor gives CLI11 that same column, so wrapping
 * and padding agree.
 */
#include "help_formatter.h"

#include <sstream>

namespace kvxtool {
namespace {

// Where option and command texts start.
constexpr std::size_t kNameColumn = 26;

// Appends to `out` without a final newline, as Wrap puts the breaks between lines. Runs of spaces
// between words shrink to one, but only in a line that has to be wrapped.
void wrapLine(std::string_view line, std::size_t width, std::string& out)
{
    if (line.rfind("Example: ", 0) == 0 || line.size() <= width) {
        out.append(line);
        return;
    }
    // Indentation of the line is kept on the lines it is wrapped into.
    const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
    std::string current(line.substr(0, indent));
    bool empty = true;
    std::size_t at = indent;
    while (at < line.size()) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        const std::string_view word = line.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        // The 1 is the joining space: at width 54, a line of 48 columns still takes a word of 5
        // but not one of 6.
        if (!empty && current.size() + 1 + word.size() > width) {
            out += current + "\n";
            current = std::string(indent, ' ');
            empty = true;
        }
        if (!empty) current += ' ';
        current.append(word);
        empty = false;
    }
    out += current;
}

}  // namespace

std::string Wrap(std::string_view text, std::size_t width)
{
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = text.find('\n', at);
        // A text ending in a newline yields an empty last piece, so that newline survives.
        wrapLine(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at), width, out);
        if (end == std::string_view::npos) return out;
        out += '\n';
        at = end + 1;
    }
}

HelpFormatter::HelpFormatter()
{
    column_width(kNameColumn);
}

std::string HelpFormatter::make_description(const CLI::App* app) const
{
    const std::string description = app->get_description();
    if (description.empty()) return {};
    return Wrap(description, kHelpColumns) + "\n\n";
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const
{
    // The first sentence of the command's description (up to the first ". " or line end).
    std::string summary = sub->get_description();
    summary = summary.substr(0, summary.find('\n'));
    const std::size_t stop = summary.find(". ");
    // The + 1 keeps the full stop and drops the space after it.
    if (stop != std::string::npos) summary = summary.substr(0, stop + 1);
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), Wrap(summary, kHelpColumns - kNameColumn), kNameColumn);
    return out.str();
}

std::string HelpFormatter::make_option_desc(const CLI::Option* option) const
{
    return Wrap(option->get_description(), kHelpColumns - kNameColumn);
}

std::string HelpFormatter::make_footer(const CLI::App* app) const
{
    const std::string footer = app->get_footer();
    return footer.empty() ? std::string() : Wrap(footer, kHelpColumns) + "\n";
}

}  // namespace kvxtool
