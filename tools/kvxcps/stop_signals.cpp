/*
 * Keeps SIGINT and SIGTERM pending instead of letting them end the process, until sigtimedwait
 * takes one; a zero limit only polls.
 */
#include "stop_signals.h"

#include <pthread.h>

namespace kvxtool {

sigset_t BlockStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

bool TakeStopSignal(const sigset_t& signals, std::chrono::nanoseconds limit)
{
    if (limit.count() < 0) limit = {};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    // The nanosecond part must stay below one second: 1.5 s becomes 1 and 500000000.
    const timespec wait{static_cast<time_t>(seconds.count()), static_cast<long>((limit - seconds).count())};
    return sigtimedwait(&signals, nullptr, &wait) > 0;
}

}  // namespace kvxtool
