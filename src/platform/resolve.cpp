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

bool addressOrHostName(std::string_view host)
{
    return parseIPv4(host).has_value() || validHostName(host);
}

std::optional<uint32_t> systemLookup(const std::string& name)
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

bool startLookup(std::string_view host, std::function<void(std::optional<uint32_t>)> done, LookupFunction lookup)
{
    if (!validHostName(host)) return false;
    if (pendingLookups.fetch_add(1) >= kMaxPendingLookups) {
        --pendingLookups;
        return false;
    }
    try {
        std::thread([done = std::move(done), lookup = std::move(lookup), name = std::string(host)]() mutable {
            pthread_setname_np(pthread_self(), "kvx-resolve");  // so hosts can tell our threads apart
            std::optional<uint32_t> address;
            try {
                address = lookup ? lookup(name) : systemLookup(name);
            } catch (const std::exception&) {
                address.reset();
            }
            done(address);
            // What the hand-off holds goes before the lookup counts as ended.
            done = nullptr;
            lookup = nullptr;
            --pendingLookups;
        }).detach();
    } catch (const std::exception&) {
        --pendingLookups;
        return false;
    }
    return true;
}

int lookupsUnderWay()
{
    return pendingLookups.load();
}

std::optional<uint32_t> resolveIPv4(std::string_view host, std::chrono::milliseconds wait)
{
    if (const std::optional<uint32_t> dotted = parseIPv4(host)) return dotted;
    auto lookup = std::make_shared<Lookup>();
    const bool started = startLookup(host, [lookup](std::optional<uint32_t> address) {
        {
            const std::lock_guard guard(lookup->lock);
            lookup->address = address;
            lookup->finished = true;
        }
        lookup->done.notify_all();
    });
    if (!started) return std::nullopt;
    std::unique_lock guard(lookup->lock);
    if (!lookup->done.wait_for(guard, wait, [&] { return lookup->finished; })) return std::nullopt;
    return lookup->address;
}

}  // namespace kvx::platform
