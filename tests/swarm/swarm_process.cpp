/*
 * Runs a child program over two pipes and talks to it in lines. Output is collected in pending_
 * and handed out one line at a time, so bytes read beyond a newline wait for the next call.
 * Replies carry no identifier: command takes whatever line comes next, so earlier output must be
 * read before a command is sent. stop ends the child and closes both pipes.
 */
#include "swarm/swarm_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace kvx::swarm {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuitWait = 3s;
constexpr auto kReapPoll = 10ms;

// Polls, because waitpid has no timeout. ECHILD counts as success, since there is then no child
// left to wait for.
bool reapWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kReapPoll);
    }
}

}  // namespace

bool SwarmProcess::start(const std::string& program, const std::vector<std::string>& arguments, std::string& error)
{
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by dup2 below
    // do not inherit the flag and stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of words, which must not change until the spawn returns.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends; if it kept out[1], reading would never see the end of the
    // output.
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    // The pipe ends are already stored, so stop closes them after a failed spawn too.
    if (spawned != 0) {
        pid_ = -1;
        error = "cannot start " + program;
        return false;
    }
    return true;
}

std::optional<std::string> SwarmProcess::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looks in the buffer before the clock, so a line already received is returned even with a
        // zero timeout. After "a\nb" arrives, this call gives "a" and "b" stays until its newline
        // comes.
        if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (fromChild_ < 0 || left.count() <= 0) return std::nullopt;
        pollfd fd{fromChild_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the remaining time is
        // recomputed from the fixed deadline.
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(fromChild_, buffer, sizeof buffer);
        if (got <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

bool SwarmProcess::send(const std::string& line)
{
    if (toChild_ < 0) return false;
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        // A pipe may take only part of the text, so the loop continues from what was written.
        const ssize_t n = write(toChild_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> SwarmProcess::command(const std::string& line, std::chrono::milliseconds timeout)
{
    if (!send(line)) return std::nullopt;
    return readLine(timeout);
}

void SwarmProcess::stop()
{
    if (pid_ > 0) {
        // Quit goes out while the pipe is still open; the result is ignored because the kill below
        // covers a child that does not respond.
        send("quit");
        if (!reapWithin(pid_, kQuitWait)) {
            kill(pid_, SIGKILL);
            reapWithin(pid_, kQuitWait);
        }
        // Makes a second call skip the child, whose pid the system may reuse.
        pid_ = -1;
    }
    if (toChild_ >= 0) close(toChild_);
    if (fromChild_ >= 0) close(fromChild_);
    toChild_ = fromChild_ = -1;
}

}  // namespace kvx::swarm
