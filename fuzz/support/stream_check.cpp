/*
 * Prints a failed property and aborts; the comparing checks first show both texts in a form a
 * terminal can display. Trace() is the exception: it prints on request and never ends the run.
 */
#include "support/stream_check.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kvx::fuzz {
namespace {

// Limits the output for each side; the printed size is still the full one.
constexpr std::size_t kShownBytes = 512;

void show(const char* label, std::string_view text)
{
    std::fprintf(stderr, "%s (%zu bytes): ", label, text.size());
    for (const char c : text.substr(0, kShownBytes)) {
        // A negative char would be sign-extended and print as ffffffxx instead of two digits. With
        // the cast, a carriage return shows as \x0d.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F)
            std::fputc(c, stderr);
        else
            std::fprintf(stderr, "\\x%02x", byte);
    }
    std::fputs(text.size() > kShownBytes ? "...\n" : "\n", stderr);
}

}  // namespace

void Require(bool holds, const char* what)
{
    if (holds) return;
    std::fprintf(stderr, "stream target: check failed: %s\n", what);
    std::abort();
}

void RequireSame(std::string_view whole, std::string_view split, const char* what)
{
    if (whole == split) return;
    std::fprintf(stderr, "stream target: outcome depends on how the reply was cut: %s\n", what);
    show("in one piece", whole);
    show("in pieces", split);
    std::abort();
}

void RequireExpected(std::string_view expected, std::string_view actual, const char* what)
{
    if (expected == actual) return;
    std::fprintf(stderr, "stream target: wrong outcome: %s\n", what);
    show("expected", expected);
    show("got", actual);
    std::abort();
}

void Trace(std::string_view outcome)
{
    // The environment is read once, at the first call.
    static const bool enabled = std::getenv("KVX_FUZZ_TRACE") != nullptr;
    // A string_view has no terminator, so the length is passed as the precision.
    if (enabled) std::fprintf(stderr, "%.*s\n", static_cast<int>(outcome.size()), outcome.data());
}

}  // namespace kvx::fuzz
