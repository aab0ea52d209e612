#include "progress_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kvxtool {
namespace {

constexpr auto kPlainLineInterval = std::chrono::seconds(1);
constexpr std::size_t kBarWidth = 30;
constexpr std::size_t kMinBarWidth = 10;
// When standard error is a terminal that does not tell its width.
constexpr std::size_t kDefaultColumns = 80;

}  // namespace

std::string SizeText(uint64_t bytes)
{
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    }
    return text;
}

std::string ProgressLine(uint64_t done, uint64_t total, const std::string& rate, std::size_t columns)
{
    // Never the last column: a terminal that wraps on it would start a second line.
    const std::size_t width = columns > 1 ? columns - 1 : 0;
    const std::string sizes = total > 0 ? SizeText(done) + " / " + SizeText(total) : SizeText(done);
    if (total == 0) {
        const std::string line = sizes + " " + rate;
        return line.size() <= width ? line : sizes.substr(0, width);
    }
    const int percent = static_cast<int>(std::min<uint64_t>(done, total) * 100 / total);
    char percentText[8];
    std::snprintf(percentText, sizeof percentText, "%3d%%", percent);
    // What goes besides the bar, from the fullest form to the barest.
    const std::string tails[] = {std::string(percentText) + " " + sizes + " " + rate,
                                 std::string(percentText) + " " + sizes, std::string(percentText)};
    for (const std::string& tail : tails) {
        // "[" bar "] " tail, with a bar of at least kMinBarWidth.
        if (tail.size() + 3 + kMinBarWidth > width) continue;
        const std::size_t bar = std::min<std::size_t>(kBarWidth, width - tail.size() - 3);
        const std::size_t filled = static_cast<std::size_t>(percent) * bar / 100;
        // Appended piece by piece: GCC 12 at -O3 sees a false overlap (-Wrestrict) in the
        // chain of operator+ that would build the same text.
        std::string line;
        line.reserve(bar + 3 + tail.size());
        line.append(1, '[').append(filled, '#').append(bar - filled, '.').append("] ").append(tail);
        return line;
    }
    const std::string bare = std::string(percentText).substr(percentText[0] == ' ' ? 1 : 0);
    return bare.substr(0, width);
}

namespace {
bool silenced = false;  // set once by the option handling, before any transfer starts
}  // namespace

void ProgressView::SilenceAll()
{
    silenced = true;
}

ProgressView::ProgressView(std::string verb)
    : verb_(std::move(verb)), terminal_(isatty(STDERR_FILENO) == 1), start_(Clock::now())
{}

void ProgressView::show(uint64_t done, uint64_t total)
{
    if (silenced) return;
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const std::string rate = seconds > 0 ? SizeText(static_cast<uint64_t>(done / seconds)) + "/s" : "-";
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : -1;
    if (terminal_) {
        // The width is asked each time: the window may be resized during a transfer.
        winsize size{};
        const std::size_t columns =
            ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : kDefaultColumns;
        // Back to the line's start, the line, then the rest of the old line cleared.
        std::fprintf(stderr, "\r%s\x1b[K", ProgressLine(done, total, rate, columns).c_str());
        drawn_ = true;
    } else if (now - lastLine_ >= kPlainLineInterval || (total > 0 && done >= total)) {
        lastLine_ = now;
        if (percent >= 0) {
            std::fprintf(stderr, "%s %llu of %llu bytes (%d%%), %s\n", verb_.c_str(),
                         static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), percent,
                         rate.c_str());
        } else {
            std::fprintf(stderr, "%s %llu bytes, %s\n", verb_.c_str(), static_cast<unsigned long long>(done),
                         rate.c_str());
        }
    }
    std::fflush(stderr);
}

void ProgressView::end()
{
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
}

}  // namespace kvxtool
