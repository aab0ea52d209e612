/*
 * Sets up a fresh control point for each test on the fixture's loop, gathers device reports from
 * the recording sinks, and reads the control point's state under its own locks. Loop time comes
 * from a clock that moves only in advance(), while settle() waits in real time.
 */
#include "fault/support/control_point_fixture.h"

#include <arpa/inet.h>

#include <mutex>

#include "common/isolated_network.h"
#include "controlpoint/runtime.h"

namespace kvx::test {
namespace {

// The list is shared by the whole process and outlives a fixture, so SetUp empties it.
std::mutex reportsLock;
std::vector<std::string> reports;

void record(std::string line)
{
    std::lock_guard lock(reportsLock);
    reports.push_back(std::move(line));
}

void onAdded(cp::CPMSDevice* device)
{
    record("added " + device->UDN.value_or("?"));
}

void onRemoved(cp::CPMSDevice* device)
{
    record("removed " + device->UDN.value_or("?"));
}

}  // namespace

std::vector<std::string> DeviceReports()
{
    std::lock_guard lock(reportsLock);
    return reports;
}

void ControlPointFixture::SetUpTestSuite()
{
    EnterIsolatedNetwork();  // before any server of the test exists
}

void ControlPointFixture::SetUp()
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    {
        // The scope releases the lock before the control point is made, since the recording sinks
        // take the same lock.
        std::lock_guard lock(reportsLock);
        reports.clear();
    }
    cp::ControlPointOptions options;
    options.addressProvider = [] { return std::vector<uint32_t>{htonl(INADDR_LOOPBACK)}; };
    cp_ = useRuntimeSinks() ? cp::CPMSCreateControlPoint(loop_, cp::DiscoverSink, cp::RemoveSink, options)
                            : cp::CPMSCreateControlPoint(loop_, onAdded, onRemoved, options);
    ASSERT_NE(cp_, nullptr);
}

void ControlPointFixture::TearDown()
{
    // Stopping comes before the last run. After it cp_ must not be used, as the control point is
    // gone.
    loop_.stop();
    loop_.run();  // destroys the control point with whatever is still in flight
}

void ControlPointFixture::settle(std::chrono::milliseconds time)
{
    // The condition is never true, so the loop turns for the full time and the false result is
    // expected.
    pumpUntil([] { return false; }, time);
}

void ControlPointFixture::advance(platform::Duration d)
{
    clock_.advance(d);
    loop_.runOnce(std::chrono::milliseconds(0));
}

bool ControlPointFixture::inTables(const std::string& udn, const std::string& location)
{
    // One lock covers the three lookups, so an entry moving between tables under that lock can't
    // be missed.
    std::lock_guard lock(cp_->TableLock);
    return cp_->DeviceByUDN.find(udn) != nullptr || cp_->FetchByUDN.find(udn) != nullptr ||
           cp_->UDNByLocation.find(location) != nullptr;
}

std::size_t ControlPointFixture::trees()
{
    std::lock_guard lock(cp_->DeviceLock);
    return cp_->Trees.size();
}

std::size_t ControlPointFixture::pendingRequests() const
{
    return cp_->Http->pendingRequests();
}

}  // namespace kvx::test
