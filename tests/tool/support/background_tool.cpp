/*
 * Runs the tool as a child process beside the test, so that the test can interrupt it and see how
 * it ends. The constructor forks and sends the child's standard error to a file that err() reads
 * back. waitUntilItTakesCtrlC() should succeed before interrupt() is called, since an earlier
 * SIGINT could kill the child before it is ready. ended_ records that interrupt() has reaped the
 * child, which tells the destructor to leave the process id alone.
 */
#include "tool/support/background_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace kvx::test {

BackgroundTool::BackgroundTool(const std::filesystem::path& directory, const std::vector<std::string>& arguments)
    : err_(directory / "stderr")
{
    pid_ = fork();
    // The parent returns here, also when fork failed with -1; everything below runs in the child.
    if (pid_ != 0) return;
    const int errFd = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int nullFd = open("/dev/null", O_WRONLY);
    dup2(errFd, STDERR_FILENO);
    dup2(nullFd, STDOUT_FILENO);
    setenv("KVXCPS_REGISTRY", (directory / "registry").c_str(), 1);
    unsetenv("KVXCPS_LOG");
    std::vector<char*> argv = {const_cast<char*>(KVX_TOOL_PATH)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(KVX_TOOL_PATH, argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stream buffers that the
    // child copied from the test process.
    _exit(127);
}

BackgroundTool::~BackgroundTool()
{
    // A pid of -1 passed to kill would signal every process the test may signal.
    if (pid_ <= 0 || ended_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::string BackgroundTool::err() const
{
    std::ifstream in(err_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool BackgroundTool::isTheTool() const
{
    std::error_code error;
    const auto running = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error);
    // Until execv succeeds, the link still names the test's own program.
    return !error && running == std::filesystem::canonical(KVX_TOOL_PATH, error);
}

bool BackgroundTool::waitUntilItTakesCtrlC() const
{
    for (int i = 0; i < 200; ++i) {
        // The forked child may block every signal for a moment before it runs the tool (a
        // sanitizer's fork does), so only the mask read once it runs the tool counts.
        if (isTheTool()) {
            std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("SigBlk:", 0) != 0) continue;
                // The mask is hexadecimal with signal n at bit n-1: SIGINT is 2, so a mask of
                // 0000000000000002 returns true.
                if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<int> BackgroundTool::interrupt(std::chrono::steady_clock::duration& took)
{
    const auto sent = std::chrono::steady_clock::now();
    kill(pid_, SIGINT);
    int status = 0;
    // Polls for about 10 s (100 times 100 ms); a child still running then, or one ended by a
    // signal, gives nullopt.
    for (int i = 0; i < 100 && !ended_; ++i) {
        ended_ = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    took = std::chrono::steady_clock::now() - sent;
    if (!ended_ || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace kvx::test
