// swarm_servers: the simulated media servers of the swarm test, as a program of their own.
//
//   swarm_servers --count N --interface IF --data DIR [--seed S] [--granted SECONDS] [--hostile 0|1] [--parent PID]
//
// It moves itself into a new network namespace and says "isolated <pid>"; the test then moves
// the interface IF (its end of a veth pair) into that namespace and writes "link". The swarm
// gives IF the N server addresses, opens the servers' sockets, prints one line
// "server <i> <udn> <location> <friendly name>" per server and "ready", and then serves and
// takes commands (swarm.h) until "quit" or the end of its input. It dies with its parent.
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "swarm/swarm.h"
#include "swarm/swarm_net.h"

namespace {

using namespace std::chrono_literals;
using kvx::swarm::DottedQuad;

constexpr auto kLinkWait = 15s;
constexpr auto kLinkUpWait = 10s;

struct Arguments {
    kvx::swarm::SwarmOptions swarm;
    long parent = 0;
};

bool parseArguments(int argc, char** argv, Arguments& out)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--count")
            out.swarm.count = std::atoi(value.c_str());
        else if (name == "--interface")
            out.swarm.interface = value;
        else if (name == "--data")
            out.swarm.dataDir = value;
        else if (name == "--seed")
            out.swarm.seed = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        else if (name == "--granted")
            out.swarm.grantedSeconds = std::atoi(value.c_str());
        else if (name == "--hostile")
            out.swarm.hostile = value == "1";
        else if (name == "--parent")
            out.parent = std::atol(value.c_str());
        else
            return false;
    }
    return out.swarm.count > 0 && !out.swarm.interface.empty() && !out.swarm.dataDir.empty();
}

// Waits (bounded) for the line "link" on standard input, reading byte by byte so that nothing
// after it is taken from the commands.
bool waitForLink()
{
    const auto deadline = std::chrono::steady_clock::now() + kLinkWait;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 100) <= 0) continue;
        char c = 0;
        if (read(STDIN_FILENO, &c, 1) != 1) return false;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line == "link") return true;
        line.clear();
    }
    return false;
}

bool linkUp(const std::string& interface)
{
    return kvx::swarm::RunQuiet("ip -o link show dev " + interface + " | grep -q 'state UP'") == 0;
}

// Gives the interface every server address and brings it up; one `ip -batch` for all of them.
bool configureNetwork(const std::string& interface, int count)
{
    if (kvx::swarm::RunQuiet("ip link set lo up") != 0) return false;
    FILE* batch = popen("ip -batch - >/dev/null 2>&1", "w");
    if (!batch) return false;
    for (int i = 0; i < count; ++i)
        std::fprintf(batch, "addr add %s/16 dev %s\n", DottedQuad(kvx::swarm::ServerAddress(i)).c_str(),
                     interface.c_str());
    std::fprintf(batch, "link set %s multicast on\nlink set %s up\n", interface.c_str(), interface.c_str());
    if (pclose(batch) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + kLinkUpWait;
    while (!linkUp(interface)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Two sockets per server and the exchanges under way need more than the usual 1024.
void raiseFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv)
{
    Arguments arguments;
    if (!parseArguments(argc, argv, arguments)) {
        std::fprintf(stderr,
                     "usage: swarm_servers --count N --interface IF --data DIR [--seed S] [--granted SECONDS] "
                     "[--hostile 0|1] [--parent PID]\n");
        return 2;
    }
    // Never outlive the test, whatever way it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (arguments.parent != 0 && getppid() != arguments.parent) return 3;
    std::signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();
    if (unshare(CLONE_NEWNET) != 0) {
        std::printf("error cannot make a network namespace\n");
        return 4;
    }
    std::printf("isolated %ld\n", static_cast<long>(getpid()));
    std::fflush(stdout);
    if (!waitForLink() || !configureNetwork(arguments.swarm.interface, arguments.swarm.count)) {
        std::printf("error network setup failed\n");
        return 5;
    }
    kvx::swarm::Swarm swarm(arguments.swarm);
    std::string error;
    if (!swarm.start(error)) {
        std::printf("error %s\n", error.c_str());
        return 6;
    }
    swarm.printRoster();
    swarm.run();
    return 0;
}
