// The test's handle on the swarm program: starts it with pipes on its standard input and
// output, reads its lines with a bounded wait, sends commands, and ends it by its pid in every
// path (the destructor too, so a failed assertion cannot leave it running).
#ifndef KVXCPS_TESTS_SWARM_SWARM_PROCESS_H
#define KVXCPS_TESTS_SWARM_SWARM_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kvx::swarm {

class SwarmProcess {
public:
    SwarmProcess() = default;
    SwarmProcess(const SwarmProcess&) = delete;
    SwarmProcess& operator=(const SwarmProcess&) = delete;
    ~SwarmProcess() { stop(); }

    // Starts `program` with `arguments`; false with `error` set.
    bool start(const std::string& program, const std::vector<std::string>& arguments, std::string& error);
    pid_t pid() const { return pid_; }

    // The next line the program prints, without its newline; nullopt after `timeout` or at
    // its end.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    bool send(const std::string& line);
    // Sends `line` and returns the program's answer (its next line).
    std::optional<std::string> command(const std::string& line, std::chrono::milliseconds timeout);

    // Asks the program to quit, waits a little, then kills it by its pid; reaps it. Idempotent.
    void stop();

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string pending_;
};

}  // namespace kvx::swarm

#endif  // KVXCPS_TESTS_SWARM_SWARM_PROCESS_H
