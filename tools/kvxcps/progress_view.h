// The progress of one transfer on standard error: on a terminal one line, redrawn in place, with
// a bar and the percentage when the size is known (a moving count otherwise) that fits the
// terminal's width; elsewhere a plain line at most once a second.
#ifndef KVXCPS_TOOL_PROGRESS_VIEW_H
#define KVXCPS_TOOL_PROGRESS_VIEW_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvxtool {

// "512 B", "1.5 KiB", "3.2 MiB".
std::string SizeText(uint64_t bytes);

// The terminal line for `done` of `total` bytes (0: size unknown) at `rate`, at most
// `columns` - 1 wide: the bar narrows, then the rate and the sizes go, before the line would
// wrap.
std::string ProgressLine(uint64_t done, uint64_t total, const std::string& rate, std::size_t columns);

class ProgressView {
public:
    // `verb` begins the plain lines: "downloaded", "uploaded".
    explicit ProgressView(std::string verb);
    // --quiet: every view of the process shows nothing from now on.
    static void SilenceAll();
    void show(uint64_t done, uint64_t total);
    // Ends the bar's line, if one was drawn.
    void end();

private:
    using Clock = std::chrono::steady_clock;
    std::string verb_;
    bool terminal_;
    bool drawn_ = false;
    Clock::time_point start_;
    Clock::time_point lastLine_{};
};

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_PROGRESS_VIEW_H
