#include "common/isolated_network.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace kvx::test {
namespace {

bool isolate(std::string& reason)
{
    if (geteuid() != 0) {
        reason = "needs root to create a network namespace of its own";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        reason = "unshare(CLONE_NEWNET) failed";
        return false;
    }
    if (Run("ip link set lo up && ip link set lo multicast on") != 0) {
        reason = "could not bring up loopback in the test namespace";
        return false;
    }
    return true;
}

std::string& skipReason()
{
    static std::string reason;
    return reason;
}

}  // namespace

bool EnterIsolatedNetwork()
{
    static std::once_flag once;
    static bool isolated = false;
    std::call_once(once, [] { isolated = isolate(skipReason()); });
    return isolated;
}

std::string IsolationSkipReason()
{
    return skipReason();
}

int Run(const std::string& command)
{
    const std::string quiet = command + " >/dev/null 2>&1";
    const int status = std::system(quiet.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kvx::test
