// Test helpers for code that needs a network of its own: run a function in a child process
// inside a fresh network namespace, and run short commands (ip) with a time limit. Every
// process started here is waited for or killed by its pid.
#ifndef KVXCPS_TESTS_PLATFORM_SUPPORT_NETNS_H
#define KVXCPS_TESTS_PLATFORM_SUPPORT_NETNS_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kvx::test {

bool runningAsRoot();

// Runs argv (argv[0] looked up in PATH) with output discarded; its exit code, or -1 when it
// could not be started, was killed, or was still running after `limit` (it is then killed).
int runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Exit codes that runInNewNetns reserves for its own failures; bodies use small positive codes.
inline constexpr int kNetnsUnshareFailed = 120;
inline constexpr int kNetnsLoopbackFailed = 121;

struct ChildOutcome {
    bool finished = false;  // false: killed after the time limit
    int exitCode = -1;      // the body's return value when finished normally
    std::string describe() const;
};

// Forks a child that enters a new network namespace, brings its loopback interface up and
// returns body()'s result as its exit code. The parent waits at most `limit`, then kills the
// child by its pid. The body runs in the child only: it must not touch gtest.
ChildOutcome runInNewNetns(const std::function<int()>& body,
                           std::chrono::milliseconds limit = std::chrono::seconds(30));

// Polls `condition` every few milliseconds until it holds or `limit` has passed.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_PLATFORM_SUPPORT_NETNS_H
