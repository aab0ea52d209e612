// Makes thread starts fail on purpose: the default stack size of new threads is set beyond the
// address space, so every std::thread started afterwards throws std::system_error, until the
// guard restores the size or is destroyed. Process-wide: while it holds, no part of the test
// may need a new thread.
#ifndef KVXCPS_TESTS_COMMON_THREAD_STARTS_H
#define KVXCPS_TESTS_COMMON_THREAD_STARTS_H

#include <cstddef>

namespace kvx::test {

class FailingThreadStarts {
public:
    FailingThreadStarts();
    ~FailingThreadStarts() { restore(); }
    FailingThreadStarts(const FailingThreadStarts&) = delete;
    FailingThreadStarts& operator=(const FailingThreadStarts&) = delete;

    // From now on thread starts fail. False when the default could not be changed.
    bool failFromNow();
    void restore();

private:
    std::size_t savedStackSize_ = 0;
    bool failing_ = false;
};

// True when starting a std::thread now throws std::system_error.
bool ThreadStartFails();

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COMMON_THREAD_STARTS_H
