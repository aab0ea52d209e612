/*
 * Sends one SSDP search from a chosen local address and gathers the replies as parsed messages,
 * each tagged with its sender's address. Collecting stops when every expected sender has answered
 * or the window closes. A socket or send failure gives an empty list, just as silence does, so
 * callers cannot tell the two apart.
 */
#include "interop/support/ssdp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <sstream>

#include "platform/fd.h"

namespace kvx::interop {
namespace {

using Clock = std::chrono::steady_clock;

std::string trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Binding without a port lets the kernel pick one, and servers send their replies there.
// IP_MULTICAST_IF is set as well, because the bound address alone does not choose the interface a
// multicast leaves by. On failure the descriptor returned is empty.
platform::UniqueFd searchSocket(const std::string& localAddress)
{
    platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fd;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(localAddress.c_str());
    in_addr interface {};
    interface.s_addr = local.sin_addr.s_addr;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0)
        fd.reset();
    return fd;
}

}  // namespace

// HTTP header names ignore case, so "Location" finds "LOCATION". The first match wins, and an
// absent header looks the same as an empty one.
std::string SsdpMessage::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return "";
}

// Picks one directive out of a comma-separated list: "no-cache, max-age = 1800" gives 1800.
// Without max-age the result is -1, while a value that is not a number gives 0.
int SsdpMessage::maxAge() const
{
    std::istringstream items(header("CACHE-CONTROL"));
    std::string item;
    while (std::getline(items, item, ',')) {
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos) continue;
        if (strcasecmp(trim(item.substr(0, equals)).c_str(), "max-age") != 0) continue;
        return std::atoi(trim(item.substr(equals + 1)).c_str());
    }
    return -1;
}

SsdpMessage ParseSsdp(const std::string& bytes, const std::string& source)
{
    SsdpMessage message;
    message.source = source;
    std::istringstream lines(bytes);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            message.startLine = line;
            first = false;
            continue;
        }
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Split at the first colon only, so values such as URLs keep theirs. Repeated headers are
        // all kept, in order.
        message.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return message;
}

std::vector<SsdpMessage> Search(const std::string& localAddress, const std::string& searchTarget,
                                const std::set<std::string>& expected, std::chrono::milliseconds window)
{
    std::vector<SsdpMessage> replies;
    platform::UniqueFd fd = searchSocket(localAddress);
    if (!fd) return replies;
    // MX lets servers delay their replies by up to 3 seconds, so a shorter window can miss some.
    // The empty line at the end closes the request.
    const std::string request = "M-SEARCH * HTTP/1.1\r\nMX: 3\r\nST: " + searchTarget +
                                "\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n\r\n";
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    group.sin_addr.s_addr = inet_addr("239.255.255.250");
    if (sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) < 0)
        return replies;

    std::set<std::string> missing = expected;
    const auto deadline = Clock::now() + window;
    // With nothing expected, the loop listens for the whole window. Otherwise it ends at the first
    // reply of the last missing sender, and further replies that sender may send are not read.
    while (!missing.empty() || expected.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd.get(), POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check above.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) continue;
        replies.push_back(ParseSsdp(std::string(buffer, static_cast<std::size_t>(n)), inet_ntoa(from.sin_addr)));
        // Replies from unexpected senders, and repeats from known ones, stay in the list; for them
        // this erases nothing.
        missing.erase(replies.back().source);
    }
    return replies;
}

}  // namespace kvx::interop
