// What the in-memory targets do when a property they check does not hold: print which one and
// abort, so that libFuzzer keeps the input as a crash.
#ifndef KVXCPS_FUZZ_SUPPORT_MEMORY_CHECK_H
#define KVXCPS_FUZZ_SUPPORT_MEMORY_CHECK_H

namespace kvx::fuzz {

// Aborts with `what` when `holds` is false.
void Check(bool holds, const char* what);

}  // namespace kvx::fuzz

#endif  // KVXCPS_FUZZ_SUPPORT_MEMORY_CHECK_H
