/*
 * Plays one media server over two UDP sockets: one joins the SSDP group and hears searches, the
 * other sends replies and notifications from the device's own address. The constructor opens both
 * and then starts a thread that waits on the listener and a stop pipe. Test threads send the
 * NOTIFYs themselves and share only the two atomics with that thread.
 */
#include "common/fake_ssdp_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvx::test {

FakeSsdpDevice::FakeSsdpDevice(std::string address, std::string udn, std::string location, int maxAge)
    : address_(std::move(address)), udn_(std::move(udn)), location_(std::move(location)), maxAge_(maxAge)
{
    listener_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Both reuse options let this socket share port 1900 with another listener in the same
    // network, such as the control point under test, if that one sets them too.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        close(listener_);
        listener_ = -1;
    }
    ip_mreq group{};
    group.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    group.imr_interface.s_addr = inet_addr(address_.c_str());
    if (listener_ >= 0) setsockopt(listener_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);

    sender_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks one; binding to address_ makes it the source
    // address of everything sent.
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = inet_addr(address_.c_str());
    if (bind(sender_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
        close(sender_);
        sender_ = -1;
    }
    in_addr interface {};
    interface.s_addr = inet_addr(address_.c_str());
    // Without this the routing table would choose the interface for multicasts, not address_.
    if (sender_ >= 0) setsockopt(sender_, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    if (pipe(stopPipe_) != 0) stopPipe_[0] = stopPipe_[1] = -1;
    // Started last, because run() uses the sockets and the pipe as soon as it begins.
    thread_ = std::thread([this] { run(); });
}

FakeSsdpDevice::~FakeSsdpDevice()
{
    // run() returns only when this pipe wakes it, and the descriptors are closed after the join
    // because it polls them until then.
    if (stopPipe_[1] >= 0) (void)!write(stopPipe_[1], "x", 1);
    thread_.join();
    for (int fd : {listener_, sender_, stopPipe_[0], stopPipe_[1]})
        if (fd >= 0) close(fd);
}

void FakeSsdpDevice::sendTo(const std::string& text, const char* host, uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(host);
    sendto(sender_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void FakeSsdpDevice::notifyAlive()
{
    sendTo("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=" + std::to_string(maxAge_) +
               "\r\nLOCATION: " + location_ +
               "\r\nNT: urn:schemas-upnp-org:device:MediaServer:1\r\nNTS: ssdp:alive\r\n"
               "USN: uuid:" +
               udn_ + "::urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n",
           "239.255.255.250", 1900);
}

void FakeSsdpDevice::notifyByebye()
{
    // This names upnp:rootdevice where notifyAlive() names MediaServer:1, so the uuid is what ties
    // the two messages to one device.
    sendTo(
        "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\n"
        "USN: uuid:" +
            udn_ + "::upnp:rootdevice\r\n\r\n",
        "239.255.255.250", 1900);
}

void FakeSsdpDevice::run()
{
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(listener_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) continue;
        const std::string text(buffer, static_cast<std::size_t>(n));
        // Drops NOTIFYs too, including this device's own when multicast loops them back. The
        // search target is not read: whatever was asked for, the reply names MediaServer:1.
        if (text.rfind("M-SEARCH ", 0) != 0 || !answering_) continue;
        const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=" + std::to_string(maxAge_) +
                                  "\r\nEXT:\r\nLOCATION: " + location_ +
                                  "\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\nUSN: uuid:" + udn_ +
                                  "::urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n";
        // The reply goes by unicast to the address and port the search came from.
        sendTo(reply, inet_ntoa(from.sin_addr), ntohs(from.sin_port));
        ++answered_;
    }
}

}  // namespace kvx::test
