/*
 * Turns a message into one escaped, timestamped line on standard error, or hands it unformatted to
 * an installed sink. Printf checks Enabled, expands its format and passes the text to Write, which
 * tries the sink first and only then applies the configured level and FormatLine. The sink and its
 * user pointer share one mutex, which also serialises the writes to standard error. The level is
 * fixed at its first reading, while the sink can change at any time.
 */
#include "platform/log.h"

#include <pthread.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace kvx::log {
namespace {

// A composed line longer than this is cut; a trace line is a sentence or a reply, not a file.
constexpr std::size_t kMaxLineTextBytes = 16 * 1024;

struct State {
    std::mutex mutex;  // one line at a time, and no sink call after SetSink returns
    Sink sink = nullptr;
    void* user = nullptr;
};

// Built on first use, so a line logged during another file's static initialisation still finds a
// constructed mutex.
State& state()
{
    static State instance;
    return instance;
}

// Read once: a host sets the variable before it loads us, and a level that changed under a
// running transfer would help no one.
int configuredLevel()
{
    static const int level = LevelFromText(std::getenv("KVXCPS_LOG"));
    return level;
}

// The result points into the caller's text; a text of nothing but line feeds comes back empty.
std::string_view withoutLineFeeds(std::string_view text)
{
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::string escaped(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and pass the test for
        // below 0x20; as unsigned it is copied unchanged. Byte 0x1b comes out as \x1b.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

const char* levelName(Level level)
{
    switch (level) {
        case Level::error:
            return "error";
        case Level::info:
            return "info";
        case Level::debug:
            return "debug";
    }
    return "?";
}

std::string currentThreadName()
{
    // Linux limits a thread name to 16 bytes, terminator included.
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "thread";
    return name;
}

std::string currentTime()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis));
    return text;
}

}  // namespace

int LevelFromText(const char* value)
{
    if (value == nullptr) return 0;
    const std::string_view text(value);
    if (text == "error") return static_cast<int>(Level::error);
    if (text == "info") return static_cast<int>(Level::info);
    if (text == "debug") return static_cast<int>(Level::debug);
    return 0;
}

bool Enabled(Level level)
{
    // Off is 0, below error at 1, so no level passes. The lock is taken only when the level alone
    // does not decide.
    if (static_cast<int>(level) <= configuredLevel()) return true;
    State& s = state();
    const std::lock_guard lock(s.mutex);
    return s.sink != nullptr;
}

std::string FormatLine(Level level, std::string_view threadName, std::string_view time, std::string_view text)
{
    std::string body = escaped(withoutLineFeeds(text));
    // The cap counts escaped bytes, so a text full of control characters reaches it sooner.
    if (body.size() > kMaxLineTextBytes) body.resize(kMaxLineTextBytes);
    std::string line;
    line.reserve(time.size() + threadName.size() + body.size() + 16);
    line.append(time).append(" ").append(threadName).append(" ").append(levelName(level)).append(": ");
    line.append(body).append("\n");
    return line;
}

void Write(Level level, std::string_view text)
{
    State& s = state();
    {
        // The sink runs with the mutex held, so it must not log or call SetSink itself: the mutex
        // is not recursive.
        const std::lock_guard lock(s.mutex);
        if (s.sink) {
            s.sink(s.user, level, text);
            return;
        }
    }
    if (static_cast<int>(level) > configuredLevel()) return;
    const std::string line = FormatLine(level, currentThreadName(), currentTime(), text);
    const std::lock_guard lock(s.mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void Printf(Level level, const char* format, ...)
{
    if (!Enabled(level)) return;
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    // The measuring pass uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    // One byte more for the terminator vsnprintf writes; the view given to Write leaves it out.
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    Write(level, std::string_view(text.data(), static_cast<std::size_t>(length)));
}

void SetSink(Sink sink, void* user)
{
    State& s = state();
    // Waits for a sink call in progress, and changes both fields together so that no sink gets
    // another's user pointer.
    const std::lock_guard lock(s.mutex);
    s.sink = sink;
    s.user = user;
}

}  // namespace kvx::log
