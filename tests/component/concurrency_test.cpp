// The component under concurrent use, end to end: media servers on addresses of the test's own
// namespace come and go while client threads call actions on the device objects they got,
// sinks are advised and unadvised from several threads (and from inside their own calls) while
// device and variable events flow, and the component is closed, opened again and finally
// released while actions are in flight. Each scenario checks its outcomes; run under
// ThreadSanitizer and AddressSanitizer it also shows no data race and no use of a freed record.
// Each runs on a thread of its own with a generous bound, so a deadlock fails instead of hanging.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/isolated_network.h"
#include "component/dispatch.h"
#include "component/kvxcps_object.h"
#include "component/support/component_threads.h"
#include "component/support/concurrency_clients.h"
#include "component/support/concurrency_server.h"
#include "component/support/concurrency_sink.h"
#include "component/support/recording_sink.h"
#include "controlpoint/runtime.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/module_lock.h"
#include "platform/com/utf.h"

namespace kvx::component {
namespace {

using namespace std::chrono_literals;
using test::ConcurrencyServer;
using test::DevicePool;
using test::ServerValues;
using test::SinkEvent;
using test::TallySink;

constexpr int kServers = 3;
constexpr const char* kServerAddresses[kServers] = {"10.203.0.2", "10.203.0.3", "10.203.0.4"};
constexpr int kClientThreads = 5;
constexpr int kCallsPerClient = 4000;
// Far beyond what a scenario needs (a few seconds, also under TSan): only a deadlock reaches it.
constexpr auto kScenarioLimit = 90s;
// How long one announcement (or byebye) is given to be reported before it is sent again, and
// how many times it is sent at most.
constexpr auto kReportWait = 250ms;
constexpr int kMaxSends = 20;
constexpr auto kDiscoveryLimit = 10s;

bool wireServers()
{
    return test::AddVethPair("ccr0", "ccr1", "10.203.0.1/24", "10.203.0.2/24") &&
           test::Run("ip addr add 10.203.0.3/24 dev ccr1") == 0 && test::Run("ip addr add 10.203.0.4/24 dev ccr1") == 0;
}

com::ComPtr<IKVXCPS> makeComponent()
{
    com::ComPtr<IKVXCPS> component;
    EXPECT_EQ(CreateKVXCPSInstance(nullptr, IID_IKVXCPS, component.out()), S_OK);
    return component;
}

std::vector<std::unique_ptr<ConcurrencyServer>> makeServers(bool answerSearches)
{
    std::vector<std::unique_ptr<ConcurrencyServer>> servers;
    for (int i = 0; i < kServers; ++i) {
        servers.push_back(std::make_unique<ConcurrencyServer>(i, kServerAddresses[i]));
        servers.back()->answerSearches(answerSearches);
    }
    return servers;
}

bool allOk(const std::vector<std::unique_ptr<ConcurrencyServer>>& servers)
{
    for (const auto& server : servers)
        if (!server->ok()) return false;
    return true;
}

// Sends `send` until `sink` has seen `count` device events `id` for the server (bounded).
bool sendUntilReported(const TallySink& sink, const ConcurrencyServer& server, LONG id, int count,
                       const std::function<void()>& send)
{
    for (int attempt = 0; attempt < kMaxSends; ++attempt) {
        send();
        const bool reported = sink.waitUntil(
            [&](const std::vector<SinkEvent>& events) {
                return test::CountDeviceEvents(events, server.udn(), id) >= count;
            },
            kReportWait);
        if (reported) return true;
    }
    return false;
}

bool waitForAdds(const TallySink& sink, int count)
{
    return sink.waitUntil(
        [&](const std::vector<SinkEvent>& events) {
            for (int i = 0; i < kServers; ++i)
                if (test::CountDeviceEvents(events, ServerValues::Udn(i), UPnPEvent_DeviceAdded) < count) return false;
            return true;
        },
        kDiscoveryLimit);
}

// The device events of `udn` alternate added, removed, ... and there are `cycles` of each.
void expectCycles(const TallySink& sink, const std::string& udn, int cycles)
{
    std::vector<LONG> expected;
    for (int c = 0; c < cycles; ++c) {
        expected.push_back(UPnPEvent_DeviceAdded);
        expected.push_back(UPnPEvent_DeviceRemoved);
    }
    EXPECT_EQ(sink.deviceHistory(udn), expected) << udn;
}

void expectCleanClients(const test::ClientTally& tally)
{
    EXPECT_TRUE(tally.faults.empty()) << ::testing::PrintToString(tally.faults);
    EXPECT_GT(tally.succeeded, 0) << "actions on present servers succeed";
}

// Calls made on a removed device's object after its removal fail; its getters still answer.
void expectGoneDevicesRefused(IKVXCPS* component, const DevicePool& pool)
{
    for (std::size_t i = 0; i < pool.size(); ++i) {
        DevicePool::Entry entry = pool.pick(i);
        ASSERT_TRUE(pool.knownGone(entry));
        ULONG id = 0;
        EXPECT_EQ(component->ContentDirectory_GetSystemUpdateID(entry.device.get(), &id), E_FAIL);
        BSTR name = nullptr;
        EXPECT_EQ(entry.device->GetFriendlyName(&name), S_OK);
        EXPECT_EQ(test::Utf8(name), "Concurrency server " + std::to_string(entry.server));
        SysFreeString(name);
    }
}

com::ComPtr<IKVXUpnpDevice> mapEntry(int server)
{
    return UdnDeviceMap::instance().find(com::utf16FromUtf8(ServerValues::Udn(server)));
}

// The device object the map holds for `server` once it is another one than `stale`. The map is
// written after the sinks' calls return, so a test woken by a sink waits for it (bounded).
com::ComPtr<IKVXUpnpDevice> awaitMapEntry(int server, const com::ComPtr<IKVXUpnpDevice>& stale)
{
    com::ComPtr<IKVXUpnpDevice> entry = mapEntry(server);
    for (int waited = 0; (!entry || entry == stale) && waited < 400; ++waited) {
        std::this_thread::sleep_for(5ms);
        entry = mapEntry(server);
    }
    return entry == stale ? com::ComPtr<IKVXUpnpDevice>() : entry;
}

class Concurrency : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!test::EnterIsolatedNetwork()) return;
        static const bool wired = wireServers();  // once per process, also under --gtest_repeat
        wired_ = wired;
    }

    void SetUp() override
    {
        KVX_REQUIRE_ISOLATED_NETWORK();
        ASSERT_TRUE(wired_);
        UdnDeviceMap::instance().clear();
        baselineLocks_ = com::moduleLockCount();
    }

    // Everything the scenario made is gone: no device object and no component is left alive.
    void expectNothingLeft()
    {
        UdnDeviceMap::instance().clear();
        EXPECT_EQ(com::moduleLockCount(), baselineLocks_) << "device objects or components leaked";
        EXPECT_FALSE(cp::ControlPointRunning());
    }

    static inline bool wired_ = false;
    int32_t baselineLocks_ = 0;
};

// Scenario 1: servers announce and leave in a loop while client threads call actions on the
// device objects they got, keeping them across the removals.
TEST_F(Concurrency, ServersComeAndGoWhileClientsCallActions)
{
    constexpr int kCycles = 4;
    test::RunBounded("servers coming and going", kScenarioLimit, [&] {
        auto servers = makeServers(false);
        ASSERT_TRUE(allOk(servers));
        TallySink tracker;
        DevicePool pool;
        pool.track(tracker);
        auto component = makeComponent();
        ASSERT_EQ(component->Advise(&tracker), S_OK);
        ASSERT_EQ(component->Open(nullptr), S_OK);

        test::ActionClients clients(component, pool, kClientThreads, kCallsPerClient, 20s);
        std::atomic<int> stuck{0};
        std::vector<std::thread> cyclers;
        for (auto& server : servers) {
            cyclers.emplace_back([&, s = server.get()] {
                for (int c = 1; c <= kCycles; ++c) {
                    if (!sendUntilReported(tracker, *s, UPnPEvent_DeviceAdded, c, [s] { s->announce(); })) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(60 + 40 * s->index()));
                    if (sendUntilReported(tracker, *s, UPnPEvent_DeviceRemoved, c, [s] { s->leave(); })) continue;
                    break;
                }
                if (test::CountDeviceEvents(tracker.events(), s->udn(), UPnPEvent_DeviceRemoved) != kCycles) ++stuck;
            });
        }
        for (auto& cycler : cyclers) cycler.join();
        const test::ClientTally tally = clients.join();

        EXPECT_EQ(stuck.load(), 0) << "every announcement and byebye was reported";
        for (const auto& server : servers) expectCycles(tracker, server->udn(), kCycles);
        expectCleanClients(tally);
        EXPECT_GT(tally.failedAsGone, 0) << "calls on devices known to be gone were made, and refused";
        for (int i = 0; i < kServers; ++i) {
            // Erased right after the sinks' calls for the last removal return.
            for (int waited = 0; mapEntry(i) && waited < 400; ++waited) std::this_thread::sleep_for(5ms);
            EXPECT_FALSE(mapEntry(i)) << "a removed server left the map";
        }
        expectGoneDevicesRefused(component.get(), pool);
        component->Close();
        EXPECT_EQ(tracker.references(), 1u);
        pool.clear();  // the last references, released after Close
    });
    expectNothingLeft();
}

// Scenario 2: sinks advised and unadvised from several threads while devices come and go and
// their variable events flow; sinks that unadvise themselves or another one from inside a call,
// and one that releases the last reference to a device inside its call.
TEST_F(Concurrency, SinksComeAndGoWhileEventsFlow)
{
    constexpr int kCycles = 3;
    constexpr int kChurnThreads = 3;
    constexpr int kChurnRounds = 400;
    constexpr auto kEventsPerPresence = 8;
    constexpr int kAddressFlaps = 6;
    constexpr const char* kFlappingAddress = "10.203.0.50/24";
    test::RunBounded("sinks coming and going", kScenarioLimit, [&] {
        auto servers = makeServers(false);
        ASSERT_TRUE(allOk(servers));
        auto component = makeComponent();
        IKVXCPS* raw = component.get();

        TallySink tracker;  // advised throughout: sees every event
        TallySink selfRemover, remover, victim, lateReleaser;
        std::atomic<bool> selfDone{false}, victimDone{false};
        std::atomic<HRESULT> selfResult{E_UNEXPECTED}, victimResult{E_UNEXPECTED};
        std::atomic<int> victimCallsAtUnadvise{-1};
        selfRemover.onAnyCall = [&] {
            if (!selfDone.exchange(true)) selfResult = raw->UnAdvise(&selfRemover);
        };
        remover.onAnyCall = [&] {
            if (victimDone.exchange(true)) return;
            victimCallsAtUnadvise = victim.calls();
            victimResult = raw->UnAdvise(&victim);
        };
        // Keeps the device object of each device event until the next one, and releases it
        // there: for a removal, that is the object's last reference and with it the last hold
        // on the removed tree.
        std::mutex keptLock;
        std::vector<IKVXUpnpDevice*> kept;
        std::atomic<int> lastReleases{0};
        lateReleaser.onDevice = [&](LONG, IKVXUpnpDevice* device) {
            std::lock_guard lock(keptLock);
            for (IKVXUpnpDevice* old : kept)
                if (old->Release() == 0) ++lastReleases;
            kept.clear();
            device->AddRef();
            kept.push_back(device);
        };
        for (TallySink* sink : {&tracker, &selfRemover, &remover, &victim, &lateReleaser})
            ASSERT_EQ(component->Advise(sink), S_OK);
        ASSERT_EQ(component->Open(nullptr), S_OK);

        std::array<TallySink, kChurnThreads * 2> churned;
        TallySink stranger;
        std::atomic<int> churnFaults{0};
        std::atomic<bool> stopChurn{false};
        std::vector<std::thread> churners;
        for (int t = 0; t < kChurnThreads; ++t) {
            churners.emplace_back([&, t] {
                TallySink& a = churned[2 * t];
                TallySink& b = churned[2 * t + 1];
                for (int round = 0; round < kChurnRounds && !stopChurn; ++round) {
                    if (raw->Advise(&a) != S_OK || raw->Advise(&b) != S_OK) ++churnFaults;
                    if (raw->UnAdvise(&a) != S_OK) ++churnFaults;
                    if (raw->UnAdvise(&stranger) != S_OK) ++churnFaults;
                    std::this_thread::sleep_for(1ms);
                    if (raw->UnAdvise(&b) != S_OK) ++churnFaults;
                }
            });
        }

        // Address changes are reported on the network monitor thread, so that sinks are also
        // called from two threads at once.
        std::thread flapper([&] {
            for (int k = 0; k < kAddressFlaps && !stopChurn; ++k) {
                test::Run(std::string("ip addr add ") + kFlappingAddress + " dev ccr0");
                std::this_thread::sleep_for(20ms);
                test::Run(std::string("ip addr del ") + kFlappingAddress + " dev ccr0");
                std::this_thread::sleep_for(20ms);
            }
        });

        std::atomic<int> stuck{0};
        std::array<std::atomic<int>, kServers> accepted{};
        std::vector<std::thread> cyclers;
        for (auto& server : servers) {
            cyclers.emplace_back([&, s = server.get()] {
                uint32_t next = static_cast<uint32_t>(s->index()) * ServerValues::kEventStride;
                for (int c = 1; c <= kCycles; ++c) {
                    if (!sendUntilReported(tracker, *s, UPnPEvent_DeviceAdded, c, [s] { s->announce(); })) break;
                    // Until the new subscription is granted, a NOTIFY carries the SID of the
                    // removed generation and is refused; only accepted ones count.
                    for (int e = 0; e < kEventsPerPresence; ++e) {
                        if (s->notifySystemUpdateId(++next) == 200) ++accepted[s->index()];
                        std::this_thread::sleep_for(5ms);
                    }
                    if (!sendUntilReported(tracker, *s, UPnPEvent_DeviceRemoved, c, [s] { s->leave(); })) break;
                }
                if (test::CountDeviceEvents(tracker.events(), s->udn(), UPnPEvent_DeviceRemoved) != kCycles) ++stuck;
            });
        }
        for (auto& cycler : cyclers) cycler.join();
        stopChurn = true;
        for (auto& churner : churners) churner.join();
        flapper.join();
        component->Close();

        EXPECT_EQ(stuck.load(), 0);
        EXPECT_EQ(churnFaults.load(), 0) << "every Advise and UnAdvise returned S_OK";
        for (const auto& server : servers) expectCycles(tracker, server->udn(), kCycles);

        // Variable events: each reached the tracker once, from its own server, while that server
        // was present.
        const std::vector<SinkEvent> events = tracker.events();
        std::array<int, kServers> received{};
        std::array<bool, kServers> present{};
        int outOfPresence = 0, foreign = 0;
        int networkEvents = 0;
        for (const SinkEvent& event : events) {
            if (event.id == UPnPEvent_NetworkChanged) {
                ++networkEvents;
                continue;
            }
            const int server = ServerValues::IndexOf(event.udn);
            ASSERT_GE(server, 0) << event.udn;
            if (event.id == UPnPEvent_DeviceAdded) present[server] = true;
            if (event.id == UPnPEvent_DeviceRemoved) present[server] = false;
            if (event.id != UPnPEvent_CDS_SystemUpdateID) continue;
            ++received[server];
            if (!present[server]) ++outOfPresence;
            if (event.value / ServerValues::kEventStride != static_cast<uint32_t>(server)) ++foreign;
        }
        int acceptedInAll = 0;
        for (int i = 0; i < kServers; ++i) {
            EXPECT_EQ(received[i], accepted[i].load()) << "server " << i << ": one delivery per accepted NOTIFY";
            acceptedInAll += accepted[i].load();
        }
        EXPECT_GT(acceptedInAll, 0) << "events flowed";
        EXPECT_EQ(outOfPresence, 0) << "no event for a device that is not present";
        EXPECT_EQ(foreign, 0) << "every event carries its own server's UDN";

        EXPECT_GT(networkEvents, 0) << "address changes were reported while the rest went on";

        // Each of the two dispatching threads may be in a dispatch whose snapshot of the sinks
        // was taken before the UnAdvise: that call still comes, nothing after it.
        constexpr int kDispatchThreads = 2;
        EXPECT_EQ(selfResult.load(), S_OK);
        EXPECT_GE(selfRemover.calls(), 1);
        EXPECT_LE(selfRemover.calls(), kDispatchThreads) << "a sink that unadvised itself is called no more";
        EXPECT_EQ(victimResult.load(), S_OK);
        ASSERT_GE(victimCallsAtUnadvise.load(), 0);
        EXPECT_LE(victim.calls(), victimCallsAtUnadvise.load() + kDispatchThreads)
            << "an unadvised sink gets at most the calls of the dispatches under way";
        EXPECT_GT(lastReleases.load(), 0) << "a removed device's last reference went inside a call";

        // After Close nothing is delivered, and every reference the component took is back.
        const int trackerCalls = tracker.calls();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(tracker.calls(), trackerCalls);
        for (TallySink* sink : {&tracker, &selfRemover, &remover, &victim, &lateReleaser, &stranger})
            EXPECT_EQ(sink->references(), 1u);
        for (const TallySink& sink : churned) EXPECT_EQ(sink.references(), 1u);
        for (IKVXUpnpDevice* device : kept) device->Release();
        kept.clear();
    });
    expectNothingLeft();
}

// Scenario 3a: Close, and a fresh Open, while client threads have actions in flight.
TEST_F(Concurrency, CloseAndOpenWhileActionsAreInFlight)
{
    constexpr int kRounds = 3;
    constexpr int kCallsPerRound = 40;
    test::RunBounded("close and open under load", kScenarioLimit, [&] {
        auto servers = makeServers(true);
        ASSERT_TRUE(allOk(servers));
        for (auto& server : servers) server->setActionDelay(5ms);  // keeps actions in flight
        TallySink tracker;
        DevicePool pool;
        pool.track(tracker);
        auto component = makeComponent();
        com::ComPtr<IKVXCPS2> byUdn;
        ASSERT_EQ(component->QueryInterface(IID_IKVXCPS2, byUdn.out()), S_OK);
        // Calls fail at once while the component is closed, so a fixed budget can run out before
        // the last round (sooner in an optimised build); the clients run until joined instead.
        constexpr int kUnboundedCalls = 10'000'000;
        test::ActionClients clients(component, pool, kClientThreads, kUnboundedCalls, 30s);
        for (int round = 1; round <= kRounds; ++round) {
            ASSERT_EQ(component->Advise(&tracker), S_OK) << "Close released the sinks";
            ASSERT_EQ(component->Open(nullptr), S_OK) << round;
            ASSERT_TRUE(waitForAdds(tracker, round)) << "round " << round;
            const int before = clients.calls();
            for (int waited = 0; clients.calls() < before + kCallsPerRound && waited < 1000; ++waited)
                std::this_thread::sleep_for(5ms);
            EXPECT_GE(clients.calls(), before + kCallsPerRound);
            ASSERT_EQ(component->Close(), S_OK);
            pool.closed();
            EXPECT_FALSE(cp::ControlPointRunning());
            EXPECT_EQ(tracker.references(), 1u);

            // Every device of the closed period is gone, also when reached through the map.
            expectGoneDevicesRefused(component.get(), pool);
            for (int i = 0; i < kServers; ++i) {
                com::Bstr udn(com::bstrFromUtf8(ServerValues::Udn(i)));
                com::Bstr object(com::bstrFromUtf8("0")), flag(com::bstrFromUtf8("BrowseMetadata"));
                BSTR result = nullptr;
                ULONG returned = 0, total = 0, update = 0;
                EXPECT_EQ(byUdn->ContentDirectory_BrowseByUDN(udn.get(), object.get(), flag.get(), nullptr, 0, 0,
                                                              nullptr, &result, &returned, &total, &update),
                          E_FAIL);
                SysFreeString(result);
            }
        }
        const test::ClientTally tally = clients.join();
        expectCleanClients(tally);
        EXPECT_GT(tally.failedAsGone, 0);
        for (int i = 0; i < kServers; ++i)
            EXPECT_EQ(test::CountDeviceEvents(tracker.events(), ServerValues::Udn(i), UPnPEvent_DeviceAdded), kRounds)
                << "found once per open period";
        pool.clear();
    });
    expectNothingLeft();
}

// Scenario 3b: the component is opened on one thread and its last reference goes on another,
// a client thread that ends while the others still call actions: that Release closes it.
TEST_F(Concurrency, TheLastReleaseOnAClientThreadClosesTheComponent)
{
    test::RunBounded("last release on a client thread", kScenarioLimit, [&] {
        auto servers = makeServers(true);
        ASSERT_TRUE(allOk(servers));
        for (auto& server : servers) server->setActionDelay(2ms);
        TallySink tracker;
        DevicePool pool;
        pool.track(tracker);

        std::promise<com::ComPtr<IKVXCPS>> opened;
        std::thread opener([&] {
            auto component = makeComponent();
            component->Advise(&tracker);
            EXPECT_EQ(component->Open(nullptr), S_OK);
            opened.set_value(std::move(component));
        });
        com::ComPtr<IKVXCPS> component = opened.get_future().get();
        opener.join();
        ASSERT_TRUE(component);
        ASSERT_TRUE(waitForAdds(tracker, 1));

        auto clients = std::make_unique<test::ActionClients>(component, pool, kClientThreads, 60, 10s);
        component.reset();  // the clients hold the component now; the last of them closes it
        EXPECT_TRUE(cp::ControlPointRunning());
        const test::ClientTally tally = clients->finish();
        clients.reset();
        pool.closed();
        expectCleanClients(tally);
        EXPECT_FALSE(cp::ControlPointRunning()) << "the last Release closed the component";
        EXPECT_EQ(tracker.references(), 1u);

        // A fresh component refuses the device objects of the one released, starts a fresh
        // runtime and finds the servers again.
        auto fresh = makeComponent();
        expectGoneDevicesRefused(fresh.get(), pool);
        const com::ComPtr<IKVXUpnpDevice> stale = mapEntry(0);
        ASSERT_EQ(fresh->Advise(&tracker), S_OK);
        ASSERT_EQ(fresh->Open(nullptr), S_OK);
        ASSERT_TRUE(waitForAdds(tracker, 2));
        com::ComPtr<IKVXUpnpDevice> found = awaitMapEntry(0, stale);
        ASSERT_TRUE(found);
        ULONG id = 0;
        EXPECT_EQ(fresh->ContentDirectory_GetSystemUpdateID(found.get(), &id), S_OK);
        EXPECT_EQ(id, ServerValues::SystemUpdateId(0));
        found.reset();
        fresh->Close();
        pool.clear();
    });
    expectNothingLeft();
}

// Scenario 3c: the last reference goes inside a sink call, on the control-point thread itself;
// the runtime stops from within and the next Open starts cleanly.
TEST_F(Concurrency, TheLastReleaseInsideASinkCallStopsTheRuntime)
{
    test::RunBounded("last release inside a sink call", kScenarioLimit, [&] {
        auto servers = makeServers(true);
        ASSERT_TRUE(allOk(servers));
        TallySink holder;
        std::atomic<IKVXCPS*> held{nullptr};
        std::atomic<ULONG> leftAfterRelease{99};
        std::promise<void> released;
        holder.onDevice = [&](LONG, IKVXUpnpDevice*) {
            if (IKVXCPS* component = held.exchange(nullptr)) {
                leftAfterRelease = component->Release();
                released.set_value();
            }
        };
        {
            auto component = makeComponent();
            ASSERT_EQ(component->Advise(&holder), S_OK);
            held = component.get();
            ASSERT_EQ(component->Open(nullptr), S_OK);
            (void)component.detach();  // the sink holds the only reference now
        }
        ASSERT_EQ(released.get_future().wait_for(kDiscoveryLimit), std::future_status::ready);
        // The dispatch under way holds the component until its sink calls return; the
        // component goes, and stops the runtime, right after.
        EXPECT_EQ(leftAfterRelease.load(), 1u);
        for (int waited = 0; cp::ControlPointRunning() && waited < 200; ++waited) std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(cp::ControlPointRunning());
        // The call under way held its own reference on the sink; once it returned, only ours is left.
        for (int waited = 0; holder.references() != 1u && waited < 200; ++waited) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(holder.references(), 1u);
        // The threads could not join themselves; the next Close, even of a component that was
        // never opened, joins them.
        makeComponent()->Close();
        EXPECT_EQ(test::ComponentThreads(), 0) << "threads of the released component still run";

        TallySink tracker;
        auto fresh = makeComponent();
        const com::ComPtr<IKVXUpnpDevice> stale = mapEntry(1);
        ASSERT_EQ(fresh->Advise(&tracker), S_OK);
        ASSERT_EQ(fresh->Open(nullptr), S_OK);
        ASSERT_TRUE(waitForAdds(tracker, 1));
        com::ComPtr<IKVXUpnpDevice> found = awaitMapEntry(1, stale);
        ASSERT_TRUE(found);
        ULONG id = 0;
        EXPECT_EQ(fresh->ContentDirectory_GetSystemUpdateID(found.get(), &id), S_OK);
        EXPECT_EQ(id, ServerValues::SystemUpdateId(1));
        found.reset();
        fresh->Close();
        EXPECT_EQ(tracker.references(), 1u);
    });
    expectNothingLeft();
}

// Scenario 3d: the last reference goes inside a sink call on the control-point thread while a
// sink call on the network monitor thread is under way. The monitor thread's dispatch goes on
// to the next sink of a component that is still open, and the component goes once both
// dispatches have returned.
TEST_F(Concurrency, TheLastReleaseOnOneRuntimeThreadWaitsForTheOtherThreadsDispatch)
{
    constexpr const char* kAddress = "10.203.0.60/24";
    test::RunBounded("last release while the other thread dispatches", kScenarioLimit, [&] {
        auto servers = makeServers(false);
        ASSERT_TRUE(allOk(servers));
        TallySink blocker, releaser, witness;
        std::atomic<IKVXCPS*> held{nullptr};
        std::atomic<bool> blocked{false}, witnessed{false}, openInCall{false};
        std::promise<void> entered, released;
        std::shared_future<void> releasedFuture = released.get_future().share();
        blocker.onNetwork = [&] {
            if (blocked.exchange(true)) return;
            entered.set_value();
            releasedFuture.wait_for(kDiscoveryLimit);
            std::this_thread::sleep_for(20ms);  // the other dispatch returns meanwhile
        };
        releaser.onDevice = [&](LONG, IKVXUpnpDevice*) {
            if (IKVXCPS* component = held.exchange(nullptr)) {
                component->Release();
                released.set_value();
            }
        };
        std::promise<void> witnessCalled;
        witness.onNetwork = [&] {
            if (witnessed.exchange(true)) return;
            openInCall = cp::ControlPointRunning();
            witnessCalled.set_value();
        };
        {
            auto component = makeComponent();
            for (TallySink* sink : {&blocker, &releaser, &witness}) ASSERT_EQ(component->Advise(sink), S_OK);
            held = component.get();
            ASSERT_EQ(component->Open(nullptr), S_OK);
            (void)component.detach();  // the releasing sink holds the only reference now
        }
        ASSERT_EQ(test::Run(std::string("ip addr add ") + kAddress + " dev ccr0"), 0);
        const bool inNetworkCall = entered.get_future().wait_for(kDiscoveryLimit) == std::future_status::ready;
        bool releasedInCall = false;
        for (int attempt = 0; inNetworkCall && !releasedInCall && attempt < kMaxSends; ++attempt) {
            servers[0]->announce();
            releasedInCall = releasedFuture.wait_for(kReportWait) == std::future_status::ready;
        }
        test::Run(std::string("ip addr del ") + kAddress + " dev ccr0");
        ASSERT_TRUE(inNetworkCall) << "the address change was reported";
        ASSERT_TRUE(releasedInCall) << "the server was reported";
        ASSERT_EQ(witnessCalled.get_future().wait_for(kDiscoveryLimit), std::future_status::ready);
        EXPECT_TRUE(openInCall.load()) << "a sink was called after its component was released and closed";
        for (int waited = 0; cp::ControlPointRunning() && waited < 200; ++waited) std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(cp::ControlPointRunning()) << "the component went once the dispatches returned";

        // The next component reaps the threads left by that stop and starts afresh.
        auto fresh = makeComponent();
        ASSERT_EQ(fresh->Open(nullptr), S_OK);
        fresh->Close();
        for (TallySink* sink : {&blocker, &releaser, &witness}) EXPECT_EQ(sink->references(), 1u);
    });
    expectNothingLeft();
}

}  // namespace
}  // namespace kvx::component
