// Event subscriptions for the services of announced media servers: the SUBSCRIBE that asks a
// service for its events, the renewal at half of the granted time, and one fresh SUBSCRIBE when
// a renewal fails.
//
// Threads: everything here runs on the control point's loop thread.
//
// References: each SUBSCRIBE or renewal in flight holds one reference on the device tree, and
// each scheduled renewal (or scheduled fresh SUBSCRIBE) holds one that is counted in the root's
// PendingRenewals, so that whoever removes the device can drop them all at once after
// cancelling the service timers. A reply that arrives after the device was removed only drops
// its reference: nothing new is scheduled for a removed device, so no tree is kept for ever.
//
// Per service: not subscribed -> requested (SUBSCRIBE in flight) -> subscribed (SubscriptionID
// set, renewal scheduled) -> renewing -> subscribed again on each 2xx reply. A refused or
// unanswered first SUBSCRIBE leaves the service unsubscribed; a failed renewal leads to one
// fresh SUBSCRIBE after kResubscribeDelay, and if that fails as well the service stays
// unsubscribed until the device is announced anew.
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
// The pause between a failed renewal and the fresh SUBSCRIBE that replaces it.
inline constexpr platform::Duration kResubscribeDelay{5000};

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

// Subscribes to the events of one service of an announced device. Does nothing for a service
// without a usable event URL, one already subscribed or being subscribed, a removed device, or
// when the event server is not listening.
void CPMSSubscribe(CPMSService* service);
// The renewal timer's callback: sends the renewal with the reference the timer held.
void CPMSRenewSubscription(CPMSService* service);
// Subscribes to every service of `device` and of each device that follows it under its parent.
void CPMSSubscribeDevice(CPMSDevice* device);

}  // namespace kvx::cp

#endif  // KVXCPS_CONTROLPOINT_SUBSCRIPTION_H
