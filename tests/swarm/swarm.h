// The swarm: N simulated media servers in one process, each on an IPv4 address of its own, on
// one single-threaded poll loop. It announces them, answers searches after a random delay
// within MX (as real servers do, so that replies do not arrive in one burst), serves their HTTP
// side, sends the initial event of each subscription, and takes commands on standard input:
//
//   maxage <i> <s>   announce server i with max-age s from now on (and every s/3 seconds)
//   byebye <i>       server i sends its ssdp:byebye round and falls silent
//   silence <i>      server i stops announcing and answering searches (no byebye)
//   move <i>         server i comes back on a new description URL and announces it every 2 s
//   change           every server that is up sends a ContentDirectory event to each of its
//                    subscribers at once (SystemUpdateID 2000 + i)
//   stats            one line of counters
//   quit             ends the loop
//
// Every command is answered by one line on standard output ("ok ...", "moved <i> <location>",
// "stats ...", "error ..."), so the test side can wait for it.
#ifndef KVXCPS_TESTS_SWARM_SWARM_H
#define KVXCPS_TESTS_SWARM_SWARM_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "swarm/media_server.h"
#include "swarm/swarm_net.h"

namespace kvx::swarm {

// Server i listens on 10.201.(1 + i / 200).(1 + i % 200); the test's side is 10.201.0.1.
inline constexpr uint32_t kServerNetwork = (10u << 24) | (201u << 16);
inline constexpr int kServersPerSubnet = 200;
inline constexpr int kMaxServers = 2000;
uint32_t ServerAddress(int index);

struct SwarmOptions {
    int count = 0;
    std::string interface;  // the swarm's end of the veth pair
    std::string dataDir;
    unsigned seed = 1;
    int grantedSeconds = 0;  // subscription time granted; 0: as the captured servers
    bool hostile = false;    // the servers of hostile.h misbehave
};

class Swarm {
public:
    using Clock = std::chrono::steady_clock;

    explicit Swarm(SwarmOptions options);
    ~Swarm();

    // Reads the captures, makes the servers and opens their sockets. False with `error` set.
    bool start(std::string& error);
    // Prints "server <i> <udn> <location> <friendly name>" for each server, then "ready".
    void printRoster() const;
    // Runs until "quit" or the end of standard input.
    void run();

private:
    struct Connection;
    struct Notifier;

    void addTimer(Clock::duration delay, std::function<void()> action);
    void runDueTimers();
    int pollTimeoutMs() const;

    Clock::duration randomPointIn(Clock::duration interval);
    void scheduleAnnouncements(int index, Clock::duration first);
    void announce(int index);
    void sendUpdates(int index);
    void sendDatagram(int index, const std::string& text, const sockaddr_in& to);
    void onSearchDatagram();
    void onCommand(const std::string& line);
    void readCommands();

    void acceptOn(int index);
    void serviceConnection(Connection& connection, short events);
    void startNotify(int index, OutgoingNotify notify, bool change);
    void serviceNotifier(Notifier& notifier, short events);
    void finishNotifier(Notifier& notifier, bool ok, int status, const std::string& failure);
    void reapClosed();
    void printStats();

    SwarmOptions options_;
    std::vector<ServerKind> kinds_;
    std::vector<std::unique_ptr<MediaServer>> servers_;
    std::vector<UniqueFd> senders_;
    std::vector<UniqueFd> listeners_;
    std::vector<Clock::duration> announceInterval_;
    std::vector<unsigned> announceGeneration_;
    UniqueFd ssdpListener_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::list<std::unique_ptr<Notifier>> notifiers_;
    std::multimap<Clock::time_point, std::function<void()>> timers_;
    std::mt19937 random_;
    std::string commandBuffer_;
    bool stopping_ = false;

    struct EventCounts {
        long delivered = 0;  // answered 2xx
        long refused = 0;    // answered with another status
        long failed = 0;     // no answer: refused connection, reset, timeout
        std::map<int, long> statuses;
        std::map<std::string, long> failures;  // by reason
    };
    struct Stats {
        long searchesHeard = 0;
        long searchReplies = 0;
        long notifyDatagrams = 0;
        long datagramDrops = 0;
        long httpRequests = 0;
        long updateDatagrams = 0;
        EventCounts initialEvents;  // the event after each SUBSCRIBE
        EventCounts changeEvents;   // the events of "change"
    } stats_;
};

}  // namespace kvx::swarm

#endif  // KVXCPS_TESTS_SWARM_SWARM_H
