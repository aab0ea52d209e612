// Ctrl-C and SIGTERM as the commands take them: blocked in every thread before the component
// starts any, and taken by the main thread when it is ready to stop cleanly.
#ifndef KVXCPS_TOOL_STOP_SIGNALS_H
#define KVXCPS_TOOL_STOP_SIGNALS_H

#include <signal.h>

#include <chrono>

namespace kvxtool {

// Blocks SIGINT and SIGTERM in the calling thread (and so in the threads it starts later).
sigset_t BlockStopSignals();
// Waits at most `limit` for one of `signals`; true when one came.
bool TakeStopSignal(const sigset_t& signals, std::chrono::nanoseconds limit);

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_STOP_SIGNALS_H
