// Event subscriptions for the services of announced media servers: the SUBSCRIBE that asks a
// service for its events, the renewal at half of the granted time, and the fresh SUBSCRIBEs
// that replace a subscription that failed or that the server forgot.
//
// Threads: everything here runs on the control point's loop thread.
//
// References: each SUBSCRIBE or renewal in flight holds one reference on the device tree, and
// each scheduled renewal (or scheduled retry) holds one that is counted in the root's
// PendingRenewals, so that whoever removes the device can drop them all at once after
// cancelling the service timers. A reply that arrives after the device was removed only drops
// its reference: nothing new is scheduled for a removed device, so no tree is kept for ever.
//
// Per service: not subscribed -> requested (SUBSCRIBE in flight) -> subscribed (SubscriptionID
// set, renewal scheduled) -> renewing -> subscribed again on each 2xx reply. While the device is
// present a service is never given up: a refused or unanswered SUBSCRIBE, a 2xx without SID or
// a failed renewal leads to a fresh SUBSCRIBE after RetryDelay (5 s, doubling up to 5 min); a
// renewal answered 412 (the server does not know the SID) to one at once. Two things bring a
// waiting retry forward: the device announcing itself or answering a search after an attempt
// got no reply at all (it is reachable again), and the device saying it restarted (its
// BOOTID grew), which renews nothing but subscribes every service afresh.
#ifndef KVXCPS_CONTROLPOINT_SUBSCRIPTION_H
#define KVXCPS_CONTROLPOINT_SUBSCRIPTION_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "controlpoint/control_point.h"
#include "platform/text.h"

namespace kvx::cp {

// The subscription time we ask for. Servers grant what they like: rygel grants 300 s whatever
// is asked, minidlna 180 s at first and 300 s on renewal.
inline constexpr char kRequestedTimeout[] = "Second-180";
// The granted time taken for a TIMEOUT without a number ("Second-infinite") and for a 2xx reply
// without TIMEOUT: renewing at half of it keeps such a subscription alive on any server that
// honours the usual default.
inline constexpr int64_t kDefaultGrantedSeconds = 1800;
// Granted times beyond this are taken as this (68 years): no overflow in the delay arithmetic.
inline constexpr int64_t kMaxGrantedSeconds = INT32_MAX;
// A renewal never follows its reply sooner than this, however short the granted time, so that
// a server granting 0 or 1 s cannot drive us into a tight loop.
inline constexpr platform::Duration kMinRenewalDelay{1000};
// The retry backoff: the pause before the fresh SUBSCRIBE after the first failed attempt (and
// after a failed renewal), doubled after each further failure up to kMaxRetryDelay.
inline constexpr platform::Duration kFirstRetryDelay{5000};
inline constexpr platform::Duration kMaxRetryDelay{300000};
inline constexpr platform::Duration kResubscribeDelay = kFirstRetryDelay;
// Failures in a row are counted up to this; the delay has long reached its bound by then.
inline constexpr int32_t kMaxCountedFailures = 64;

// The bytes of the first SUBSCRIBE for the event URL, with our callback address and port:
// SUBSCRIBE <path> HTTP/1.1, then HOST, NT, TIMEOUT, User-Agent, CALLBACK. nullopt when a piece
// cannot go into a request (a path with a space or a control character).
std::optional<std::string> BuildSubscribeRequest(const platform::HttpUrl& eventUrl, std::string_view callbackAddress,
                                                 uint16_t callbackPort);
// The bytes of a renewal: SUBSCRIBE <path> HTTP/1.1, then HOST, SID, TIMEOUT, User-Agent.
std::optional<std::string> BuildRenewalRequest(const platform::HttpUrl& eventUrl, std::string_view sid);

// The granted time of a TIMEOUT value: the decimal number that starts its last "-"-separated
// part ("Second-1800" gives 1800). kDefaultGrantedSeconds without a value or without a number.
int64_t GrantedSeconds(std::optional<std::string_view> timeout);
// When to renew a subscription granted for `grantedSeconds`: half of it, rounded down to whole
// seconds, and never sooner than kMinRenewalDelay.
platform::Duration RenewalDelay(int64_t grantedSeconds);
// The pause before the next attempt after `failures` (1 or more) failed ones in a row.
platform::Duration RetryDelay(int32_t failures);

// Subscribes to the events of one service of an announced device. Does nothing for a service
// without a usable event URL, one already subscribed or being subscribed, a removed device, or
// when the event server is not listening.
void CPMSSubscribe(CPMSService* service);
// The renewal timer's callback: sends the renewal with the reference the timer held.
void CPMSRenewSubscription(CPMSService* service);
// Subscribes to every service of `device` and of each device that follows it under its parent.
void CPMSSubscribeDevice(CPMSDevice* device);

// The device under `root` was heard from (an alive or a search reply): each of its services
// whose last attempt got no reply at all and that waits for its retry is subscribed at once.
void CPMSRetryUnreachedSubscriptions(CPMSDevice* root);
// The device under `root` restarted: every service subscribed or waiting for a retry is
// subscribed afresh at once (its SID forgotten); one whose request is in flight right after its
// reply.
void CPMSResubscribeRestartedDevice(CPMSDevice* root);

}  // namespace kvx::cp

#endif  // KVXCPS_CONTROLPOINT_SUBSCRIPTION_H
