// Helpers for the COM-subset tests: scratch directories, environment overrides, child
// processes with a time limit, and a flat dump of a registry for exact comparisons.
#ifndef KVXCPS_TESTS_COM_SUPPORT_COM_TEST_SUPPORT_H
#define KVXCPS_TESTS_COM_SUPPORT_COM_TEST_SUPPORT_H

#include <kvxcps/host.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvx::test {

// A fresh directory under /tmp, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it at destruction.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

std::optional<std::string> readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& text);
// Names in a directory, without "." and "..".
std::vector<std::string> listDirectory(const std::string& path);

inline constexpr std::chrono::seconds kChildTimeLimit{60};

// Forks a child that runs `body` and exits with its result; -1 when fork fails.
int startChild(const std::function<int()>& body);
// The child's exit status (0..255), or -1 when it crashed or did not end within `limit` (it is
// then killed by its pid).
int waitForChild(int pid, std::chrono::milliseconds limit = kChildTimeLimit);
// startChild, then waitForChild.
int runInChild(const std::function<int()>& body, std::chrono::milliseconds limit = kChildTimeLimit);

struct CommandResult {
    int status = -1;  // exit status, -1 when it did not exit normally in time
    std::string output;
};
// Runs `argv` (looked up on PATH, no shell) and collects its standard output.
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit = kChildTimeLimit);

// Every key of `doc`, one line each, in key order: "path", then "path @ value" for a default
// value and "path [name] value" for named values.
std::vector<std::string> dumpRegistry(const kvxcps::detail::RegistryDocument& doc);

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COM_SUPPORT_COM_TEST_SUPPORT_H
