// The progress of one transfer on standard error: on a terminal a bar with the percentage when
// the size is known (a moving count otherwise), elsewhere a plain line at most once a second.
#ifndef KVXCPS_TOOL_PROGRESS_VIEW_H
#define KVXCPS_TOOL_PROGRESS_VIEW_H

#include <chrono>
#include <cstdint>
#include <string>

namespace kvxtool {

// "512 B", "1.5 KiB", "3.2 MiB".
std::string SizeText(uint64_t bytes);

class ProgressView {
public:
    // `verb` begins the plain lines: "downloaded", "uploaded".
    explicit ProgressView(std::string verb);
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
