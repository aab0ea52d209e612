// How many NOTIFY requests per second the control point's event server answers on loopback,
// side by side in one run with two floors, and how late the control point's loop runs a posted
// task while it is flooded (discovery and subscription work all go through that loop).
//
//   raw     a blocking accept, read, reply loop on one thread: the floor of the socket work;
//   http    the platform's event loop and HTTP server with a handler that answers 200 at once;
//   events  the control point's event server: NT, NTS and SID checked, the property set parsed,
//           the state-variable callbacks called (they count).
//
// Each client thread sends gerbera's initial ContentDirectory NOTIFY on a connection of its own
// (as servers do), reads the reply and closes. Runs as root in a network namespace of its own,
// so that nothing leaves loopback.
//
// Usage: bench_notify_rate [SECONDS_PER_RUN] [CLIENT_THREADS]    (default 2 s, 4 clients)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controlpoint/control_point.h"
#include "controlpoint/discovery.h"
#include "controlpoint/eventing.h"
#include "platform/event_loop.h"
#include "platform/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kSid[] = "uuid:fdfef280-fe2a-11f1-ba18-eee17180575a";
constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
// Loop delay probes: one every this often.
constexpr auto kProbeInterval = 5ms;

std::string notifyBytes()
{
    const std::string body =
        "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">\r\n<e:property>\r\n"
        "<SystemUpdateID>0</SystemUpdateID>\r\n<ContainerUpdateIDs>0,1</ContainerUpdateIDs>\r\n"
        "</e:property>\r\n</e:propertyset>\r\n\r\n";
    return "NOTIFY /gerbera/ContentDirectory HTTP/1.1\r\nHOST: 127.0.0.1:49300\r\n"
           "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONTENT-LENGTH: " +
           std::to_string(body.size()) + "\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: " + kSid +
           "\r\nSEQ: 0\r\n\r\n" + body;
}

bool enterNamespace()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up") == 0;
}

bool sendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the end of a head (replies have no body here) or of a request with its body.
bool readMessage(int fd, std::string& data, bool withBody)
{
    data.clear();
    char buffer[4096];
    for (;;) {
        const std::size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            if (!withBody) return true;
            const std::size_t at = data.find("CONTENT-LENGTH: ");
            const std::size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
            if (data.size() >= end + 4 + length) return true;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

int connectLoopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// `clients` threads exchanging NOTIFYs with 127.0.0.1:port for `seconds`; exchanges per second.
double flood(uint16_t port, int clients, double seconds)
{
    const std::string request = notifyBytes();
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            std::string reply;
            while (Clock::now() < end) {
                const int fd = connectLoopback(port);
                const bool ok = fd >= 0 && sendAll(fd, request) && readMessage(fd, reply, false) &&
                                reply.rfind("HTTP/1.1 200 ", 0) == 0;
                if (fd >= 0) close(fd);
                ++(ok ? done : failed);
            }
        });
    }
    for (auto& t : threads) t.join();
    if (failed) std::fprintf(stderr, "  (%ld exchanges failed)\n", failed.load());
    return static_cast<double>(done) / seconds;
}

// The raw floor: one thread, blocking sockets, a fixed reply.
class RawServer {
public:
    RawServer()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
        listen(listener_, 64);
        socklen_t length = sizeof at;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~RawServer()
    {
        stop_ = true;
        close(connectLoopback(port_));
        thread_.join();
        close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    void run()
    {
        std::string request;
        while (!stop_) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (readMessage(fd, request, true)) sendAll(fd, kReply);
            close(fd);
        }
    }
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An event loop run on a thread of its own.
class LoopThread {
public:
    void start()
    {
        thread_ = std::thread([this] { loop.run(); });
    }
    ~LoopThread()
    {
        loop.stop();
        if (thread_.joinable()) thread_.join();
    }
    kvx::platform::EventLoop loop;

private:
    std::thread thread_;
};

struct Delays {
    double median = 0;
    double p99 = 0;
};

// How long a task posted to `loop` waits before it runs, sampled every kProbeInterval while
// `work` runs.
template <class Work>
Delays probeWhile(kvx::platform::EventLoop& loop, Work work)
{
    std::mutex lock;
    std::vector<double> samples;
    std::atomic<bool> running{true};
    std::thread probe([&] {
        while (running) {
            const auto posted = Clock::now();
            loop.post([&, posted] {
                const double us = std::chrono::duration<double, std::micro>(Clock::now() - posted).count();
                std::lock_guard guard(lock);
                samples.push_back(us);
            });
            std::this_thread::sleep_for(kProbeInterval);
        }
    });
    work();
    running = false;
    probe.join();
    std::this_thread::sleep_for(50ms);  // the last probes run
    std::lock_guard guard(lock);
    Delays d;
    if (samples.empty()) return d;
    std::sort(samples.begin(), samples.end());
    d.median = samples[samples.size() / 2];
    d.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return d;
}

std::atomic<long> variables{0};

void installCountingCallbacks()
{
    kvx::cp::CPMSStateVariableCallbacks callbacks;
    callbacks.ContainerUpdateIDs = [](kvx::cp::CPMSService*, const char*) { ++variables; };
    callbacks.SystemUpdateID = [](kvx::cp::CPMSService*, uint32_t) { ++variables; };
    kvx::cp::CPMSSetStateVariableCallbacks(callbacks);
}

// A subscribed ContentDirectory in the control point's tables, as a SUBSCRIBE reply leaves it.
void enterSubscribedServer(kvx::cp::CPMSControlPoint* cp)
{
    auto root = std::make_shared<kvx::cp::CPMSDevice>();
    root->DeviceType = "urn:schemas-upnp-org:device:MediaServer:1";
    root->UDN = "bench";
    root->LocationURL = "http://127.0.0.1:9/desc.xml";
    root->LocalAddress = "127.0.0.1";
    root->MaxAge = 1'000'000;
    auto service = std::make_unique<kvx::cp::CPMSService>();
    service->ServiceType = kvx::cp::kContentDirectory1;
    service->Parent = root.get();
    service->SubscriptionID = kSid;
    cp->ServiceBySID.findOrAdd(kSid) = service.get();
    root->Services.push_back(std::move(service));
    kvx::cp::CPMSDevice* raw = root.get();
    kvx::cp::CPMSEnterTree(cp, std::move(root));
    kvx::cp::CPMSDeviceReady(raw);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
    if (seconds <= 0 || clients <= 0) {
        std::fprintf(stderr, "usage: %s [SECONDS_PER_RUN] [CLIENT_THREADS]\n", argv[0]);
        return 2;
    }
    if (!enterNamespace()) {
        std::fprintf(stderr, "run as root: the benchmark runs in a network namespace of its own\n");
        return 1;
    }
    installCountingCallbacks();

    LoopThread events;
    kvx::cp::ControlPointOptions options;
    options.addressProvider = [] { return std::vector<uint32_t>{htonl(INADDR_LOOPBACK)}; };
    kvx::cp::CPMSControlPoint* cp = kvx::cp::CPMSCreateControlPoint(events.loop, nullptr, nullptr, options);
    if (!cp || !cp->EventServer->ok()) {
        std::fprintf(stderr, "no control point\n");
        return 1;
    }
    enterSubscribedServer(cp);
    const uint16_t eventPort = cp->EventServer->port();
    events.start();

    LoopThread bare;
    kvx::platform::HttpServer http(bare.loop, {}, [](kvx::platform::HttpConnection&) {
        return [](kvx::platform::HttpConnection& c, const kvx::platform::HttpHead&, std::string_view, bool complete) {
            if (complete) c.send(kReply);
        };
    });
    bare.start();
    RawServer raw;

    std::printf("NOTIFY exchanges per second, %d client threads, %.1f s each:\n", clients, seconds);
    const double rawRate = flood(raw.port(), clients, seconds);
    const double httpRate = flood(http.port(), clients, seconds);
    const Delays idle =
        probeWhile(events.loop, [&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    double eventRate = 0;
    const long before = variables;
    const Delays busy = probeWhile(events.loop, [&] { eventRate = flood(eventPort, clients, seconds); });
    const long delivered = variables - before;

    std::printf("  raw     %9.0f /s\n", rawRate);
    std::printf("  http    %9.0f /s  %.2f of raw\n", httpRate, httpRate / rawRate);
    std::printf("  events  %9.0f /s  %.2f of raw  (%ld variables delivered)\n", eventRate, eventRate / rawRate,
                delivered);
    std::printf("Delay of a task posted to the control point's loop:\n");
    std::printf("  idle     median %7.0f us  p99 %7.0f us\n", idle.median, idle.p99);
    std::printf("  flooded  median %7.0f us  p99 %7.0f us\n", busy.median, busy.p99);
    return 0;
}
