/*
 * Changes the process-wide default pthread stack size and puts it back: the constructor saves the
 * size, failFromNow() replaces it and restore() returns it.
 */
#include "common/thread_starts.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace kvx::test {
namespace {

// Beyond the 47-bit user address space: no stack of this size can be mapped.
constexpr std::size_t kUnmappableStackBytes = std::size_t{1} << 47;

bool setDefaultStackSize(std::size_t bytes)
{
    // Starts from the current defaults so that only the stack size changes.
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return false;
    const bool set = pthread_attr_setstacksize(&attr, bytes) == 0 && pthread_setattr_default_np(&attr) == 0;
    pthread_attr_destroy(&attr);
    return set;
}

}  // namespace

FailingThreadStarts::FailingThreadStarts()
{
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return;
    pthread_attr_getstacksize(&attr, &savedStackSize_);
    pthread_attr_destroy(&attr);
}

bool FailingThreadStarts::failFromNow()
{
    // A saved size of 0 means the default was never read, and restore() would have nothing to put
    // back.
    if (savedStackSize_ == 0 || !setDefaultStackSize(kUnmappableStackBytes)) return false;
    failing_ = true;
    return true;
}

void FailingThreadStarts::restore()
{
    if (failing_) setDefaultStackSize(savedStackSize_);
    failing_ = false;
}

bool ThreadStartFails()
{
    try {
        // Joined at once, since destroying a joinable thread ends the process.
        std::thread([] {}).join();
        return false;
    } catch (const std::system_error&) {
        return true;
    }
}

}  // namespace kvx::test
