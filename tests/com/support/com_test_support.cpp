/*
 * Gives tests scratch state that undoes itself and child processes that cannot hang them. The
 * directory and environment classes make their change in the constructor and revert it in the
 * destructor, so their scope sets how long it lasts. Child processes are forked, then collected by
 * one shared wait loop that kills them at a deadline and reports -1 for anything but a normal
 * exit. The file functions and the registry dump turn results into plain values that a test can
 * compare.
 */
#include "com/support/com_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kvx::test {

namespace {

// waitpid has no time limit of its own, so the wait loop asks without blocking and sleeps this
// long in between.
constexpr std::chrono::milliseconds kWaitStep{5};

// Waits for `pid` until `deadline`; kills it by its pid when the time is up.
int waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        // There is no such child to wait for, so waiting longer would not help.
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(kWaitStep);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TempDir::TempDir()
{
    char pattern[] = "/tmp/kvxcps-com-XXXXXX";
    // mkdtemp writes the final name into the array, which is why it is not a string constant. On
    // failure path_ stays empty and the destructor leaves everything alone.
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempDir::~TempDir()
{
    if (path_.empty()) return;
    std::error_code ec;
    // Directories that a test made read-only must become writable again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows symbolic links, so the second test keeps the change of permissions
        // from reaching a directory outside this one.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name)
{
    // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (saved_)
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The flush comes before the check, so that an error in writing out buffered text counts as
    // well.
    return static_cast<bool>(out.flush());
}

std::vector<std::string> listDirectory(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

int startChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    // _exit ends the child here: it neither returns into the test runner nor flushes the output
    // buffers it inherited from the parent.
    if (pid == 0) ::_exit(body());
    return pid;
}

int waitForChild(int pid, std::chrono::milliseconds limit)
{
    // Catches a failed fork. Passed on, -1 would make waitpid wait for any child and kill signal
    // every process it may.
    if (pid <= 0) return -1;
    return waitUntil(pid, std::chrono::steady_clock::now() + limit);
}

int runInChild(const std::function<int()>& body, std::chrono::milliseconds limit)
{
    return waitForChild(startChild(body), limit);
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    CommandResult result;
    if (argv.empty()) return result;
    int pipeFds[2];
    // With close-on-exec the command keeps only its standard output, the copy made by dup2, which
    // does not inherit the flag. Reading can then end when the command closes it.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    // One deadline covers both reading and waiting, so the two together cannot take twice the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return result;
    }
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    char buffer[4096];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{pipeFds[0], POLLIN, 0};
        // Gives 0 when the time is up, so a command that stays silent cannot block the read.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    result.status = waitUntil(pid, deadline);
    return result;
}

std::vector<std::string> dumpRegistry(const kvxcps::detail::RegistryDocument& doc)
{
    std::vector<std::string> lines;
    // The map is ordered by its folded names, but the lines show the stored spelling.
    for (const auto& [folded, key] : doc.keys()) {
        lines.push_back(key.path);
        if (key.defaultValue) lines.push_back(key.path + " @ " + *key.defaultValue);
        for (const auto& [foldedName, value] : key.values)
            lines.push_back(key.path + " [" + value.name + "] " + value.data);
    }
    return lines;
}

}  // namespace kvx::test
