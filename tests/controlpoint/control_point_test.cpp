// The control point on a loop driven by the test with a manual clock: the search on every local
// address at creation and every 15 s, the address re-check, reference counting, and the
// teardown that reports every announced device removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <map>

#include "common/device_fixtures.h"
#include "common/isolated_network.h"
#include "common/ssdp_capture.h"
#include "controlpoint/control_point.h"
#include "controlpoint/discovery.h"

namespace kvx::cp {
namespace {

using namespace std::chrono_literals;

// Compared byte for byte, so header order, spacing and the closing blank line all count.
const char kExpectedSearch[] =
    "M-SEARCH * HTTP/1.1\r\nMX: 3\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "HOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n\r\n";

// Outlives the single test, which is why SetUp clears it.
std::vector<std::string> reported;  // loop thread only: the test drives the loop itself
void recordDiscover(CPMSDevice* d)
{
    reported.push_back("added " + d->UDN.value_or("?"));
}
void recordRemove(CPMSDevice* d)
{
    reported.push_back("removed " + d->UDN.value_or("?"));
}

// Gives the address in network byte order, the form that the address provider returns and
// cp->Addresses is compared with.
uint32_t ip(const char* dotted)
{
    return inet_addr(dotted);
}

// Runs a control point without a thread of its own: a test calls create(), enters trees with
// enterReady(), moves clock_ and calls turn() to let the loop act on it. finish() ends the test,
// and the control point must not be used after it.
class ControlPointTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_REQUIRE_ISOLATED_NETWORK();
        // Two addresses of our own namespace, each on one end of a veth pair.
        static const bool wired = test::AddVethPair("cpt0", "cpt1", "10.200.7.1/24", "10.200.7.2/24");
        // The static runs AddVethPair once per process, so a failure there fails each later test
        // of this fixture too.
        ASSERT_TRUE(wired);
        reported.clear();
        addresses_ = {ip("10.200.7.1"), ip("10.200.7.2"), ip("127.0.0.1")};
    }

    CPMSControlPoint* create()
    {
        ControlPointOptions options;
        // Reads addresses_ at the time of the call, so a test changes the local addresses by
        // assigning the vector.
        options.addressProvider = [this] { return addresses_; };
        CPMSControlPoint* cp = CPMSCreateControlPoint(loop_, recordDiscover, recordRemove, options);
        EXPECT_NE(cp, nullptr);
        return cp;
    }
    void turn() { loop_.runOnce(10ms); }
    void finish()
    {
        loop_.stop();
        loop_.run();  // destroys the control point
    }
    // A described tree in the tables, made ready as the description steps would.
    std::weak_ptr<CPMSDevice> enterReady(CPMSControlPoint* cp, const std::string& udn, const char* localAddress)
    {
        auto root = test::MakeMediaServer(udn);
        root->LocalAddress = localAddress;
        // Taken before the move below, which leaves root empty. The weak pointer lets a test see
        // when the tree is freed without keeping it alive.
        std::weak_ptr<CPMSDevice> watch = root;
        CPMSDevice* raw = root.get();
        CPMSEnterTree(cp, std::move(root));
        CPMSDeviceReady(raw);
        return watch;
    }

    // Declared before loop_, which holds a pointer to it and so must be destroyed first.
    platform::ManualClock clock_;
    platform::EventLoop loop_{&clock_};
    std::vector<uint32_t> addresses_;
};

TEST_F(ControlPointTest, SearchesOnEveryAddressAtOnceAndEvery15Seconds)
{
    // Opened before create(), because the first search goes out at creation and would otherwise be
    // missed.
    test::SsdpCapture capture({"10.200.7.1", "10.200.7.2", "127.0.0.1"});
    ASSERT_TRUE(capture.ok());
    create();
    auto first = capture.receive(2s, 3);
    std::vector<std::string> sources;
    for (const auto& d : first) {
        EXPECT_EQ(d.bytes, kExpectedSearch);
        sources.push_back(d.source);
    }
    // The order of arrival is not part of the test, only the set of source addresses.
    std::sort(sources.begin(), sources.end());
    EXPECT_THAT(sources, ::testing::ElementsAre("10.200.7.1", "10.200.7.2", "127.0.0.1"));

    // Stops 1 ms short of the interval. The next step reaches 15,000 ms exactly, and the one after
    // it 30,000 ms.
    clock_.advance(14999ms);
    turn();
    EXPECT_TRUE(capture.receive(200ms).empty()) << "nothing before 15 s";
    clock_.advance(1ms);
    turn();
    EXPECT_EQ(capture.receive(2s, 3).size(), 3u);
    clock_.advance(15000ms);
    turn();
    EXPECT_EQ(capture.receive(2s, 3).size(), 3u) << "the search timer re-arms itself";
    finish();
}

TEST_F(ControlPointTest, ReadyTreesAreAnnouncedAndTheTeardownReportsThemRemoved)
{
    CPMSControlPoint* cp = create();
    auto a = enterReady(cp, "a", "10.200.7.1");
    auto b = enterReady(cp, "b", "10.200.7.2");
    EXPECT_THAT(reported, ::testing::ElementsAre("added a", "added b"));
    {
        // ReferenceCount is read under DeviceLock. It is a field of its own, so the temporary
        // shared_ptr from a.lock() does not add to it.
        std::lock_guard lock(cp->DeviceLock);
        EXPECT_EQ(a.lock()->ReferenceCount, 2) << "the tables' reference and the announced device's";
    }
    finish();
    // Sorts from the third entry on: the additions keep their checked order, while the removals
    // may come in either order.
    std::sort(reported.begin() + 2, reported.end());
    EXPECT_THAT(reported, ::testing::ElementsAre("added a", "added b", "removed a", "removed b"));
    EXPECT_TRUE(a.expired());
    EXPECT_TRUE(b.expired());
}

TEST_F(ControlPointTest, DevicesReachedThroughAVanishedAddressAreRemovedAndSearchedFor)
{
    test::SsdpCapture capture({"10.200.7.1", "127.0.0.1"});
    CPMSControlPoint* cp = create();
    // Takes the datagrams of the first search out of the capture, so that the later receive sees
    // only the new search.
    capture.receive(1s, 3);
    auto gone = enterReady(cp, "gone", "10.200.7.2");
    auto kept = enterReady(cp, "kept", "10.200.7.1");
    std::shared_ptr<CPMSDevice> heldByClient = gone.lock();  // as a device object would hold it

    addresses_ = {ip("10.200.7.1"), ip("127.0.0.1")};
    turn();
    EXPECT_EQ(reported.size(), 2u) << "nothing happens before the monitor raises the flag";
    cp->AddressesChanged = true;
    turn();
    EXPECT_THAT(reported, ::testing::ElementsAre("added gone", "added kept", "removed gone"));
    EXPECT_TRUE(heldByClient->Removed.load());
    // Checked for null first: at -O2 GCC otherwise warns about the load through a null pointer.
    const std::shared_ptr<CPMSDevice> keptDevice = kept.lock();
    ASSERT_NE(keptDevice, nullptr);
    EXPECT_FALSE(keptDevice->Removed.load());
    EXPECT_EQ(capture.receive(2s, 2).size(), 2u) << "a new search on the remaining addresses";
    EXPECT_EQ(cp->Addresses, addresses_);
    {
        std::lock_guard lock(cp->TableLock);
        EXPECT_EQ(cp->DeviceByUDN.find("gone"), nullptr);
        EXPECT_NE(cp->DeviceByUDN.find("kept"), nullptr);
    }
    // Drops the last strong reference. That the tree expires now shows that the control point kept
    // none after the removal.
    heldByClient.reset();
    EXPECT_TRUE(gone.expired());
    finish();
}

TEST_F(ControlPointTest, AByebyeForAnEmbeddedDeviceRemovesTheWholeTreeAndExpiryDoesTooAfterMaxAge)
{
    CPMSControlPoint* cp = create();
    auto root = test::MakeMediaServer("root");
    auto embedded = std::make_unique<CPMSDevice>();
    embedded->UDN = "inner";
    embedded->DeviceType = "urn:schemas-upnp-org:device:MediaServer:1";
    // A raw pointer back up the tree; ownership runs downwards through EmbeddedDevices, so there
    // is no cycle.
    embedded->Parent = root.get();
    root->EmbeddedDevices.push_back(std::move(embedded));
    std::weak_ptr<CPMSDevice> watch = root;
    CPMSDevice* raw = root.get();
    CPMSEnterTree(cp, std::move(root));
    CPMSDeviceReady(raw);
    EXPECT_THAT(reported, ::testing::ElementsAre("added root", "added inner"));
    // Names only the inner device, yet the count goes from two lines to four: the removal climbs
    // to the root and reports both devices.
    CPMSOnSSDP(cp, "inner", false, "", 0, AnnouncementKind::Notify);
    EXPECT_EQ(reported.size(), 4u);
    EXPECT_TRUE(watch.expired());

    auto expiring = enterReady(cp, "short", "10.200.7.1");
    expiring.lock()->MaxAge = 0;  // already scheduled with 1800 s
    // The timer keeps the age it was set with, so the tree survives 1,799 s and goes at 1,800 s,
    // whatever MaxAge says now.
    clock_.advance(1799s);
    turn();
    EXPECT_FALSE(expiring.expired());
    clock_.advance(1s);
    turn();
    EXPECT_TRUE(expiring.expired());
    EXPECT_EQ(reported.back(), "removed short");
    finish();
}

// Embedded devices two levels down or deeper once took their parent's location before the
// parent had one, and were reported with none (and never as a local server).
TEST_F(ControlPointTest, EmbeddedDevicesAtEveryDepthTakeTheRootLocation)
{
    CPMSControlPoint* cp = create();
    auto root = test::MakeMediaServer("root", "http://127.0.0.1:9000/desc.xml");
    std::vector<CPMSDevice*> chain{root.get()};
    for (const char* udn : {"level1", "level2", "level3"}) {
        auto embedded = std::make_unique<CPMSDevice>();
        embedded->UDN = udn;
        embedded->DeviceType = "urn:schemas-upnp-org:device:MediaServer:1";
        embedded->Parent = chain.back();
        // The raw pointer is stored before the move. The new device is then last in the chain and
        // its parent is at size - 2: for level1 the chain is {root, level1}, and index 0 is the
        // root.
        chain.push_back(embedded.get());
        chain[chain.size() - 2]->EmbeddedDevices.push_back(std::move(embedded));
    }
    // Passes a copy of the shared_ptr, so root can still be used below. No embedded device was
    // given a location here, so the ones checked next come from this call.
    ASSERT_TRUE(CPMSEnterTree(cp, root));
    for (CPMSDevice* device : chain)
        EXPECT_EQ(device->LocationURL.value_or("none"), "http://127.0.0.1:9000/desc.xml") << *device->UDN;
    CPMSDeviceReady(root.get());
    EXPECT_THAT(reported, ::testing::ElementsAre("added root", "added level1", "added level2", "added level3"));
    finish();
}

}  // namespace
}  // namespace kvx::cp
