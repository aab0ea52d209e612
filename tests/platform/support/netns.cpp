/*
 * Starts child processes and bounds how long the caller waits for them. Both launchers fork and
 * hand the pid to reap(), which polls until the child ends or the deadline passes. A namespace
 * child first leaves the parent's network, then uses runCommand() itself to bring up loopback, and
 * only then runs the body, whose result travels back as the exit code.
 */
#include "platform/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace kvx::test {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(5);

// Waits for `pid` at most `limit`; kills it by its pid when it is still running then.
ChildOutcome reap(pid_t pid, std::chrono::milliseconds limit)
{
    ChildOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) return outcome;
        // SIGKILL cannot be caught or ignored, so the blocking waitpid can collect the child and
        // leave no zombie.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return outcome;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    // A child ended by a signal keeps finished false, which runCommand() turns into -1.
    if (WIFEXITED(status)) {
        outcome.finished = true;
        outcome.exitCode = WEXITSTATUS(status);
    }
    return outcome;
}

}  // namespace

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

int runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The child reaches _exit only when exec fails; _exit skips the atexit handlers and stdio
        // buffers copied from the parent.
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    const ChildOutcome outcome = reap(pid, limit);
    return outcome.finished ? outcome.exitCode : -1;
}

std::string ChildOutcome::describe() const
{
    if (!finished) return "child did not finish in time (killed)";
    if (exitCode == kNetnsUnshareFailed) return "child could not enter a new network namespace";
    if (exitCode == kNetnsLoopbackFailed) return "child could not bring up its loopback interface";
    return "child exited with " + std::to_string(exitCode);
}

ChildOutcome runInNewNetns(const std::function<int()>& body, std::chrono::milliseconds limit)
{
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNetnsUnshareFailed);
        // A new namespace starts with lo down. The ip process is forked from this child and so
        // inherits its namespace.
        if (runCommand({"ip", "link", "set", "lo", "up"}) != 0) ::_exit(kNetnsLoopbackFailed);
        ::_exit(body());
    }
    // Only the low 8 bits of body()'s result arrive here: 256 would read as 0.
    return reap(pid, limit);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // Tested after the condition, so even a zero limit checks it once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

}  // namespace kvx::test
