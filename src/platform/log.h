// The library's one way of saying something. Silent by default, because the library lives in
// other people's processes: KVXCPS_LOG=error|info|debug in the environment (read at the first
// line) turns lines of that level and the more severe ones on. Each goes to standard error as
// one line with a timestamp and the name of the thread that wrote it; standard output is never
// touched.
//
// `debug` is for trace lines (what a transfer did, why a method refused); `error` is for
// failures a host should see even when it did not ask for a trace; `info` sits between.
#ifndef KVXCPS_PLATFORM_LOG_H
#define KVXCPS_PLATFORM_LOG_H

#include <string>
#include <string_view>

namespace kvx::log {

enum class Level { error = 1, info = 2, debug = 3 };

// True when a line of `level` is written (always true while a sink is set).
bool Enabled(Level level);

// Writes `text` as one line of `level`. The text's leading and trailing line feeds are
// dropped; control characters inside it are written escaped, so that a peer's text cannot
// break the line or drive the terminal.
void Write(Level level, std::string_view text);
// The same with a printf format; nothing is formatted when the level is off.
void Printf(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The level a KVXCPS_LOG value names; 0 (off) for an unset, empty or unknown one.
int LevelFromText(const char* value);

// The whole line as written to standard error, line feed included:
// "2026-12-25 18:40:01.123 kvx-cp debug: text".
std::string FormatLine(Level level, std::string_view threadName, std::string_view time, std::string_view text);

// Where the lines go instead of standard error, at every level and whatever KVXCPS_LOG says;
// the text is passed as the caller wrote it. For tests. Setting null restores standard error;
// once that returns, the old sink is not called any more.
using Sink = void (*)(void* user, Level level, std::string_view text);
void SetSink(Sink sink, void* user);

}  // namespace kvx::log

#endif  // KVXCPS_PLATFORM_LOG_H
