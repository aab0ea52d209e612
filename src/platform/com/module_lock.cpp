/*
 * Keeps two atomic counters that the lock and unlock pairs raise and lower, the unlocks through
 * one compare-and-swap helper that stops at zero, and adds them up on request.
 */
#include "platform/com/module_lock.h"

#include <atomic>

namespace kvx::com {

namespace {

std::atomic<int32_t> objectLocks{0};
std::atomic<int32_t> serverLocks{0};

// Release order: an object's last writes happen before DllCanUnloadNow sees it gone.
bool decrementIfPositive(std::atomic<int32_t>& count)
{
    int32_t current = count.load(std::memory_order_relaxed);
    while (current > 0) {
        // A failed exchange reloads current, so zero is tested again before each retry; a plain
        // fetch_sub could take 0 to -1.
        if (count.compare_exchange_weak(current, current - 1, std::memory_order_release, std::memory_order_relaxed))
            return true;
    }
    return false;
}

}  // namespace

void lockModule()
{
    objectLocks.fetch_add(1, std::memory_order_relaxed);
}
bool unlockModule()
{
    return decrementIfPositive(objectLocks);
}

void lockServer()
{
    serverLocks.fetch_add(1, std::memory_order_relaxed);
}
bool unlockServer()
{
    return decrementIfPositive(serverLocks);
}

int32_t moduleLockCount()
{
    return objectLocks.load(std::memory_order_acquire) + serverLocks.load(std::memory_order_acquire);
}

}  // namespace kvx::com
