// What the stream targets do when a property they check does not hold: say which, show the
// two sides when there are two, and abort, so that libFuzzer keeps the input as a crash.
#ifndef KVXCPS_FUZZ_SUPPORT_STREAM_CHECK_H
#define KVXCPS_FUZZ_SUPPORT_STREAM_CHECK_H

#include <string_view>

namespace kvx::fuzz {

// Aborts with `what` when `holds` is false.
void Require(bool holds, const char* what);

// Aborts when `whole` and `split` differ: the outcome of a reply must not depend on how the
// bytes were cut on the way.
void RequireSame(std::string_view whole, std::string_view split, const char* what);

// Aborts when `actual` is not `expected`: what a well-formed reply must give.
void RequireExpected(std::string_view expected, std::string_view actual, const char* what);

// Prints `outcome` to standard error when KVX_FUZZ_TRACE is set in the environment: what a run
// of one input gave, for looking at a reproducer by hand.
void Trace(std::string_view outcome);

}  // namespace kvx::fuzz

#endif  // KVXCPS_FUZZ_SUPPORT_STREAM_CHECK_H
