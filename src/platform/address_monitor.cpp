// The change notification is a NETLINK_ROUTE socket subscribed to the IPv4 address group and
// the link group; its thread polls it together with an eventfd that serves as the stop event.
#include "platform/address_monitor.h"

#include <pthread.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/net_addresses.h"

namespace kvx::platform {
namespace {

// Enough for many address messages at once; a larger batch is read in several receives.
constexpr std::size_t kReceiveBufferBytes = 16 * 1024;

UniqueFd openAddressSocket()
{
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd) return fd;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Links too: taking a link down, or losing its carrier, sends no address message.
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fd.reset();
    return fd;
}

bool isAddressOrLinkMessage(uint16_t type)
{
    return type == RTM_NEWADDR || type == RTM_DELADDR || type == RTM_NEWLINK || type == RTM_DELLINK;
}

// Walks the netlink messages of one read; a length that runs past the read ends the walk.
bool holdsAddressOrLinkMessage(const char* data, std::size_t size)
{
    std::size_t offset = 0;
    while (offset <= size && size - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - offset) return false;
        if (isAddressOrLinkMessage(header.nlmsg_type)) return true;
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return false;
}

}  // namespace

AddressMonitor::AddressMonitor(ChangeCallback onChange) : AddressMonitor(readLocalIPv4Addresses, std::move(onChange)) {}

AddressMonitor::AddressMonitor(AddressReader reader, ChangeCallback onChange)
    : reader_(std::move(reader)),
      onChange_(std::move(onChange)),
      socket_(openAddressSocket()),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Read after the socket was bound, so that a change from here on is either in this list or
    // announced on the socket.
    reported_ = read();
    // Without a stop event the thread could never be ended, so it is not started.
    if (!stop_) return;
    try {
        thread_ = std::thread([this] { threadMain(); });
    } catch (const std::system_error&) {
        // No thread (the process is out of threads or memory): running() tells the owner.
    }
}

AddressMonitor::~AddressMonitor()
{
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

void AddressMonitor::threadMain()
{
    pthread_setname_np(pthread_self(), "kvx-netmon");  // so hosts can tell our threads apart
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
    // A socket that could not be opened has fd -1, which poll() skips.
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents & (POLLERR | POLLNVAL)) {
            // A broken socket would wake the thread for ever; from here on only wait for the stop.
            fds[1].fd = -1;
            if (!(fds[1].revents & POLLIN)) continue;
        }
        if ((fds[1].revents & POLLIN) && drainMessages()) recheck();
    }
}

bool AddressMonitor::drainMessages()
{
    alignas(nlmsghdr) char buffer[kReceiveBufferBytes];
    bool changed = false;
    for (;;) {
        sockaddr_nl sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The kernel dropped messages because the queue overflowed: the list may have changed.
            if (errno == ENOBUFS) {
                changed = true;
                continue;
            }
            return changed;  // EAGAIN: drained
        }
        // Only the kernel (port 0) speaks for the address list.
        if (sender.nl_pid != 0) continue;
        if (holdsAddressOrLinkMessage(buffer, static_cast<std::size_t>(n))) changed = true;
    }
}

void AddressMonitor::recheck()
{
    std::vector<uint32_t> fresh = read();
    if (sameAddresses(fresh, reported_)) return;
    reported_ = std::move(fresh);
    if (onChange_) onChange_(reported_);
}

std::vector<uint32_t> AddressMonitor::read() const
{
    std::optional<std::vector<uint32_t>> list = reader_ ? reader_() : std::nullopt;
    return list ? std::move(*list) : std::vector<uint32_t>();
}

bool AddressMonitor::sameAddresses(std::vector<uint32_t> a, std::vector<uint32_t> b)
{
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

}  // namespace kvx::platform
