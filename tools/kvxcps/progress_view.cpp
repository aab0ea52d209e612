#include "progress_view.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace kvxtool {
namespace {

constexpr auto kPlainLineInterval = std::chrono::seconds(1);
constexpr int kBarWidth = 30;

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

ProgressView::ProgressView(std::string verb)
    : verb_(std::move(verb)), terminal_(isatty(STDERR_FILENO) == 1), start_(Clock::now())
{}

void ProgressView::show(uint64_t done, uint64_t total)
{
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const std::string rate = seconds > 0 ? SizeText(static_cast<uint64_t>(done / seconds)) + "/s" : "-";
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : -1;
    if (terminal_) {
        if (percent >= 0) {
            std::string bar;
            const int filled = percent * kBarWidth / 100;
            bar.append(filled, '#').append(kBarWidth - filled, '.');
            std::fprintf(stderr, "\r[%s] %3d%% %s / %s %s   ", bar.c_str(), percent, SizeText(done).c_str(),
                         SizeText(total).c_str(), rate.c_str());
        } else {
            std::fprintf(stderr, "\r%s %s   ", SizeText(done).c_str(), rate.c_str());
        }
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
