// IPv4 addresses of the hosts that URLs name. A dotted address is taken as it is, without any
// lookup; a host name is looked up (the system's resolver: /etc/hosts, DNS) on a thread of its
// own. Callers that may block (the transfer workers, the blocking POST client, the actions)
// wait for it with a bound; the event loop's HTTP client is handed the answer (http_client.h).
#ifndef KVXCPS_PLATFORM_RESOLVE_H
#define KVXCPS_PLATFORM_RESOLVE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kvx::platform {

// How long one lookup may keep its caller waiting.
inline constexpr std::chrono::milliseconds kResolveWait{5000};
// Lookups that may be under way at once, those whose callers stopped waiting included; a
// lookup beyond them fails at once, so a silent resolver cannot gather threads.
inline constexpr int kMaxPendingLookups = 8;
// The longest host name a URL may carry (the DNS limit).
inline constexpr std::size_t kMaxHostNameBytes = 253;

// True for a host name that may be looked up and written into a Host line: labels of ASCII
// letters, digits and '-' (not at a label's ends), 1 to 63 bytes each, separated by single dots,
// at most kMaxHostNameBytes in all, and no address in a short or numeric form ("10.1.2",
// "0x7f000001"), which the resolver would read as one.
bool validHostName(std::string_view host);
// True for a host a request may go to: a dotted IPv4 address or a valid host name.
bool addressOrHostName(std::string_view host);

// Looks a valid host name up and gives its first IPv4 address (network byte order), or none.
// It may block for as long as the resolver takes.
using LookupFunction = std::function<std::optional<uint32_t>(const std::string& name)>;
// The system's resolver (getaddrinfo, IPv4 only).
std::optional<uint32_t> systemLookup(const std::string& name);

// Starts the lookup of a valid host name on a thread of its own, which calls `done` with the
// answer once the lookup returned, and nothing else; `done` must only hand it over in a
// thread-safe way. `lookup` null means systemLookup. False, and `done` never called, when the
// name is not valid, kMaxPendingLookups are under way, or no thread could be started.
bool startLookup(std::string_view host, std::function<void(std::optional<uint32_t>)> done,
                 LookupFunction lookup = nullptr);

// Lookups under way now (their threads not yet ended), for tests that wait for them.
int lookupsUnderWay();

// The address (network byte order) of `host`: a dotted IPv4 address as it is, else the first
// IPv4 address the resolver gives for a valid host name within `wait`. None when the name is
// not valid, not known, or not answered in time. Blocks its caller up to `wait`.
std::optional<uint32_t> resolveIPv4(std::string_view host, std::chrono::milliseconds wait = kResolveWait);

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_RESOLVE_H
