/*
 * Starts a child with its standard output and error on one pipe, reads that pipe to its end and
 * then collects the exit status, both steps sharing one deadline fixed right after the spawn. The
 * pipe is drained before the wait because a child blocked on a full pipe would never exit. A
 * failed start leaves the CommandResult at its defaults, so callers test ok() and print
 * describe(). The program lookup stands apart from this and starts nothing.
 */
#include "interop/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace kvx::interop {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what the child writes until it closes the pipe or the deadline passes; false on the
// deadline.
bool drain(int fd, std::string& output, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Less than a whole millisecond counts as zero and ends the loop; a poll that timed out or
        // failed also comes back to this check.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        // The size is tested before the append, so the text can pass the limit by up to 4095
        // bytes. Later data is still read and discarded, which keeps the child from blocking on a
        // full pipe.
        if (output.size() < kMaxCapturedOutput) output.append(buffer, static_cast<std::size_t>(n));
    }
}

// Waits for the child until the deadline; kills it by its pid after that.
int reap(pid_t pid, Clock::time_point deadline, bool& timedOut)
{
    int status = 0;
    for (;;) {
        // Asked before the deadline is looked at, so a child that had already ended when the drain
        // ran out of time still yields its exit code and not a timeout.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            timedOut = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10 * 1000);
    }
    // A child ended by a signal gives -1 with timedOut left false.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string CommandResult::describe() const
{
    std::ostringstream text;
    if (!started)
        text << "not started";
    else if (timedOut)
        text << "timed out";
    else
        text << "exit " << exitCode;
    if (!output.empty()) text << "\n" << output;
    return text.str();
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    CommandResult result;
    if (argv.empty()) return result;
    int pipeFds[2];
    // Close-on-exec keeps both ends out of programs spawned by other threads; the copies made by
    // dup2 below lose the flag and survive in this child.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before the drain, or the read would never see the end of
    // the file.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return result;
    }
    result.started = true;
    const auto deadline = Clock::now() + limit;
    drain(pipeFds[0], result.output, deadline);
    close(pipeFds[0]);
    result.exitCode = reap(pid, deadline, result.timedOut);
    return result;
}

bool HaveProgram(const std::string& name)
{
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

}  // namespace kvx::interop
