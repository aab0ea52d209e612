/*
 * Writes the message before aborting, since abort() ends the process without returning.
 */
#include "support/memory_check.h"

#include <cstdio>
#include <cstdlib>

namespace kvx::fuzz {

void Check(bool holds, const char* what)
{
    if (holds) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace kvx::fuzz
