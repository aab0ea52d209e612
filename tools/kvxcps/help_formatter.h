// The help texts, laid out to fit an 80-column terminal: descriptions wrapped at word breaks,
// the command list giving each command's first sentence, option texts wrapped in their column.
#ifndef KVXCPS_TOOL_HELP_FORMATTER_H
#define KVXCPS_TOOL_HELP_FORMATTER_H

#include <cstddef>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace kvxtool {

inline constexpr std::size_t kHelpColumns = 80;

// `text` wrapped to lines of at most `width` columns at spaces; its own line breaks stay. A line
// that starts with "Example: " is never broken (it is meant to be copied whole), nor is a word
// longer than `width`.
std::string Wrap(std::string_view text, std::size_t width);

class HelpFormatter final : public CLI::Formatter {
public:
    HelpFormatter();
    std::string make_description(const CLI::App* app) const override;
    std::string make_subcommand(const CLI::App* sub) const override;
    std::string make_option_desc(const CLI::Option* option) const override;
    std::string make_footer(const CLI::App* app) const override;
};

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_HELP_FORMATTER_H
