#include "controlpoint/subscription.h"

#include <algorithm>

#include "controlpoint/description.h"
#include "controlpoint/event_notify.h"
#include "platform/http_packet.h"
#include "platform/net_addresses.h"
#include "platform/resolve.h"
#include "platform/text.h"

namespace kvx::cp {
namespace {

// Which request a reply answers. A first SUBSCRIBE and the fresh one after a failed renewal
// may bring a new SID; a renewal keeps the one we have.
enum class RequestKind { Subscribe, Renewal, Resubscribe };

// The event URL of a service, when its host is a dotted address or a name that may be looked up.
std::optional<platform::HttpUrl> eventUrl(const CPMSService& service)
{
    if (!service.EventSubURL) return std::nullopt;
    auto url = platform::splitHttpUrl(*service.EventSubURL);
    if (!url || !platform::addressOrHostName(url->address)) return std::nullopt;
    return url;
}

std::string hostHeader(const platform::HttpUrl& url)
{
    return url.address + ":" + std::to_string(url.port);
}

int& pendingRenewals(CPMSDevice* device)
{
    return CPMSRoot(device)->PendingRenewals;
}

void addPendingRenewal(CPMSControlPoint* cp, CPMSDevice* device, int delta)
{
    std::lock_guard lock(cp->DeviceLock);
    pendingRenewals(device) += delta;
}

bool removed(CPMSDevice* device)
{
    return CPMSRoot(device)->Removed;
}

// A SUBSCRIBE that may bring a new SID is in flight to `address` from here until its reply
// has been handled; NOTIFYs from that address with a SID we do not know yet wait for it.
void countSubscribe(CPMSControlPoint* cp, const CPMSService* service, uint32_t address, int delta)
{
    if (delta > 0) {
        cp->SubscribePending.insert(service);
        ++cp->SubscribesInFlight[address];
        return;
    }
    cp->SubscribePending.erase(service);
    auto it = cp->SubscribesInFlight.find(address);
    if (it != cp->SubscribesInFlight.end() && --it->second <= 0) cp->SubscribesInFlight.erase(it);
}

void onReply(CPMSControlPoint* cp, CPMSService* service, RequestKind kind, uint32_t address,
             const platform::HttpClientReply& reply);

void scheduleRetry(CPMSControlPoint* cp, CPMSService* service, bool answered);

// Sends a built request to the server's address with the reference the request holds.
void sendRequest(CPMSControlPoint* cp, CPMSService* service, RequestKind kind, uint32_t address, uint16_t port,
                 std::string request)
{
    if (kind != RequestKind::Renewal) countSubscribe(cp, service, address, +1);
    service->Subscription.requestInFlight = true;
    cp->Http->queue(address, port, std::move(request),
                    [cp, service, kind, address](const platform::HttpClientReply& reply) {
                        onReply(cp, service, kind, address, reply);
                    });
}

// The lookup of an event URL's host name ended: the request goes to the address found. A name
// that is not found counts as an attempt without any reply.
void onEventHostResolved(CPMSControlPoint* cp, CPMSService* service, RequestKind kind, uint16_t port,
                         const std::string& request, const platform::HttpClientReply& lookup)
{
    CPMSSubscriptionState& state = service->Subscription;
    state.requestInFlight = false;
    if (!removed(service->Parent)) {
        if (lookup.peerAddress != 0) return sendRequest(cp, service, kind, lookup.peerAddress, port, request);
        state.freshWanted = false;
        scheduleRetry(cp, service, false);
    }
    CPMSRelease(service->Parent);  // the request's reference; the tree may go with it
}

// Queues a request for `service` with the reference its caller holds; false when nothing could
// be queued (the caller keeps the reference then). For an event URL that names a host, the
// address is looked up first (off the loop; the request counts as in flight meanwhile), so that
// the SUBSCRIBE is counted against the address its NOTIFYs will come from.
bool queueRequest(CPMSControlPoint* cp, CPMSService* service, RequestKind kind)
{
    std::optional<platform::HttpUrl> url = eventUrl(*service);
    if (!url) return false;
    std::optional<std::string> request;
    if (kind == RequestKind::Renewal) {
        if (service->SubscriptionID) request = BuildRenewalRequest(*url, *service->SubscriptionID);
    } else {
        const Text& local = service->Parent->LocalAddress;
        if (local && !local->empty()) request = BuildSubscribeRequest(*url, *local, cp->EventServer->port());
    }
    if (!request) return false;
    if (const std::optional<uint32_t> address = platform::parseIPv4(url->address)) {
        sendRequest(cp, service, kind, *address, url->port, std::move(*request));
        return true;
    }
    service->Subscription.requestInFlight = true;
    const uint16_t port = url->port;
    cp->Http->resolve(
        url->address, port,
        [cp, service, kind, port, request = std::move(*request)](const platform::HttpClientReply& lookup) {
            onEventHostResolved(cp, service, kind, port, request, lookup);
        });
    return true;
}

// Takes back the scheduled renewal or retry of a service, with the reference it held.
void cancelTimer(CPMSControlPoint* cp, CPMSService* service)
{
    if (!service->Subscription.timerScheduled) return;
    cp->Timers->removeAll(service);
    service->Subscription.timerScheduled = false;
    addPendingRenewal(cp, service->Parent, -1);
    CPMSRelease(service->Parent);  // the tables still hold the tree: it stays
}

// Timers of a service are keyed by the service, so that removing the device cancels them.
// Each holds a reference counted in PendingRenewals.
void scheduleForService(CPMSControlPoint* cp, CPMSService* service, platform::Duration delay,
                        void (*callback)(CPMSService*))
{
    cancelTimer(cp, service);
    CPMSAddRef(service->Parent);
    addPendingRenewal(cp, service->Parent, +1);
    service->Subscription.timerScheduled = true;
    cp->Timers->add(service, delay, [service, callback] {
        service->Subscription.timerScheduled = false;
        callback(service);
    });
}

void forgetSubscriptionId(CPMSControlPoint* cp, CPMSService* service)
{
    if (!service->SubscriptionID) return;
    CPMSService** entry = cp->ServiceBySID.find(*service->SubscriptionID);
    if (entry && *entry == service) cp->ServiceBySID.erase(*service->SubscriptionID);
    service->SubscriptionID.reset();
}

// A fresh SUBSCRIBE, with a reference the caller took: the server no longer knows our SID (it
// restarted, or let the subscription expire), or never gave one.
void sendFresh(CPMSControlPoint* cp, CPMSService* service)
{
    forgetSubscriptionId(cp, service);
    if (!queueRequest(cp, service, RequestKind::Resubscribe)) CPMSRelease(service->Parent);
}

// The retry timer's callback: the fresh SUBSCRIBE with the reference the timer held.
void retry(CPMSService* service)
{
    CPMSControlPoint* cp = service->Parent->ControlPoint;
    addPendingRenewal(cp, service->Parent, -1);
    sendFresh(cp, service);
}

// A fresh SUBSCRIBE now, with a reference of its own; any scheduled renewal or retry goes.
void subscribeAfresh(CPMSControlPoint* cp, CPMSService* service)
{
    cancelTimer(cp, service);
    CPMSAddRef(service->Parent);
    sendFresh(cp, service);
}

// An attempt failed: the next one after the backoff, for as long as the device is present.
void scheduleRetry(CPMSControlPoint* cp, CPMSService* service, bool answered)
{
    CPMSSubscriptionState& state = service->Subscription;
    state.failures = std::min(state.failures + 1, kMaxCountedFailures);
    state.lastUnanswered = !answered;
    scheduleForService(cp, service, RetryDelay(state.failures), retry);
}

// A 2xx reply: the first SID is kept, later ones (a renewal answered with another SID) change
// nothing. False when there is no SID to renew.
bool acceptGrant(CPMSControlPoint* cp, CPMSService* service, const platform::HttpHead& head)
{
    std::optional<std::string_view> sid = head.header("SID");
    if (sid && !sid->empty() && !service->SubscriptionID) {
        service->SubscriptionID = std::string(*sid);
        cp->ServiceBySID.findOrAdd(*sid) = service;
    }
    if (!service->SubscriptionID) return false;
    service->Subscription.failures = 0;
    service->Subscription.lastUnanswered = false;
    scheduleForService(cp, service, RenewalDelay(GrantedSeconds(head.header("TIMEOUT"))), CPMSRenewSubscription);
    return true;
}

void onReply(CPMSControlPoint* cp, CPMSService* service, RequestKind kind, uint32_t address,
             const platform::HttpClientReply& reply)
{
    if (kind != RequestKind::Renewal) countSubscribe(cp, service, address, -1);
    CPMSSubscriptionState& state = service->Subscription;
    state.requestInFlight = false;
    if (!removed(service->Parent)) {
        const bool granted = reply.head && reply.head->status >= 200 && reply.head->status <= 299;
        // After a restart that the server announced while this request was out, whatever it
        // answered belongs to the subscription it has forgotten. A renewal answered 412: the
        // server does not know our SID (it restarted, or dropped us). Both ask again at once.
        const bool forgotten = kind == RequestKind::Renewal && reply.head && reply.head->status == 412;
        if (state.freshWanted || forgotten) {
            state.freshWanted = false;
            state.failures = 0;
            subscribeAfresh(cp, service);
        } else if (!granted || !acceptGrant(cp, service, *reply.head)) {
            scheduleRetry(cp, service, reply.head != nullptr);
        }
    }
    if (kind != RequestKind::Renewal) CPMSReleaseHeldNotifies(cp, address);
    CPMSRelease(service->Parent);  // the request's reference; the tree may go with it
}

// Every service of the tree under `device`, embedded devices included.
template <class F>
void forEachService(CPMSDevice* device, F f)
{
    for (auto& service : device->Services) f(service.get());
    for (auto& embedded : device->EmbeddedDevices) forEachService(embedded.get(), f);
}

}  // namespace

std::optional<std::string> BuildSubscribeRequest(const platform::HttpUrl& eventUrl, std::string_view callbackAddress,
                                                 uint16_t callbackPort)
{
    platform::HttpPacket packet = platform::HttpPacket::request("SUBSCRIBE", eventUrl.path);
    packet.addHeader("HOST", hostHeader(eventUrl));
    packet.addHeader("NT", "upnp:event");
    packet.addHeader("TIMEOUT", kRequestedTimeout);
    packet.addHeader("User-Agent", kUserAgent);
    packet.addHeader("CALLBACK", "<http://" + std::string(callbackAddress) + ":" + std::to_string(callbackPort) +
                                     platform::requestTarget(eventUrl.path) + ">");
    return packet.serialize();
}

std::optional<std::string> BuildRenewalRequest(const platform::HttpUrl& eventUrl, std::string_view sid)
{
    platform::HttpPacket packet = platform::HttpPacket::request("SUBSCRIBE", eventUrl.path);
    packet.addHeader("HOST", hostHeader(eventUrl));
    packet.addHeader("SID", sid);
    packet.addHeader("TIMEOUT", kRequestedTimeout);
    packet.addHeader("User-Agent", kUserAgent);
    return packet.serialize();
}

int64_t GrantedSeconds(std::optional<std::string_view> timeout)
{
    if (!timeout) return kDefaultGrantedSeconds;
    std::string_view last = *timeout;
    if (const std::size_t dash = last.rfind('-'); dash != std::string_view::npos) last.remove_prefix(dash + 1);
    if (last.empty() || last.front() < '0' || last.front() > '9') return kDefaultGrantedSeconds;
    int64_t seconds = 0;
    for (char c : last) {
        if (c < '0' || c > '9') break;
        seconds = std::min(kMaxGrantedSeconds, seconds * 10 + (c - '0'));
    }
    return seconds;
}

platform::Duration RenewalDelay(int64_t grantedSeconds)
{
    return std::max(kMinRenewalDelay, platform::Duration{grantedSeconds / 2 * 1000});
}

platform::Duration RetryDelay(int32_t failures)
{
    platform::Duration delay = kFirstRetryDelay;
    for (int32_t n = 1; n < failures && delay < kMaxRetryDelay; ++n) delay *= 2;
    return std::min(delay, kMaxRetryDelay);
}

void CPMSSubscribe(CPMSService* service)
{
    if (!service || !service->Parent) return;
    CPMSDevice* device = service->Parent;
    CPMSControlPoint* cp = device->ControlPoint;
    if (!cp || !cp->EventServer || !cp->EventServer->ok() || removed(device)) return;
    if (service->SubscriptionID || cp->SubscribePending.contains(service)) return;
    CPMSAddRef(device);
    if (!queueRequest(cp, service, RequestKind::Subscribe)) CPMSRelease(device);
}

void CPMSRenewSubscription(CPMSService* service)
{
    CPMSControlPoint* cp = service->Parent->ControlPoint;
    const bool queued = queueRequest(cp, service, RequestKind::Renewal);
    addPendingRenewal(cp, service->Parent, -1);
    if (!queued) CPMSRelease(service->Parent);
}

void CPMSSubscribeDevice(CPMSDevice* device)
{
    if (!device) return;
    for (auto& service : device->Services) CPMSSubscribe(service.get());
    for (CPMSDevice* sibling : CPMSFollowingSiblings(device))
        for (auto& service : sibling->Services) CPMSSubscribe(service.get());
}

void CPMSRetryUnreachedSubscriptions(CPMSDevice* root)
{
    if (!root || !root->ControlPoint || removed(root)) return;
    CPMSControlPoint* cp = root->ControlPoint;
    forEachService(root, [cp](CPMSService* service) {
        const CPMSSubscriptionState& state = service->Subscription;
        if (state.timerScheduled && state.lastUnanswered && !state.requestInFlight) subscribeAfresh(cp, service);
    });
}

void CPMSResubscribeRestartedDevice(CPMSDevice* root)
{
    if (!root || !root->ControlPoint || removed(root)) return;
    CPMSControlPoint* cp = root->ControlPoint;
    forEachService(root, [cp](CPMSService* service) {
        CPMSSubscriptionState& state = service->Subscription;
        if (state.requestInFlight) {
            state.freshWanted = true;
        } else if (service->SubscriptionID || state.timerScheduled) {
            state.failures = 0;
            subscribeAfresh(cp, service);
        }
    });
}

}  // namespace kvx::cp
