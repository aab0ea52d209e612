// The address-change notification is a NETLINK_ROUTE socket subscribed to the IPv4 address
// group; its thread polls it together with an eventfd that serves as the stop event.
#include "platform/address_monitor.h"

#include <pthread.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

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
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fd.reset();
    return fd;
}

// Walks the netlink messages of one read; a length that runs past the read ends the walk.
bool holdsAddressChange(const char* data, std::size_t size)
{
    std::size_t offset = 0;
    while (offset <= size && size - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - offset) return false;
        if (header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR) return true;
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return false;
}

}  // namespace

AddressMonitor::AddressMonitor(std::function<void()> onChange)
    : onChange_(std::move(onChange)), socket_(openAddressSocket()), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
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
        if ((fds[1].revents & POLLIN) && drainMessages() && onChange_) onChange_();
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
        if (holdsAddressChange(buffer, static_cast<std::size_t>(n))) changed = true;
    }
}

}  // namespace kvx::platform
