/*
 * Moves the process's tests into a private network namespace and builds links there by running
 * `ip` through the shell. The first EnterIsolatedNetwork() does the work and stores the outcome,
 * with a reason on failure, for all later calls. AddVethPair() is meant to follow it, since its
 * commands act on whatever namespace the calling thread is in.
 */
#include "common/isolated_network.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kvx::test {
namespace {

bool isolate(std::string& reason)
{
    if (geteuid() != 0) {
        reason = "needs root to create a network namespace of its own";
        return false;
    }
    // This moves the calling thread alone; threads and shell commands it starts later inherit the
    // new namespace.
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

constexpr auto kLinkUpLimit = std::chrono::seconds(5);
constexpr auto kLinkUpPoll = std::chrono::milliseconds(20);

// /sys/class/net shows the namespace that mounted /sys, not this one, so ask `ip`.
bool operationallyUp(const std::string& name)
{
    return Run("ip -o link show dev " + name + " | grep -q 'state UP'") == 0;
}

}  // namespace

bool AddVethPair(const std::string& a, const std::string& b, const std::string& addressA, const std::string& addressB)
{
    std::string command = "ip link add " + a + " type veth peer name " + b;
    if (!addressA.empty()) command += " && ip addr add " + addressA + " dev " + a;
    if (!addressB.empty()) command += " && ip addr add " + addressB + " dev " + b;
    // The steps are joined by &&, so the first that fails stops the rest and gives Run() a nonzero
    // status. Links made by then are not removed.
    command += " && ip link set " + a + " up && ip link set " + b + " up";
    if (Run(command) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + kLinkUpLimit;
    while (!(operationallyUp(a) && operationallyUp(b))) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kLinkUpPoll);
    }
    return true;
}

bool EnterIsolatedNetwork()
{
    static std::once_flag once;
    static bool isolated = false;
    // Concurrent callers wait here for the first one's result. Make the first call before starting
    // threads that need the namespace, since existing ones are not moved.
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
    // A shell ended by a signal, or one that could not be started, gives -1, which no exit status
    // can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kvx::test
