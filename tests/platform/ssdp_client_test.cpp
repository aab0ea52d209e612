/*
 * Tests SSDP parsing on byte strings, then the client over real sockets. The loopback tests point
 * the client's group and port at a UdpPeer: the peer reads the searches, answers to their source
 * port, and runUntil turns the event loop until the callback has recorded the packets. The last
 * test repeats this with the default multicast group and ports inside a network namespace, and
 * reports the stage that failed as an exit code. Addresses stay in network byte order and ports in
 * host byte order, except inside sockaddr_in.
 */
#include "platform/ssdp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/net_addresses.h"
#include "platform/support/netns.h"

namespace kvx::platform {
namespace {

using namespace std::chrono_literals;
using Kind = SsdpPacket::Kind;

// Goes into the client's options and into the expected bytes alike, so the ST line is compared
// against one value.
constexpr const char* kMediaServer1 = "urn:schemas-upnp-org:device:MediaServer:1";

// Captured from real servers (see the lab notes): minidlna writes no space after the colon,
// rygel mixes case, gerbera writes upper case and extra headers.
const std::string kMinidlnaAlive =
    "NOTIFY * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nCACHE-CONTROL:max-age=1800\r\n"
    "LOCATION:http://10.77.0.11:8200/rootDesc.xml\r\nSERVER: Debian DLNADOC/1.50 UPnP/1.0 MiniDLNA/1.3.0\r\n"
    "NT:urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "USN:uuid:4d696e69-444c-164e-9d41-0000000000a1::urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "NTS:ssdp:alive\r\n\r\n";
// Ten headers, among them a name that starts with a digit and a value with quotes and a semicolon,
// both of which the parser has to keep.
const std::string kGerberaAlive =
    "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
    "LOCATION: http://10.77.0.12:49152/description.xml\r\nOPT: \"http://schemas.upnp.org/upnp/1/0/\"; ns=01\r\n"
    "01-NLS: 30c1f5d8-fe2a-11f1-ba18-eee17180575a\r\nNT: urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "NTS: ssdp:alive\r\nSERVER: Linux/6.18.44-fc-v5701, UPnP/1.0, Portable SDK for UPnP devices/1.8.4\r\n"
    "X-User-Agent: redsonic\r\n"
    "USN: uuid:67657262-6572-6100-0000-0000000000b2::urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n";
const std::string kRygelAlive =
    "NOTIFY * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nCache-Control: max-age=1800\r\n"
    "Location: http://10.77.0.13:8300/ef751887-e2a9-4eac-883b-14970a783375.xml\r\n"
    "Server: Linux/6.18.44-fc-v5701 UPnP/1.0 GUPnP/1.6.3\r\nNTS: ssdp:alive\r\n"
    "NT: urn:schemas-upnp-org:device:MediaServer:3\r\n"
    "USN: uuid:ef751887-e2a9-4eac-883b-14970a783375::urn:schemas-upnp-org:device:MediaServer:3\r\n\r\n";
// Has no LOCATION, so a lookup of it has to give nullopt rather than an empty value.
const std::string kRygelByebye =
    "NOTIFY * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nNTS: ssdp:byebye\r\n"
    "NT: urn:schemas-upnp-org:device:MediaServer:3\r\n"
    "USN: uuid:ef751887-e2a9-4eac-883b-14970a783375::urn:schemas-upnp-org:device:MediaServer:3\r\n\r\n";
// EXT has nothing after its colon. It still counts as one of the eight headers and is found with
// an empty value.
const std::string kMinidlnaResponse =
    "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nDATE: Tue, 22 Dec 2026 17:09:31 GMT\r\n"
    "ST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "USN: uuid:4d696e69-444c-164e-9d41-0000000000a1::urn:schemas-upnp-org:device:MediaServer:1\r\nEXT:\r\n"
    "SERVER: Debian DLNADOC/1.50 UPnP/1.0 MiniDLNA/1.3.0\r\nLOCATION: http://10.77.0.11:8200/rootDesc.xml\r\n"
    "Content-Length: 0\r\n\r\n";
const std::string kRygelResponse =
    "HTTP/1.1 200 OK\r\nLocation: http://10.77.0.13:8300/ef751887-e2a9-4eac-883b-14970a783375.xml\r\nExt:\r\n"
    "USN: uuid:ef751887-e2a9-4eac-883b-14970a783375::urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "Server: Linux/6.18.44-fc-v5701 UPnP/1.0 GUPnP/1.6.3\r\nCache-Control: max-age=1800\r\n"
    "ST: urn:schemas-upnp-org:device:MediaServer:1\r\nDate: Tue, 22 Dec 2026 17:09:32 GMT\r\n"
    "Content-Length: 0\r\n\r\n";
// A search from someone else, with lower-case header names. The parser accepts it as Kind::Search,
// and a client that hears it on its listen port passes it to the callback.
const std::string kForeignSearch =
    "M-SEARCH * HTTP/1.1\r\nhost: 239.255.255.250:1900\r\nman: \"ssdp:discover\"\r\nmx: 1\r\n"
    "st: urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n";

// Spells out the whole search, header order included, because the tests compare bytes and not
// parsed headers. Only the HOST value varies: the test socket's address and port on loopback, the
// multicast group and its port in the namespace.
std::string expectedSearch(const std::string& hostPort)
{
    return std::string("M-SEARCH * HTTP/1.1\r\nMX: 3\r\nST: ") + kMediaServer1 + "\r\nHOST: " + hostPort +
           "\r\nMAN: \"ssdp:discover\"\r\n\r\n";
}

// A packet of exactly `size` bytes: a NOTIFY padded out by one long header.
std::string paddedNotify(std::size_t size)
{
    const std::string head = "NOTIFY * HTTP/1.1\r\nX-Pad: ";
    const std::string tail = "\r\nNTS: ssdp:alive\r\n\r\n";
    // The fixed parts take 26 and 21 bytes, so a size of 1000 gets 953 letters of padding. A size
    // below 47 would wrap the unsigned subtraction and ask for an impossibly long string.
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// Dereferences the result without a check, so the text must be a valid dotted address; use it for
// literals only.
uint32_t ip(const char* text)
{
    return *parseIPv4(text);
}

using Lookup = std::pair<const char*, std::optional<std::string>>;

// One datagram and what parsing it should give. When accepted is false, the kind, status,
// headerCount and lookups are only fillers and are not compared.
struct ParseCase {
    const char* name;
    std::string raw;
    bool accepted;
    Kind kind;
    // Zero for notifies and searches, which carry no status.
    int status;
    // Counts stored header lines, not distinct names: two LOCATION lines count as 2 although a
    // lookup returns the first.
    std::size_t headerCount;
    // Header names to look up, in letter case that often differs from the packet's. A nullopt
    // value means the header must be absent, while "" means it must be present and empty.
    std::vector<Lookup> lookups;
};

TEST(SsdpParse, Table)
{
    // Damage in the first line rejects the packet, but damage in a header line loses only that
    // line. In the malformed case three of the four lines are dropped (no colon, empty name,
    // leading space) and NTS remains, so the count is 1. A missing final empty line is tolerated,
    // and anything after the first empty line is ignored. The size cap is tried at the exact limit
    // and one byte above it.
    const ParseCase cases[] = {
        {"minidlna alive, no space after colons",
         kMinidlnaAlive,
         true,
         Kind::Notify,
         0,
         7,
         {{"cache-control", "max-age=1800"},
          {"Location", "http://10.77.0.11:8200/rootDesc.xml"},
          {"NTS", "ssdp:alive"},
          {"SERVER", "Debian DLNADOC/1.50 UPnP/1.0 MiniDLNA/1.3.0"}}},
        {"gerbera alive, upper case",
         kGerberaAlive,
         true,
         Kind::Notify,
         0,
         10,
         {{"opt", "\"http://schemas.upnp.org/upnp/1/0/\"; ns=01"},
          {"usn", "uuid:67657262-6572-6100-0000-0000000000b2::urn:schemas-upnp-org:device:MediaServer:1"}}},
        {"rygel alive, mixed case",
         kRygelAlive,
         true,
         Kind::Notify,
         0,
         7,
         {{"CACHE-CONTROL", "max-age=1800"}, {"NT", "urn:schemas-upnp-org:device:MediaServer:3"}}},
        {"rygel byebye", kRygelByebye, true, Kind::Notify, 0, 4, {{"nts", "ssdp:byebye"}, {"LOCATION", std::nullopt}}},
        {"minidlna search reply",
         kMinidlnaResponse,
         true,
         Kind::Response,
         200,
         8,
         {{"EXT", ""}, {"location", "http://10.77.0.11:8200/rootDesc.xml"}}},
        {"rygel search reply", kRygelResponse, true, Kind::Response, 200, 8, {{"cache-control", "max-age=1800"}}},
        {"another control point's search", kForeignSearch, true, Kind::Search, 0, 4, {{"MX", "1"}}},
        {"bare LF line ends and tabs around values",
         "NOTIFY * HTTP/1.1\nNT:\t upnp:rootdevice \t\nNTS:ssdp:alive\n\n",
         true,
         Kind::Notify,
         0,
         2,
         {{"nt", "upnp:rootdevice"}}},
        {"mixed line ends, no final empty line",
         "HTTP/1.1 200 OK\r\nST: a\nUSN: b",
         true,
         Kind::Response,
         200,
         2,
         {{"usn", "b"}}},
        {"head ends at the first empty line",
         "NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\n\r\nLOCATION: http://10.0.0.1/x\r\n",
         true,
         Kind::Notify,
         0,
         1,
         {{"location", std::nullopt}}},
        {"malformed lines are skipped",
         "NOTIFY * HTTP/1.1\r\nno colon here\r\n: empty name\r\n continued: line\r\nNTS: ssdp:alive\r\n\r\n",
         true,
         Kind::Notify,
         0,
         1,
         {{"nts", "ssdp:alive"}}},
        {"first of duplicate headers wins",
         "NOTIFY * HTTP/1.1\r\nLOCATION: http://a/\r\nlocation: http://b/\r\n\r\n",
         true,
         Kind::Notify,
         0,
         2,
         {{"Location", "http://a/"}}},
        {"value with colons",
         "HTTP/1.1 200 OK\r\nUSN:uuid:1::urn:x\r\n\r\n",
         true,
         Kind::Response,
         200,
         1,
         {{"usn", "uuid:1::urn:x"}}},
        {"error status is kept", "HTTP/1.0 404 Not Found\r\n\r\n", true, Kind::Response, 404, 0, {}},
        {"reply without reason", "HTTP/1.1 200\r\n\r\n", true, Kind::Response, 200, 0, {}},
        {"largest accepted datagram", paddedNotify(kMaxSsdpDatagramBytes), true, Kind::Notify, 0, 2, {}},
        {"datagram over the cap", paddedNotify(kMaxSsdpDatagramBytes + 1), false, Kind::Notify, 0, 0, {}},
        {"GET request", "GET / HTTP/1.1\r\n\r\n", false, Kind::Notify, 0, 0, {}},
        {"NOTIFY of a path", "NOTIFY /evt HTTP/1.1\r\n\r\n", false, Kind::Notify, 0, 0, {}},
        {"lower-case method", "notify * HTTP/1.1\r\n\r\n", false, Kind::Notify, 0, 0, {}},
        {"HTTP/2 reply", "HTTP/2 200 OK\r\n\r\n", false, Kind::Notify, 0, 0, {}},
        {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", false, Kind::Notify, 0, 0, {}},
        {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", false, Kind::Notify, 0, 0, {}},
        {"empty datagram", "", false, Kind::Notify, 0, 0, {}},
        {"binary", std::string("\x00\x01\x02\xff", 4), false, Kind::Notify, 0, 0, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<SsdpPacket> packet = parseSsdpPacket(c.raw);
        // Has to be an ASSERT, since the lines below dereference the packet. A mismatch therefore
        // ends the whole table, and the trace names the case.
        ASSERT_EQ(packet.has_value(), c.accepted);
        if (!c.accepted) continue;
        EXPECT_EQ(packet->kind, c.kind);
        EXPECT_EQ(packet->status, c.status);
        EXPECT_EQ(packet->headers.size(), c.headerCount);
        for (const auto& [name, value] : c.lookups) {
            SCOPED_TRACE(name);
            const auto found = packet->header(name);
            // Compares presence first, so that the dereference below happens only when both sides
            // have a value.
            ASSERT_EQ(found.has_value(), value.has_value());
            if (value) {
                EXPECT_EQ(*found, *value);
            }
        }
    }
}

// Exactly kMaxSsdpHeaders headers are accepted, with or without the closing empty line. One more
// makes the parser refuse the whole packet instead of keeping the first ones.
TEST(SsdpParse, HeaderCountCap)
{
    std::string raw = "NOTIFY * HTTP/1.1\r\n";
    for (std::size_t i = 0; i < kMaxSsdpHeaders; ++i) raw += "X-" + std::to_string(i) + ": v\r\n";
    ASSERT_TRUE(parseSsdpPacket(raw + "\r\n").has_value());
    EXPECT_EQ(parseSsdpPacket(raw).value().headers.size(), kMaxSsdpHeaders);
    EXPECT_FALSE(parseSsdpPacket(raw + "X-last: v\r\n\r\n").has_value());
}

// A received datagram and its sender: source is in network byte order, sourcePort in host byte
// order, so both can be handed straight back to sendTo for a reply.
struct Datagram {
    std::string bytes;
    uint32_t source = 0;
    uint16_t sourcePort = 0;
};

// A UDP socket on a loopback address that the tests send from and receive on.
class UdpPeer {
public:
    // Port 0 lets the kernel choose a free port. A constructor cannot return a failure, so check
    // ok() before relying on the socket.
    explicit UdpPeer(uint32_t address = loopbackIPv4(), uint16_t port = 0)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = address;
        local.sin_port = htons(port);
        // Tests the descriptor first, so a failed socket call also ends up as bound_ being false.
        bound_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        socklen_t length = sizeof local;
        // Writes the port the kernel really assigned into local; without this, port_ would stay 0
        // for the default argument.
        if (bound_) ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    bool ok() const { return bound_; }
    int fd() const { return fd_.get(); }
    uint16_t port() const { return port_; }

    // Takes the address in network byte order and the port in host byte order. True means the
    // kernel took the whole datagram, not that anyone received it.
    bool sendTo(uint32_t address, uint16_t port, const std::string& bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = address;
        to.sin_port = htons(port);
        return ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(bytes.size());
    }

    // Blocks for up to the limit and gives nullopt on a timeout or an error. It does not turn the
    // event loop, so it can only wait for datagrams that are sent without the loop's help, as
    // searches are.
    std::optional<Datagram> receive(std::chrono::milliseconds limit = 5s) const
    {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        // Larger than any UDP payload over IPv4, so a datagram is never cut short here.
        std::string buffer(65536, '\0');
        sockaddr_in from{};
        socklen_t length = sizeof from;
        // On Linux poll can report a datagram that is then discarded, for example for a bad
        // checksum. MSG_DONTWAIT turns that into a failed read instead of a hang past the limit.
        const ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return Datagram{buffer, from.sin_addr.s_addr, ntohs(from.sin_port)};
    }

private:
    UniqueFd fd_;
    uint16_t port_ = 0;
    bool bound_ = false;
};

// Drives the loop until `done` holds; bounded in turns and in time.
bool runUntil(EventLoop& loop, const std::function<bool()>& done)
{
    // 200 turns of 25 ms add up to the same 5 seconds as the deadline. When turns return early
    // because packets keep arriving, the count ends the loop first.
    constexpr int kMaxTurns = 200;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int turn = 0; turn < kMaxTurns && !done(); ++turn) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        loop.runOnce(25ms);
    }
    // Asks once more, so a condition met in the very last turn still counts. done is therefore
    // called repeatedly and must not change what it tests.
    return done();
}

// Searches go to a test socket on 127.0.0.1 instead of the multicast group, so that the test
// sees the exact bytes and sends nothing off the machine.
class SsdpLoopback : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can use server_
    // without checking it again.
    void SetUp() override { ASSERT_TRUE(server_.ok()); }

    // Creates a client whose searches go to server_. Its callbacks capture the fixture, so the
    // client must be destroyed before the fixture is; the tests ensure this by holding it in a
    // local variable.
    std::unique_ptr<SsdpClient> makeClient()
    {
        SsdpClient::Options options;
        options.searchTarget = kMediaServer1;
        options.group = loopbackIPv4();
        options.port = server_.port();
        // Lets the system choose the NOTIFY port, so the tests do not collide with an SSDP service
        // on this machine. Tests ask listenPort() for the result.
        options.listenPort = 0;
        // Reads addresses_ at the time of the call, so a test changes the machine's apparent
        // addresses by assigning the member and then calling search().
        options.addresses = [this] { return addresses_; };
        return SsdpClient::create(loop_, std::move(options), [this](const SsdpPacket& p) {
            // Recorded before onPacket_ runs, so the packet is already counted even if the hook
            // closes sockets or searches again.
            received_.push_back(p);
            if (onPacket_) onPacket_(p);
        });
    }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(server_.port()); }

    EventLoop loop_;
    UdpPeer server_;
    std::vector<uint32_t> addresses_{loopbackIPv4()};
    std::vector<SsdpPacket> received_;
    std::function<void(const SsdpPacket&)> onPacket_;
};

TEST_F(SsdpLoopback, SendsTheExactSearchOnEachAddressAndReceivesReplies)
{
    auto client = makeClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->searchMessage(), expectedSearch(hostPort()));

    // The first search leaves at creation.
    const auto first = server_.receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->bytes, expectedSearch(hostPort()));
    EXPECT_EQ(first->source, loopbackIPv4());
    // Searches leave from sockets of their own, not from the NOTIFY socket, so replies and
    // announcements arrive on different ports.
    EXPECT_NE(first->sourcePort, client->listenPort());

    // A reply to the search's source port comes back through the search socket.
    ASSERT_TRUE(server_.sendTo(first->source, first->sourcePort, kMinidlnaResponse));
    ASSERT_TRUE(runUntil(loop_, [&] { return received_.size() == 1; }));
    EXPECT_EQ(received_[0].kind, Kind::Response);
    EXPECT_EQ(received_[0].status, 200);
    EXPECT_EQ(received_[0].source, loopbackIPv4());
    EXPECT_EQ(received_[0].sourcePort, server_.port());
    EXPECT_EQ(received_[0].header("LOCATION"), "http://10.77.0.11:8200/rootDesc.xml");

    // A new address gets a socket of its own; the old one is kept.
    addresses_ = {loopbackIPv4(), ip("127.0.0.2"), loopbackIPv4()};
    client->search();
    std::vector<Datagram> second;
    // The loopback address is listed twice but must be searched from once. A third datagram would
    // stay queued and be read as `third` below, where its source would not match.
    for (int i = 0; i < 2; ++i) {
        auto d = server_.receive();
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->bytes, expectedSearch(hostPort()));
        second.push_back(*d);
    }
    EXPECT_EQ(second[0].source, loopbackIPv4());
    // The same source port shows that the socket was kept and not reopened, so late replies to the
    // first search can still arrive.
    EXPECT_EQ(second[0].sourcePort, first->sourcePort);
    EXPECT_EQ(second[1].source, ip("127.0.0.2"));
    EXPECT_EQ(client->searchAddresses(), (std::vector<uint32_t>{loopbackIPv4(), ip("127.0.0.2")}));
    // Two search sockets and the NOTIFY socket.
    EXPECT_EQ(loop_.watchedDescriptors(), 3u);

    // A vanished address loses its socket. Datagrams reach the server in the order sent, so if
    // 127.0.0.1 still searched, its datagram would come between these two.
    addresses_ = {ip("127.0.0.2")};
    client->search();
    addresses_ = {ip("127.0.0.3")};
    client->search();
    const auto third = server_.receive();
    const auto fourth = server_.receive();
    ASSERT_TRUE(third && fourth);
    EXPECT_EQ(third->source, ip("127.0.0.2"));
    EXPECT_EQ(third->sourcePort, second[1].sourcePort);
    EXPECT_EQ(fourth->source, ip("127.0.0.3"));
    EXPECT_EQ(client->searchAddresses(), std::vector<uint32_t>{ip("127.0.0.3")});
    // One search socket and the NOTIFY socket: the sockets of both vanished addresses have left
    // the loop.
    EXPECT_EQ(loop_.watchedDescriptors(), 2u);

    // Destroying the client has to remove its sockets from the loop, which lives on and would
    // otherwise keep watching closed descriptors.
    client.reset();
    EXPECT_EQ(loop_.watchedDescriptors(), 0u);
}

TEST_F(SsdpLoopback, PacketsFedToTheListenPortReachTheCallback)
{
    auto client = makeClient();
    ASSERT_NE(client, nullptr);
    ASSERT_NE(client->listenPort(), 0);
    UdpPeer sender;
    ASSERT_TRUE(sender.ok());
    // Eight datagrams, three of which must be dropped without a callback: the garbage, the one
    // over the size cap and the GET. The other five arrive in the order sent.
    const std::vector<std::string> feed = {
        kMinidlnaAlive,           "garbage\r\n\r\n", paddedNotify(kMaxSsdpDatagramBytes + 1), kRygelByebye,
        "GET / HTTP/1.1\r\n\r\n", kForeignSearch,    paddedNotify(kMaxSsdpDatagramBytes),
        kRygelResponse,  // the last one: once it arrived, every earlier datagram was handled
    };
    for (const std::string& d : feed) ASSERT_TRUE(sender.sendTo(loopbackIPv4(), client->listenPort(), d));
    // kRygelResponse is the only reply in the feed, so its kind marks the end.
    ASSERT_TRUE(runUntil(loop_, [&] { return !received_.empty() && received_.back().kind == Kind::Response; }));

    ASSERT_EQ(received_.size(), 5u);
    EXPECT_EQ(received_[0].header("nts"), "ssdp:alive");
    EXPECT_EQ(received_[1].header("nts"), "ssdp:byebye");
    EXPECT_EQ(received_[2].kind, Kind::Search);
    // X-Pad and NTS: this is the datagram of exactly the largest size, delivered whole.
    EXPECT_EQ(received_[3].headers.size(), 2u);
    EXPECT_EQ(received_[4].header("location"), "http://10.77.0.13:8300/ef751887-e2a9-4eac-883b-14970a783375.xml");
    for (const SsdpPacket& p : received_) {
        EXPECT_EQ(p.source, loopbackIPv4());
        EXPECT_EQ(p.sourcePort, sender.port());
    }
}

TEST_F(SsdpLoopback, CallbackMaySearchAndCloseTheSocketItIsReadFrom)
{
    auto client = makeClient();
    ASSERT_NE(client, nullptr);
    // Takes the creation search out of the queue, so that the next datagram server_ receives can
    // only come from the search made inside the callback.
    const auto first = server_.receive();
    ASSERT_TRUE(first.has_value());
    onPacket_ = [&](const SsdpPacket&) {
        addresses_ = {ip("127.0.0.2")};
        client->search();  // closes the socket the reply arrived on
    };
    ASSERT_TRUE(server_.sendTo(first->source, first->sourcePort, kMinidlnaResponse));
    // Both replies are queued before the loop runs, so the second is still waiting in the socket
    // when the callback for the first closes it.
    ASSERT_TRUE(server_.sendTo(first->source, first->sourcePort, kRygelResponse));
    ASSERT_TRUE(runUntil(loop_, [&] { return !received_.empty(); }));
    const auto fromNewSocket = server_.receive();
    ASSERT_TRUE(fromNewSocket.has_value());
    EXPECT_EQ(fromNewSocket->source, ip("127.0.0.2"));
    // A few turns without waiting give a wrongly kept second reply the chance to show up before
    // the count is checked.
    for (int i = 0; i < 3; ++i) loop_.runOnce(0ms);
    // The second reply went with the closed socket.
    ASSERT_EQ(received_.size(), 1u);
    // This SERVER value is in kMinidlnaResponse and not in kRygelResponse, so it was the first
    // reply that got through.
    EXPECT_EQ(received_[0].header("SERVER"), "Debian DLNADOC/1.50 UPnP/1.0 MiniDLNA/1.3.0");
}

TEST_F(SsdpLoopback, CreationFailures)
{
    SsdpClient::Options badTarget;
    // A line break in the target would add a header line of its own to the search, so creation
    // must refuse it.
    badTarget.searchTarget = "ssdp:all\r\nX-Injected: 1";
    badTarget.listenPort = 0;
    badTarget.addresses = [] { return std::vector<uint32_t>{}; };
    EXPECT_EQ(SsdpClient::create(loop_, badTarget, {}), nullptr);
    badTarget.searchTarget = "";
    EXPECT_EQ(SsdpClient::create(loop_, badTarget, {}), nullptr);

    // A port held by a socket that allows no sharing cannot take the NOTIFY socket.
    UdpPeer holder(htonl(INADDR_ANY));
    ASSERT_TRUE(holder.ok());
    SsdpClient::Options taken;
    // The target is valid this time, which leaves the occupied port as the difference under test.
    taken.searchTarget = kMediaServer1;
    taken.listenPort = holder.port();
    taken.addresses = [] { return std::vector<uint32_t>{}; };
    EXPECT_EQ(SsdpClient::create(loop_, taken, {}), nullptr);
    // Failed creations must leave nothing registered in the loop.
    EXPECT_EQ(loop_.watchedDescriptors(), 0u);
}

TEST_F(SsdpLoopback, AnAddressThatCannotBeBoundIsLeftOut)
{
    addresses_ = {ip("192.0.2.77"), loopbackIPv4()};  // not an address of this machine
    auto client = makeClient();
    ASSERT_NE(client, nullptr);
    // One address that fails to bind does not fail the client. It is listed first, which also
    // shows that the addresses after it are still tried.
    EXPECT_EQ(client->searchAddresses(), std::vector<uint32_t>{loopbackIPv4()});
    const auto d = server_.receive();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->source, loopbackIPv4());
}

// The real multicast path, in a namespace of the test's own: the group joined on every
// address, IP_MULTICAST_IF per search socket, the default provider, group and ports.
enum Step : int {
    // The scenario's return value reaches the parent test as exitCode, so success is 0 and each
    // stage that can fail has its own number for describeStep.
    kPassed = 0,
    kSetupFailed = 1,
    kServerSocketFailed = 2,
    kCreateFailed = 3,
    kWrongAddresses = 4,
    kSearchesMissing = 5,
    kSearchBytesWrong = 6,
    kNotifyNotReceived = 7,
    kOwnSearchNotSeen = 8,
    kReplyNotReceived = 9,
};

const char* describeStep(int code)
{
    switch (code) {
        case kSetupFailed:
            return "ip setup failed";
        case kServerSocketFailed:
            return "test server socket failed";
        case kCreateFailed:
            return "SsdpClient::create failed";
        case kWrongAddresses:
            return "search sockets not on every local address";
        case kSearchesMissing:
            return "the server did not get a search from every address";
        case kSearchBytesWrong:
            return "search bytes differ";
        case kNotifyNotReceived:
            return "multicast NOTIFY did not reach the callback";
        case kOwnSearchNotSeen:
            return "NOTIFY socket did not see the looped-back searches";
        case kReplyNotReceived:
            return "unicast reply did not reach the callback";
        default:
            return "";
    }
}

// Joins the SSDP group once per address, since membership belongs to an interface, which is picked
// here by its address. Stops at the first refusal and leaves the earlier joins in place; they end
// when the socket is closed.
bool joinEverywhere(int fd, const std::vector<uint32_t>& addresses)
{
    for (const uint32_t a : addresses) {
        ip_mreq request{};
        request.imr_multiaddr.s_addr = ssdpMulticastGroup();
        request.imr_interface.s_addr = a;
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) return false;
    }
    return true;
}

// Runs inside the new namespace and reports through its return value instead of gtest assertions.
// The stages build on each other: interfaces first, then the server socket, then the client, whose
// first searches the server must already be able to hear.
int multicastScenario()
{
    using test::runCommand;
    // A veth pair is two joined ends, and both must be up before either carries traffic. Each end
    // gets its own subnet, so with loopback there are three distinct addresses to search from.
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "set", "lo", "multicast", "on"},
        {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {"ip", "addr", "add", "10.200.9.1/24", "dev", "v0"},
        {"ip", "addr", "add", "10.200.10.1/24", "dev", "v1"},
        {"ip", "link", "set", "v0", "up"},
        {"ip", "link", "set", "v1", "up"},
    };
    for (const auto& command : setup) {
        if (runCommand(command) != 0) return kSetupFailed;
    }
    // Serves both as the list of interfaces the server joins on and as the set of sources the
    // searches must come from.
    const std::vector<uint32_t> expected = {ip("10.200.9.1"), ip("10.200.10.1"), loopbackIPv4()};

    // A media server's socket: port 1900, shared, the group joined on every address.
    UniqueFd server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Both options have to be set before bind, because the client's NOTIFY socket will take the
    // same port while this one is open.
    const int on = 1;
    ::setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(server.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // The zeroed address means any local address. Bound to a single unicast address, the socket
    // would not receive datagrams sent to the group.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kSsdpPort);
    if (::bind(server.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return kServerSocketFailed;
    if (!joinEverywhere(server.get(), expected)) return kServerSocketFailed;

    EventLoop loop;
    std::vector<SsdpPacket> got;
    SsdpClient::Options options;
    // Everything else keeps its default, so this run covers the built-in address provider, group
    // and ports that the loopback tests replace.
    options.searchTarget = kMediaServer1;
    auto client = SsdpClient::create(loop, options, [&](const SsdpPacket& p) { got.push_back(p); });
    if (!client) return kCreateFailed;
    std::vector<uint32_t> sockets = client->searchAddresses();
    // The size check comes first because back() needs an element and this form of is_permutation
    // needs expected to be as long as sockets. Loopback must be last; the order of the other two
    // is left open.
    if (sockets.size() != 3 || sockets.back() != loopbackIPv4() ||
        !std::is_permutation(sockets.begin(), sockets.end(), expected.begin()))
        return kWrongAddresses;

    const std::string search = expectedSearch("239.255.255.250:1900");
    // A set, so hearing the same search more than once does no harm. The loop ends with three
    // sources, after 20 datagrams, or after 2 seconds of silence.
    std::set<uint32_t> searchedFrom;
    // Keeps the source port of the search that left from v1's address. It is needed again at the
    // end, when the server socket is long closed.
    Datagram fromV1;
    for (int i = 0; i < 20 && searchedFrom.size() < 3; ++i) {
        pollfd p{server.get(), POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) break;
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(server.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) break;
        if (std::string(buffer, static_cast<std::size_t>(n)) != search) return kSearchBytesWrong;
        searchedFrom.insert(from.sin_addr.s_addr);
        if (from.sin_addr.s_addr == ip("10.200.10.1")) fromV1 = {"", from.sin_addr.s_addr, ntohs(from.sin_port)};
    }
    if (searchedFrom != std::set<uint32_t>(expected.begin(), expected.end())) return kSearchesMissing;

    // From here on only the client's memberships remain, so what reaches it below arrives
    // because it joined the group itself.
    server.reset();
    got.clear();

    // An announcement to the group, sent out of v0.
    UdpPeer announcer(ip("10.200.9.1"));
    // IP_MULTICAST_IF names the interface by its address. This fixes v0 as the way out instead of
    // leaving it to the route lookup.
    in_addr interface {};
    interface.s_addr = ip("10.200.9.1");
    ::setsockopt(announcer.fd(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    if (!announcer.sendTo(ssdpMulticastGroup(), kSsdpPort, kGerberaAlive)) return kNotifyNotReceived;
    // Matches the announcer's address and port as well as the kind, so no other packet can satisfy
    // the wait.
    const auto hasNotify = [&] {
        return std::any_of(got.begin(), got.end(), [&](const SsdpPacket& p) {
            return p.kind == Kind::Notify && p.source == ip("10.200.9.1") && p.sourcePort == announcer.port();
        });
    };
    if (!runUntil(loop, hasNotify)) return kNotifyNotReceived;

    // Searches loop back to the NOTIFY socket on every interface it joined.
    client->search();
    // Collects the distinct sources of all searches recorded so far, and is worked out anew on
    // each turn. Repeats from one address do not count, so three different addresses are required.
    const auto ownSearchesFrom = [&] {
        std::set<uint32_t> sources;
        for (const SsdpPacket& p : got) {
            if (p.kind == Kind::Search) sources.insert(p.source);
        }
        return sources;
    };
    if (!runUntil(loop, [&] { return ownSearchesFrom().size() == expected.size(); })) return kOwnSearchNotSeen;

    // A unicast reply to the search that left from 10.200.10.1.
    UdpPeer replier(ip("10.200.10.1"));
    // Sent straight to the search socket bound to v1's address, not to the group, so it tests the
    // path a server's reply takes.
    if (!replier.sendTo(fromV1.source, fromV1.sourcePort, kMinidlnaResponse)) return kReplyNotReceived;
    const auto hasReply = [&] {
        return std::any_of(got.begin(), got.end(), [&](const SsdpPacket& p) {
            return p.kind == Kind::Response && p.sourcePort == replier.port();
        });
    };
    if (!runUntil(loop, hasReply)) return kReplyNotReceived;
    return kPassed;
}

TEST(SsdpNamespace, MulticastSearchAndAnnouncementsOnEveryAddress)
{
    // Without the needed rights the test is skipped, not failed, so an ordinary user can still run
    // the suite.
    if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to create a network namespace";
    const test::ChildOutcome outcome = test::runInNewNetns(multicastScenario);
    // Must hold before exitCode is read, which tells something about the scenario only if the
    // child ran to its end.
    ASSERT_TRUE(outcome.finished) << outcome.describe();
    EXPECT_EQ(outcome.exitCode, kPassed) << outcome.describe() << ": " << describeStep(outcome.exitCode);
}

}  // namespace
}  // namespace kvx::platform
