// One simulated media server: what it announces over SSDP, how it answers searches, and what
// its HTTP side serves (device description, service descriptions, Browse, SUBSCRIBE). Its
// texts are captures of real servers (minidlna and rygel) with the UDN, the friendly name and
// the location rewritten per server. No sockets here: the swarm moves the bytes.
#ifndef KVXCPS_TESTS_SWARM_MEDIA_SERVER_H
#define KVXCPS_TESTS_SWARM_MEDIA_SERVER_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swarm/hostile.h"
#include "swarm/http_peer.h"

namespace kvx::swarm {

// The captured texts of one kind of server, read once from the data folder.
struct ServerKind {
    std::string name;
    uint16_t port = 0;
    std::string descriptionPath;  // {udn} stands for the server's UDN
    std::string description;      // as captured
    std::string originalUdn;      // the UDN and friendly name in the capture, rewritten per server
    std::string originalName;
    std::string udnPrefix;  // the server's UDN is this prefix and 12 hex digits of its index
    std::string serverHeader;
    std::string deviceType;
    std::vector<std::string> serviceTypes;  // announced NTs besides the device's own
    std::map<std::string, std::string> files;
    std::string controlPath;  // ContentDirectory control
    std::string browseReply;
    std::string browseTitle;                         // a title in the captured Browse result, made per server
    std::map<std::string, std::string> eventBodies;  // eventSubURL path -> initial NOTIFY body ("" none)
    std::string grantedTimeout;
    bool upperCaseSsdp = true;  // minidlna writes "LOCATION:", rygel "Location: "
};

// Reads the two kinds from `dataDir`; false (and `error` set) when a file is missing.
bool LoadServerKinds(const std::string& dataDir, std::vector<ServerKind>& kinds, std::string& error);

// An event message to send to a subscriber's callback.
struct OutgoingNotify {
    uint32_t host = 0;  // host order
    uint16_t port = 0;
    std::string request;
};

struct HttpOutcome {
    std::string reply;
    std::optional<OutgoingNotify> notify;
};

class MediaServer {
public:
    enum class State { Alive, Silent, Gone };

    MediaServer(const ServerKind& kind, int index, uint32_t address, Hostility hostility = Hostility::None);

    int index() const { return index_; }
    Hostility hostility() const { return hostility_; }
    uint32_t address() const { return address_; }
    const std::string& udn() const { return udn_; }
    const std::string& location() const { return location_; }
    State state() const { return state_; }
    int maxAge() const { return maxAge_; }
    // The same number in the captured event body of every subscription, so a test can tell
    // which server an event came from.
    uint32_t systemUpdateId() const { return 1000u + static_cast<uint32_t>(index_); }
    // The number after the server's content changed.
    uint32_t changedSystemUpdateId() const { return 2000u + static_cast<uint32_t>(index_); }
    const std::string& friendlyName() const { return friendlyName_; }

    void setMaxAge(int seconds) { maxAge_ = seconds; }
    // Subscriptions are granted this many seconds instead of the captured server's time.
    void setGrantedSeconds(int seconds) { grantedSeconds_ = seconds; }
    // The server comes back on a new description URL (a restart on another path).
    void move();
    void silence() { state_ = State::Silent; }
    void leave() { state_ = State::Gone; }

    // The ssdp:alive (or ssdp:byebye) datagrams of one announcement round.
    std::vector<std::string> aliveNotifies() const;
    std::vector<std::string> byebyeNotifies() const;
    // What an Updates server sends every kUpdateInterval: ssdp:update and NTS-less NOTIFYs.
    std::vector<std::string> updateNotifies() const;
    // The reply to an M-SEARCH for `st`, when this server answers it.
    std::optional<std::string> searchReply(std::string_view st) const;

    HttpOutcome handle(const HttpRequest& request);
    // The server's content changed: the events to send to every ContentDirectory subscriber.
    std::vector<OutgoingNotify> contentChanged();

    struct Counters {
        int descriptions = 0;
        int scpds = 0;
        int browses = 0;
        int subscribes = 0;
        int renewals = 0;
        int refused = 0;  // 4xx/5xx answers
    };
    const Counters& counters() const { return counters_; }

private:
    struct Subscription {
        std::string path;  // the eventSubURL
        uint32_t host = 0;
        uint16_t port = 0;
        std::string callbackPath;
        uint32_t sequence = 0;
    };

    std::optional<OutgoingNotify> eventFor(const std::string& sid, Subscription& subscription, uint32_t updateId) const;
    std::string notifyText(std::string_view nt, bool alive) const;
    std::string usnFor(std::string_view nt) const;
    HttpOutcome subscribe(const HttpRequest& request);
    std::string reply(int status, std::string_view reason, std::vector<std::string> headers = {},
                      std::string_view body = {}, std::string_view contentType = {});

    const ServerKind& kind_;
    int index_;
    Hostility hostility_;
    uint32_t address_;
    std::string udn_;
    std::string friendlyName_;
    std::string description_;
    std::string descriptionPath_;
    std::string movedPath_;
    std::string location_;
    State state_ = State::Alive;
    int maxAge_ = 1800;
    int sidCounter_ = 0;
    int grantedSeconds_ = 0;                             // 0: as the captured server
    std::map<std::string, Subscription> subscriptions_;  // by SID
    Counters counters_;
};

}  // namespace kvx::swarm

#endif  // KVXCPS_TESTS_SWARM_MEDIA_SERVER_H
