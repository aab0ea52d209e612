#include "platform/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net_addresses.h"

namespace kvx::platform {
namespace {

std::atomic<int> pendingLookups{0};

// What a lookup thread and its caller share; the thread keeps it when the caller gave up.
struct Lookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::optional<uint32_t> address;
};

std::optional<uint32_t> lookUp(const std::string& name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    std::optional<uint32_t> address;
    for (const addrinfo* entry = found; entry && !address; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr)
            address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    }
    ::freeaddrinfo(found);
    return address;
}

}  // namespace

bool validHostName(std::string_view host)
{
    if (host.empty() || host.size() > kMaxHostNameBytes) return false;
    std::size_t label = 0;
    char previous = '.';
    for (const char c : host) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (c == '.') {
            if (label == 0 || previous == '-') return false;
            label = 0;
        } else if (letterOrDigit || (c == '-' && label > 0)) {
            if (++label > 63) return false;
        } else {
            return false;
        }
        previous = c;
    }
    if (label == 0 || previous == '-') return false;
    // A last label of digits only makes an address in a shorthand form ("10.1.2"), which the
    // resolver would read as one; addresses must be dotted in full.
    const std::string_view last = host.substr(host.size() - label);
    if (last.find_first_not_of("0123456789") == std::string_view::npos) return false;
    // Nor is one in any other numeric form the resolver would take ("0x7f000001").
    in_addr numeric{};
    return ::inet_aton(std::string(host).c_str(), &numeric) == 0;
}

std::optional<uint32_t> resolveIPv4(std::string_view host, std::chrono::milliseconds wait)
{
    if (const std::optional<uint32_t> dotted = parseIPv4(host)) return dotted;
    if (!validHostName(host)) return std::nullopt;
    if (pendingLookups.fetch_add(1) >= kMaxPendingLookups) {
        --pendingLookups;
        return std::nullopt;
    }
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, name = std::string(host)] {
            pthread_setname_np(pthread_self(), "kvx-resolve");  // so hosts can tell our threads apart
            std::optional<uint32_t> address = lookUp(name);
            {
                const std::lock_guard guard(lookup->lock);
                lookup->address = address;
                lookup->finished = true;
            }
            lookup->done.notify_all();
            --pendingLookups;
        }).detach();
    } catch (const std::exception&) {
        --pendingLookups;
        return std::nullopt;
    }
    std::unique_lock guard(lookup->lock);
    if (!lookup->done.wait_for(guard, wait, [&] { return lookup->finished; })) return std::nullopt;
    return lookup->address;
}

}  // namespace kvx::platform
