/*
 * Assembles a control point by hand, gives its ownership to the main loop and keeps a plain
 * pointer for the targets. The address list is shared with the control point's provider, so a
 * later change reaches it.
 */
#include "support/memory_control_point.h"

#include <utility>

#include "controlpoint/tracking_limits.h"
#include "platform/http_client.h"
#include "support/memory_check.h"

namespace kvx::fuzz {

OfflineControlPoint::OfflineControlPoint(cp::CPMSDeviceSink discover, cp::CPMSDeviceSink remove,
                                         std::vector<uint32_t> addresses, Http http)
    : addresses_(std::make_shared<std::vector<uint32_t>>(std::move(addresses)))
{
    Check(loop_.ok() && parked_.ok(), "event loops made");
    auto cp = std::make_unique<cp::CPMSControlPoint>(loop_, discover, remove);
    // The lambda holds its own shared pointer and copies the list at each call.
    cp->AddressProvider = [addresses = addresses_] { return *addresses; };
    platform::HttpClientOptions options;
    options.maxConnections = cp::kMaxHttpConnections;
    options.maxConnectionsPerPeer = cp::kMaxHttpConnectionsPerAddress;
    cp->Http = std::make_unique<platform::HttpClient>(http == Http::OnLoop ? loop_ : parked_, options);
    cp->Timers = std::make_unique<platform::TimerMonitor>(loop_);
    cp->Addresses = cp->AddressProvider();
    cp_ = cp.get();
    loop_.addObject(std::move(cp));
}

OfflineControlPoint::~OfflineControlPoint()
{
    // Run after the stop, so that the loop winds down while the members are still alive.
    loop_.stop();
    loop_.run();
}

void OfflineControlPoint::advance(platform::Duration by)
{
    // The clock moves first, so the turn sees timers as due.
    clock_.advance(by);
    loop_.runOnce(platform::Duration{0});
}

void OfflineControlPoint::changeAddresses(std::vector<uint32_t> addresses)
{
    *addresses_ = std::move(addresses);
    cp_->AddressesChanged = true;
}

}  // namespace kvx::fuzz
