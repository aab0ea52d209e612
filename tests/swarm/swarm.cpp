/*
 * One thread drives all servers from the poll loop in run(): each turn it rebuilds the descriptor
 * list, passes ready sockets to their handlers, runs the due timers and then frees what has
 * finished. start() must succeed first; it fills parallel vectors (servers, senders, listeners,
 * announcement intervals and generations) that share the server index. Handlers only mark a
 * connection or notifier closed, and reapClosed() erases it at the end of the turn, so raw
 * pointers held during dispatch stay valid. Delayed work such as announcements, search replies and
 * initial events goes through timers_, whose actions capture indexes and values rather than
 * pointers to connections.
 */
#include "swarm/swarm.h"

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "swarm/http_peer.h"

namespace kvx::swarm {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectionLimit = 30s;  // an HTTP exchange or NOTIFY that takes longer is dropped
// Takes the place of the max-age / 3 interval after a move and stays until a later maxage command
// sets a new one.
constexpr auto kMovedAnnounceInterval = 2s;
constexpr int kMaxSearchDelaySeconds = 5;  // MX is capped here, as the UPnP architecture asks
constexpr std::size_t kReadChunk = 16 * 1024;

// Gives the value of the first line whose name matches, with surrounding spaces removed: "MX: 3"
// gives "3". The result is a view into `text`, so the caller's buffer must outlive it. A missing
// header and an empty one both give an empty view.
std::string_view lineValue(std::string_view text, std::string_view name)
{
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find("\r\n", at);
        // A last line without CRLF is still examined; `at` then becomes size + 2, which ends the
        // loop.
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && IEquals(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
            return value;
        }
        at = end + 2;
    }
    return {};
}

// The flush matters because stdout is fully buffered on a pipe, and the test side would wait for
// an answer still sitting in the buffer.
void say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

uint32_t ServerAddress(int index)
{
    const auto subnet = static_cast<uint32_t>(1 + index / kServersPerSubnet);
    const auto host = static_cast<uint32_t>(1 + index % kServersPerSubnet);
    return kServerNetwork | (subnet << 8) | host;
}

// One accepted HTTP exchange, for a single request: `in` grows until it parses, then `out` is sent
// and the connection ends.
struct Swarm::Connection {
    UniqueFd fd;
    int server = 0;
    std::string in;
    std::string out;
    std::size_t written = 0;
    // Switches the connection from reading to writing; it also selects the poll mask in run().
    bool replying = false;
    bool closed = false;
    Clock::time_point deadline;
};

// One event delivery to a subscriber, going through three phases: connecting, sending `out`, and
// collecting `in` until a status can be read from it.
struct Swarm::Notifier {
    UniqueFd fd;
    int server = 0;
    bool change = false;  // a change event rather than the initial one
    std::string out;
    std::size_t written = 0;
    bool connected = false;
    std::string in;
    bool closed = false;
    Clock::time_point deadline;
};

// The seed is read from options_, not from the parameter, which has been moved from by then. This
// depends on options_ being declared before random_.
Swarm::Swarm(SwarmOptions options) : options_(std::move(options)), random_(options_.seed) {}

// Defined here because destroying the lists of unique_ptr needs the complete Connection and
// Notifier types, which the header only declares.
Swarm::~Swarm() = default;

// Servers are appended in index order, so position i in every per-server vector belongs to server
// i. On failure the entries made so far stay in place.
bool Swarm::start(std::string& error)
{
    if (options_.count < 1 || options_.count > kMaxServers) {
        error = "server count out of range";
        return false;
    }
    if (!LoadServerKinds(options_.dataDir, kinds_, error)) return false;
    const unsigned ifindex = if_nametoindex(options_.interface.c_str());
    ssdpListener_ = OpenSsdpListener(ifindex);
    // if_nametoindex returns 0 for an unknown interface, so one message covers a wrong name and a
    // listener that could not be opened.
    if (ifindex == 0 || !ssdpListener_.valid()) {
        error = "cannot listen for searches on " + options_.interface;
        return false;
    }
    for (int i = 0; i < options_.count; ++i) {
        const uint32_t address = ServerAddress(i);
        const ServerKind& kind = kinds_[static_cast<std::size_t>(i) % kinds_.size()];
        const Hostility hostility = options_.hostile ? HostilityOf(i) : Hostility::None;
        // The server keeps a reference to its kind, so kinds_ must not grow or be reassigned after
        // this point.
        servers_.push_back(std::make_unique<MediaServer>(kind, i, address, hostility));
        servers_.back()->setGrantedSeconds(options_.grantedSeconds);
        senders_.push_back(OpenSsdpSender(address));
        listeners_.push_back(OpenTcpListener(address, kind.port));
        if (!senders_.back().valid() || !listeners_.back().valid()) {
            error = "cannot open the sockets of " + DottedQuad(address);
            return false;
        }
        // Three rounds fit in one max-age, so a lost round does not make the server expire: 1800 s
        // gives a round every 600 s.
        announceInterval_.push_back(std::chrono::seconds(servers_.back()->maxAge() / 3));
        // Both the interval and the generation slot must exist before scheduleAnnouncements is
        // called, because it increments the generation by index.
        announceGeneration_.push_back(0);
        // The servers have been running for a while: each is somewhere in its announcement
        // cycle, so a control point that starts now finds most of them by searching.
        scheduleAnnouncements(i, randomPointIn(announceInterval_.back()));
        if (hostility == Hostility::Updates) addTimer(randomPointIn(kUpdateInterval), [this, i] { sendUpdates(i); });
    }
    return true;
}

void Swarm::printRoster() const
{
    for (const auto& server : servers_)
        say("server " + std::to_string(server->index()) + " " + server->udn() + " " + server->location() + " " +
            server->friendlyName());
    say("ready");
}

// Timers cannot be cancelled, so an action must check on its own whether it still applies when it
// runs. Several may share one due time, since timers_ is a multimap.
void Swarm::addTimer(Clock::duration delay, std::function<void()> action)
{
    timers_.emplace(Clock::now() + delay, std::move(action));
}

void Swarm::runDueTimers()
{
    // Collect first, then call: an action may add timers.
    const auto now = Clock::now();
    // A timer added with zero delay by one of these actions waits for the next turn, so a chain of
    // such timers cannot hold up the sockets.
    std::vector<std::function<void()>> due;
    while (!timers_.empty() && timers_.begin()->first <= now) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
    }
    for (auto& action : due) action();
}

// Capped at one second so that reapClosed() gets to check deadlines even when nothing happens. An
// overdue timer gives 0.
int Swarm::pollTimeoutMs() const
{
    constexpr int kIdlePollMs = 1000;
    if (timers_.empty()) return kIdlePollMs;
    // Rounded up: with 0.4 ms left, rounding down would give 0 and make the loop spin until the
    // timer is due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, kIdlePollMs));
}

// A whole number of milliseconds from 0 up to, but not including, the interval: 600 s gives 0 to
// 599999 ms. An interval under 1 ms gives 0, which avoids a modulo by zero.
Swarm::Clock::duration Swarm::randomPointIn(Clock::duration interval)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
    return std::chrono::milliseconds(ms > 0 ? random_() % static_cast<unsigned long>(ms) : 0);
}

// Starts a new announcement chain and makes the pending one void. If a timer of generation 4 is
// waiting and this call makes it 5, the old timer finds 4 != 5 and does nothing. Without the check
// both chains would go on, and the server would announce at two rhythms.
void Swarm::scheduleAnnouncements(int index, Clock::duration first)
{
    const unsigned generation = ++announceGeneration_[static_cast<std::size_t>(index)];
    addTimer(first, [this, index, generation] {
        if (generation != announceGeneration_[static_cast<std::size_t>(index)]) return;  // replaced
        announce(index);
    });
}

void Swarm::announce(int index)
{
    const MediaServer& server = *servers_[static_cast<std::size_t>(index)];
    // Returning before the reschedule ends the chain, so a silent or departed server has no
    // announcement timer left.
    if (server.state() != MediaServer::State::Alive) return;
    const sockaddr_in group = SocketAddress(*ParseDottedQuad(kSsdpGroup), kSsdpPort);
    for (const std::string& text : server.aliveNotifies()) {
        sendDatagram(index, text, group);
        ++stats_.notifyDatagrams;
    }
    const Clock::duration interval = announceInterval_[static_cast<std::size_t>(index)];
    if (interval <= Clock::duration::zero()) return;
    // Real servers spread their rounds a little so that a room full of them does not pulse.
    const auto jitter = std::chrono::milliseconds(random_() % 200);
    // Jitter is subtracted, so a round comes early rather than after the announced lifetime has
    // run down further. The shortest interval the maxage command can set is 333 ms, which leaves
    // at least 134 ms.
    scheduleAnnouncements(index, interval - jitter);
}

// Only a departed server ends this chain; a silent one keeps its timer but sends nothing.
void Swarm::sendUpdates(int index)
{
    const MediaServer& server = *servers_[static_cast<std::size_t>(index)];
    if (server.state() == MediaServer::State::Gone) return;
    if (server.state() == MediaServer::State::Alive) {
        const sockaddr_in group = SocketAddress(*ParseDottedQuad(kSsdpGroup), kSsdpPort);
        for (const std::string& text : server.updateNotifies()) {
            sendDatagram(index, text, group);
            ++stats_.updateDatagrams;
        }
    }
    addTimer(kUpdateInterval, [this, index] { sendUpdates(index); });
}

// A failed send is counted and not retried, as UDP may lose datagrams anyway. Callers count the
// attempt separately, so their totals include the drops.
void Swarm::sendDatagram(int index, const std::string& text, const sockaddr_in& to)
{
    const int fd = senders_[static_cast<std::size_t>(index)].get();
    if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        ++stats_.datagramDrops;
}

void Swarm::onSearchDatagram()
{
    // Bounds the work of one turn so that a flood of searches cannot starve the other sockets;
    // poll reports the remaining datagrams again on the next turn.
    constexpr int kMaxDatagramsPerTurn = 64;
    for (int n = 0; n < kMaxDatagramsPerTurn; ++n) {
        char buffer[8192];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got =
            recvfrom(ssdpListener_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got <= 0) return;
        const std::string_view text(buffer, static_cast<std::size_t>(got));
        // Other traffic of the multicast group, such as NOTIFY, arrives on this socket too and is
        // skipped without being counted.
        if (!text.starts_with("M-SEARCH * HTTP/1.1\r\n")) continue;
        if (lineValue(text, "MAN").find("ssdp:discover") == std::string_view::npos) continue;
        ++stats_.searchesHeard;
        const std::string st(lineValue(text, "ST"));
        // A missing or non-numeric MX reads as 0 and becomes 1, while 120 becomes 5. The result is
        // never 0, which the modulo below relies on.
        const int mx = std::clamp(std::atoi(std::string(lineValue(text, "MX")).c_str()), 1, kMaxSearchDelaySeconds);
        for (std::size_t i = 0; i < servers_.size(); ++i) {
            std::optional<std::string> reply = servers_[i]->searchReply(st);
            if (!reply) continue;
            // Each server draws its own delay: MX 3 spreads the replies over 0 to 2999 ms.
            const auto delay = std::chrono::milliseconds(random_() % static_cast<unsigned>(mx * 1000));
            // The sender's address and the reply are captured by value, since both locals are gone
            // when the timer fires. The text is the one built when the search arrived.
            addTimer(delay, [this, i, from, text = std::move(*reply)] {
                // A server that left in the meantime no longer answers.
                if (servers_[i]->state() != MediaServer::State::Alive) return;
                sendDatagram(static_cast<int>(i), text, from);
                ++stats_.searchReplies;
            });
        }
    }
}

// Takes up to 32 waiting connections and leaves the rest to the next turn. New ones are not in the
// current poll set, so they are first read on the following turn.
void Swarm::acceptOn(int index)
{
    constexpr int kMaxAcceptsPerTurn = 32;
    for (int n = 0; n < kMaxAcceptsPerTurn; ++n) {
        UniqueFd fd(
            accept4(listeners_[static_cast<std::size_t>(index)].get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) return;
        auto connection = std::make_unique<Connection>();
        connection->fd = std::move(fd);
        connection->server = index;
        connection->deadline = Clock::now() + kConnectionLimit;
        connections_.push_back(std::move(connection));
    }
}

// Reads until a whole request has arrived, then writes the reply, possibly over several turns.
// Both phases can run in one call, which spares a short reply another trip through poll.
void Swarm::serviceConnection(Connection& connection, short events)
{
    if (!connection.replying && (events & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[kReadChunk];
        const ssize_t got = read(connection.fd.get(), buffer, sizeof buffer);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // The peer closed or the read failed before the request was complete, so there is nothing
        // to answer.
        if (got <= 0) {
            connection.closed = true;
            return;
        }
        connection.in.append(buffer, static_cast<std::size_t>(got));
        HttpRequest request;
        const ParseState state = ParseRequest(connection.in, request);
        // `in` keeps all bytes, and parsing starts again from its beginning when the next chunk
        // arrives.
        if (state == ParseState::Incomplete) return;
        ++stats_.httpRequests;
        MediaServer& server = *servers_[static_cast<std::size_t>(connection.server)];
        // Answered here without asking the server, so this 400 shows up in httpRequests but not in
        // the server's own counters.
        if (state == ParseState::Malformed) {
            connection.out = BuildReply(400, "Bad Request", {}, {});
        } else {
            HttpOutcome outcome = server.handle(request);
            connection.out = std::move(outcome.reply);
            if (outcome.notify) {
                // The initial event follows the SUBSCRIBE reply, as real servers send it.
                const auto delay = std::chrono::milliseconds(50 + random_() % 200);
                // Captures the server index, not the connection, which will usually have been
                // freed when the timer fires 50 to 249 ms later.
                addTimer(delay, [this, index = connection.server, notify = std::move(*outcome.notify)]() mutable {
                    startNotify(index, std::move(notify), false);
                });
            }
        }
        connection.replying = true;
    }
    // POLLIN is accepted as well because on the turn that completed the request `events` still
    // holds the read event, and sending is tried at once.
    if (connection.replying && (events & (POLLOUT | POLLIN | POLLERR | POLLHUP))) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; otherwise SIGPIPE would end the
        // whole swarm.
        const ssize_t sent = send(connection.fd.get(), connection.out.data() + connection.written,
                                  connection.out.size() - connection.written, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (sent < 0) {
            connection.closed = true;
            return;
        }
        connection.written += static_cast<std::size_t>(sent);
        if (connection.written == connection.out.size()) {
            shutdown(connection.fd.get(), SHUT_WR);
            connection.closed = true;
        }
    }
}

// Connects from the server's own address, so the subscriber sees the event come from the server it
// subscribed to. The outcome of the connect is picked up in serviceNotifier.
void Swarm::startNotify(int index, OutgoingNotify notify, bool change)
{
    auto notifier = std::make_unique<Notifier>();
    notifier->change = change;
    notifier->fd = StartTcpConnect(servers_[static_cast<std::size_t>(index)]->address(), notify.host, notify.port);
    notifier->server = index;
    notifier->out = std::move(notify.request);
    notifier->deadline = Clock::now() + kConnectionLimit;
    // A notifier that could not even start is counted as failed but never enters the list, so poll
    // is not given an invalid descriptor.
    if (!notifier->fd.valid()) {
        finishNotifier(*notifier, false, 0, "connect");
        return;
    }
    notifiers_.push_back(std::move(notifier));
}

// Books the outcome of a delivery and marks it closed; it must run once per notifier or the counts
// double. `status` matters only when `ok` is true and `failure` only when it is false. A 404
// counts as refused, not as failed, because the subscriber did answer.
void Swarm::finishNotifier(Notifier& notifier, bool ok, int status, const std::string& failure)
{
    notifier.closed = true;
    EventCounts& counts = notifier.change ? stats_.changeEvents : stats_.initialEvents;
    if (!ok) {
        ++counts.failed;
        ++counts.failures[failure];
        return;
    }
    ++counts.statuses[status];
    if (status >= 200 && status < 300)
        ++counts.delivered;
    else
        ++counts.refused;
}

void Swarm::serviceNotifier(Notifier& notifier, short events)
{
    if (!notifier.connected) {
        if (!(events & (POLLOUT | POLLERR | POLLHUP))) return;
        int error = 0;
        socklen_t length = sizeof error;
        // A non-blocking connect becomes writable or reports an error when it is over; SO_ERROR
        // tells which. On Linux a refused connection is counted as connect_error_111.
        getsockopt(notifier.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            finishNotifier(notifier, false, 0, "connect_error_" + std::to_string(error));
            return;
        }
        notifier.connected = true;
    }
    if (notifier.written < notifier.out.size()) {
        const ssize_t sent = send(notifier.fd.get(), notifier.out.data() + notifier.written,
                                  notifier.out.size() - notifier.written, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (sent < 0) {
            finishNotifier(notifier, false, 0, "send_" + std::to_string(errno));
            return;
        }
        notifier.written += static_cast<std::size_t>(sent);
        // The reply is left to a later turn, when run() polls for POLLIN once everything is
        // written.
        return;
    }
    if (!(events & (POLLIN | POLLERR | POLLHUP))) return;
    char buffer[kReadChunk];
    const ssize_t got = read(notifier.fd.get(), buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got > 0) notifier.in.append(buffer, static_cast<std::size_t>(got));
    // The status is looked for before the end of the stream is judged, so a subscriber that
    // answers and closes at once, or resets after answering, still counts as having answered.
    if (const auto status = ReplyStatus(notifier.in)) {
        finishNotifier(notifier, true, *status, {});
    } else if (got <= 0) {
        finishNotifier(notifier, false, 0, got < 0 ? "read_" + std::to_string(errno) : std::string("closed"));
    }
}

// The one place where list entries are erased, which also closes their sockets. It must not run
// during dispatch, because run() holds raw pointers to these objects.
void Swarm::reapClosed()
{
    const auto now = Clock::now();
    connections_.remove_if([now](const auto& c) { return c->closed || c->deadline < now; });
    // Expired notifiers are booked as timeouts before removal, while expired connections go
    // uncounted. The closed check keeps a finished notifier from being booked twice.
    for (auto& notifier : notifiers_)
        if (!notifier->closed && notifier->deadline < now) finishNotifier(*notifier, false, 0, "timeout");
    notifiers_.remove_if([](const auto& n) { return n->closed; });
}

void Swarm::printStats()
{
    MediaServer::Counters total;
    MediaServer::Counters many;  // of the servers with many services, apart
    for (const auto& server : servers_) {
        const auto& c = server->counters();
        // Added before the split, so `refused` covers all servers; browses and renewals of the
        // ManyServices servers are not reported.
        total.refused += c.refused;
        if (server->hostility() == Hostility::ManyServices) {
            many.descriptions += c.descriptions;
            many.scpds += c.scpds;
            many.subscribes += c.subscribes;
            continue;
        }
        total.descriptions += c.descriptions;
        total.scpds += c.scpds;
        total.browses += c.browses;
        total.subscribes += c.subscribes;
        total.renewals += c.renewals;
    }
    std::ostringstream line;
    line << "stats searches=" << stats_.searchesHeard << " search_replies=" << stats_.searchReplies
         << " notify_datagrams=" << stats_.notifyDatagrams << " datagram_drops=" << stats_.datagramDrops
         << " http_requests=" << stats_.httpRequests << " descriptions=" << total.descriptions
         << " scpds=" << total.scpds << " browses=" << total.browses << " subscribes=" << total.subscribes
         << " renewals=" << total.renewals << " refused=" << total.refused
         << " update_datagrams=" << stats_.updateDatagrams << " many_descriptions=" << many.descriptions
         << " many_scpds=" << many.scpds << " many_subscribes=" << many.subscribes
         << " open_connections=" << connections_.size() << " open_notifies=" << notifiers_.size();
    // Prefixes each key with its group, as in events_status_200=5 or changes_failed_timeout=1. The
    // failure reasons contain no spaces, so the line can be split at blanks.
    for (const auto& [name, counts] : {std::pair{"events", &stats_.initialEvents}, {"changes", &stats_.changeEvents}}) {
        line << " " << name << "_delivered=" << counts->delivered << " " << name << "_refused=" << counts->refused
             << " " << name << "_failed=" << counts->failed;
        for (const auto& [status, count] : counts->statuses)
            line << " " << name << "_status_" << status << "=" << count;
        for (const auto& [why, count] : counts->failures) line << " " << name << "_failed_" << why << "=" << count;
    }
    say(line.str());
}

// Verbs without an index are handled first; the others need a valid one. A line that lacks the
// index leaves it at -1 and is answered with an error.
void Swarm::onCommand(const std::string& line)
{
    std::istringstream words(line);
    std::string verb;
    int index = -1;
    words >> verb;
    if (verb == "quit") {
        stopping_ = true;
        say("ok quit");
        return;
    }
    if (verb == "stats") {
        printStats();
        return;
    }
    if (verb == "change") {
        // Every server that is up changes its content at the same moment: a burst of events.
        long sent = 0;
        for (auto& server : servers_) {
            if (server->state() != MediaServer::State::Alive) continue;
            for (OutgoingNotify& notify : server->contentChanged()) {
                // Started at once, without the delay of initial events. `sent` counts attempts,
                // including those whose connect fails immediately.
                startNotify(server->index(), std::move(notify), true);
                ++sent;
            }
        }
        say("ok change " + std::to_string(sent));
        return;
    }
    words >> index;
    if (index < 0 || static_cast<std::size_t>(index) >= servers_.size()) {
        say("error " + line);
        return;
    }
    MediaServer& server = *servers_[static_cast<std::size_t>(index)];
    const auto slot = static_cast<std::size_t>(index);
    if (verb == "maxage") {
        int seconds = 0;
        words >> seconds;
        if (seconds < 1) {
            say("error " + line);
            return;
        }
        server.setMaxAge(seconds);
        // Worked out in milliseconds because whole seconds would turn a max-age of 2 into an
        // interval of 0; here it gives 666 ms.
        announceInterval_[slot] = std::chrono::milliseconds(seconds * 1000 / 3);
        // Replaces the pending timer, which may be minutes away under the old interval.
        scheduleAnnouncements(index, randomPointIn(announceInterval_[slot]));
    } else if (verb == "byebye") {
        const sockaddr_in group = SocketAddress(*ParseDottedQuad(kSsdpGroup), kSsdpPort);
        for (const std::string& text : server.byebyeNotifies()) sendDatagram(index, text, group);
        // From here on pending announcements and search replies find the state changed and send
        // nothing. The HTTP listener stays open.
        server.leave();
    } else if (verb == "silence") {
        server.silence();
    } else if (verb == "move") {
        server.move();
        announceInterval_[slot] = kMovedAnnounceInterval;
        // Due at once, yet it runs only after command handling, so the "moved" line is written
        // before the first new announcement.
        scheduleAnnouncements(index, Clock::duration::zero());
        say("moved " + std::to_string(index) + " " + server.location());
        return;
    } else {
        say("error " + line);
        return;
    }
    say("ok " + line);
}

// Input may arrive in pieces: "sta" stays in commandBuffer_ until "ts" and a newline follow. Empty
// lines get no answer.
void Swarm::readCommands()
{
    char buffer[4096];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
        stopping_ = true;  // the test side is gone
        return;
    }
    commandBuffer_.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end = commandBuffer_.find('\n'); end != std::string::npos; end = commandBuffer_.find('\n')) {
        const std::string line = commandBuffer_.substr(0, end);
        commandBuffer_.erase(0, end + 1);
        if (!line.empty()) onCommand(line);
    }
}

void Swarm::run()
{
    SetNonBlocking(STDIN_FILENO);
    enum class Slot { Command, Search, Listener, Connection, Notifier };
    // Describes the descriptor at the same position in `fds`; both vectors must be filled
    // together, which `add` ensures.
    struct Entry {
        Slot slot;
        int index;
        void* object;
    };
    std::vector<pollfd> fds;
    std::vector<Entry> entries;
    while (!stopping_) {
        fds.clear();
        entries.clear();
        auto add = [&](int fd, short events, Slot slot, int index, void* object) {
            fds.push_back({fd, events, 0});
            entries.push_back({slot, index, object});
        };
        add(STDIN_FILENO, POLLIN, Slot::Command, 0, nullptr);
        add(ssdpListener_.get(), POLLIN, Slot::Search, 0, nullptr);
        for (std::size_t i = 0; i < listeners_.size(); ++i)
            add(listeners_[i].get(), POLLIN, Slot::Listener, static_cast<int>(i), nullptr);
        for (auto& c : connections_) add(c->fd.get(), c->replying ? POLLOUT : POLLIN, Slot::Connection, 0, c.get());
        // Waits for POLLOUT while connecting or sending and for POLLIN once all is written. Asking
        // for POLLOUT then would wake the loop constantly, since an idle socket is writable.
        for (auto& n : notifiers_)
            add(n->fd.get(), n->connected && n->written == n->out.size() ? POLLIN : POLLOUT, Slot::Notifier, 0,
                n.get());
        const int ready = poll(fds.data(), fds.size(), pollTimeoutMs());
        // An interrupted poll is not an error: dispatch is skipped because `ready` is negative,
        // and timers and reaping still run.
        if (ready < 0 && errno != EINTR) break;
        for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            const short events = fds[i].revents;
            if (events == 0) continue;
            switch (entries[i].slot) {
                case Slot::Command:
                    readCommands();
                    break;
                case Slot::Search:
                    onSearchDatagram();
                    break;
                case Slot::Listener:
                    acceptOn(entries[i].index);
                    break;
                case Slot::Connection:
                    serviceConnection(*static_cast<Connection*>(entries[i].object), events);
                    break;
                case Slot::Notifier:
                    serviceNotifier(*static_cast<Notifier*>(entries[i].object), events);
                    break;
            }
        }
        // Timers run after the sockets and reaping comes last, so the next poll set holds no
        // closed entries.
        runDueTimers();
        reapClosed();
    }
}

}  // namespace kvx::swarm
