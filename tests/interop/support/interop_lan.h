// The C++ side of lan.sh: brings the LAN of namespaces up and down, reads what it reports,
// restarts or stops servers, moves the calling thread into the client namespace, and changes
// the client's network (addresses, a packet filter) for the checks.
#ifndef KVXCPS_TESTS_INTEROP_SUPPORT_INTEROP_LAN_H
#define KVXCPS_TESTS_INTEROP_SUPPORT_INTEROP_LAN_H

#include <array>
#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "interop/support/process.h"

namespace kvx::interop {

inline constexpr std::array<const char*, 3> kServers = {"minidlna", "gerbera", "rygel"};

// Why a program of the suite cannot run here, "" when it can: it needs root, and the programs the
// LAN needs plus `extraPrograms` (those that program itself runs). A reason is also printed.
std::string SuiteSkipReason(std::initializer_list<const char*> extraPrograms = {});

struct ServerInfo {
    std::string name;
    std::string address;       // dotted, in 10.77.0.0/24
    std::string udn;           // "uuid:..." as the server is configured (rygel: as it stored it)
    std::string description;   // its description URL
    std::string friendlyName;  // as configured
};

class Lan {
public:
    Lan() = default;
    Lan(const Lan&) = delete;
    Lan& operator=(const Lan&) = delete;
    ~Lan() { down(); }

    // Makes a fresh state folder and runs `lan.sh up` with this process as the owner (a watchdog
    // takes the LAN down should the process die without its teardown).
    bool up(std::string& error);
    // Runs `lan.sh down` and removes the state folder; does nothing when not up.
    void down();
    bool isUp() const { return !state_.empty(); }
    // The state folder lan.sh keeps the LAN's files in (each server's media, configuration, logs).
    const std::string& stateFolder() const { return state_; }

    const ServerInfo& server(const std::string& name) const { return servers_.at(name); }
    const std::string& clientNetns() const { return clientNetns_; }
    const std::string& clientAddress() const { return clientAddress_; }

    // setns() of the calling thread into the client namespace: threads it starts afterwards,
    // and processes it spawns, live there too.
    bool enterClient(std::string& error) const;

    // (Re)starts a server unless it runs, and waits (bounded, in lan.sh) for its description.
    CommandResult startServer(const std::string& name) const;
    // Sends TERM or KILL to a server by its pid and waits (bounded) until it has gone.
    CommandResult stopServer(const std::string& name, const std::string& signal) const;

    // `ip -n <client> ...` and `ip netns exec <client> nft ...` with a short limit.
    CommandResult clientIp(const std::vector<std::string>& arguments) const;
    CommandResult clientNft(const std::vector<std::string>& arguments) const;

    // The state folder's log files of one server, for failure messages.
    std::string serverLogs(const std::string& name) const;

private:
    CommandResult script(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) const;
    bool readStatus(std::string& error);

    std::string state_;
    std::string clientNetns_;
    std::string clientAddress_;
    std::map<std::string, ServerInfo> servers_;
};

}  // namespace kvx::interop

#endif  // KVXCPS_TESTS_INTEROP_SUPPORT_INTEROP_LAN_H
