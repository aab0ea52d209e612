// The component's open/close life, its management methods and the action lock, with the real
// runtime running inside the test's own network namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "common/device_fixtures.h"
#include "common/fake_http_server.h"
#include "common/isolated_network.h"
#include "common/ssdp_capture.h"
#include "component/device_object.h"
#include "component/kvxcps_object.h"
#include "component/support/recording_sink.h"
#include "controlpoint/runtime.h"
#include "platform/com/com_ptr.h"
#include "platform/net_addresses.h"

namespace kvx::component {
namespace {

using namespace std::chrono_literals;
using test::RecordingSink;

com::ComPtr<IKVXCPS> makeComponent()
{
    // The returned pointer holds the only reference, so letting it go out of scope is the
    // component's final release. EXPECT is used because a fatal gtest assertion cannot stand in a
    // function that returns a value.
    com::ComPtr<IKVXCPS> component;
    EXPECT_EQ(CreateKVXCPSInstance(nullptr, IID_IKVXCPS, component.out()), S_OK);
    return component;
}

// A host window that notes each message instead of showing it. The callback captures nothing and
// finds its object through `self`; the cast back is valid because the constructor installs the
// callback on a Window only.
struct Window : KVXCPS_WINDOW {
    std::vector<std::tuple<UINT, WPARAM, LPARAM>> posted;
    Window()
    {
        post = [](KVXCPS_WINDOW* self, UINT m, WPARAM w, LPARAM l) {
            static_cast<Window*>(self)->posted.emplace_back(m, w, l);
        };
    }
};

TEST(Component, ManagementMethodsWithoutOpen)
{
    auto component = makeComponent();
    // GetProperty succeeds without writing its output, and the odd starting value is what makes
    // that visible.
    LONG value = 77;
    EXPECT_EQ(component->GetProperty(3, &value), S_OK);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(component->SetProperty(3, 5), S_OK);
    EXPECT_EQ(component->SETEvent(), S_OK);
    // The window comes from Open, so before any Open there is none to post to.
    EXPECT_EQ(component->PostWindowMessage(1, 2, 3), E_POINTER);
    EXPECT_EQ(component->Advise(nullptr), E_POINTER);
    EXPECT_EQ(component->UnAdvise(nullptr), E_POINTER);
    EXPECT_EQ(component->Close(), S_OK) << "a Close before any Open";
    EXPECT_FALSE(cp::ControlPointRunning());
}

TEST(Component, SinksAdvisedTwiceStandTwiceAndCloseReleasesEveryEntry)
{
    auto component = makeComponent();
    RecordingSink sink, stranger;
    EXPECT_EQ(component->Advise(&sink), S_OK);
    EXPECT_EQ(component->Advise(&sink), S_OK);
    // The sink starts with one reference of its own, and each of the two entries adds one: 1 + 2 =
    // 3.
    EXPECT_EQ(sink.references(), 3u);
    // Removing a sink that was never advised succeeds and must not release it, or the count would
    // drop below what its owner holds.
    EXPECT_EQ(component->UnAdvise(&stranger), S_OK);
    EXPECT_EQ(stranger.references(), 1u);
    EXPECT_EQ(component->UnAdvise(&sink), S_OK);
    EXPECT_EQ(sink.references(), 2u) << "one UnAdvise removes one entry";
    EXPECT_EQ(static_cast<CKVXCPS*>(component.get())->SnapshotSinks().size(), 1u);
    component->Close();
    // Close gave back the reference of the entry that was still standing, which leaves the sink's
    // own.
    EXPECT_EQ(sink.references(), 1u);
}

TEST(Component, QueryInterfaceAnswersItsThreeInterfacesWithOneIdentity)
{
    auto component = makeComponent();
    com::ComPtr<IUnknown> unknown;
    ASSERT_EQ(component->QueryInterface(IID_IUnknown, unknown.out()), S_OK);
    EXPECT_EQ(unknown.get(), static_cast<IUnknown*>(component.get()));
    // COM compares objects by their IUnknown pointer. The pointers of the separate interfaces may
    // differ from each other, but asking any of them for IUnknown has to lead back to the same
    // address.
    for (const IID* iid : {&IID_IKVXCPS, &IID_IKVXCPS2, &IID_IKVXCPSLocal}) {
        com::ComPtr<IUnknown> other, back;
        ASSERT_EQ(component->QueryInterface(*iid, other.out()), S_OK);
        ASSERT_EQ(other->QueryInterface(IID_IUnknown, back.out()), S_OK);
        EXPECT_EQ(back.get(), unknown.get());
    }
    // Starting from a non-null value shows that a refused QueryInterface clears the output, so a
    // caller never sees a stale pointer.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(component->QueryInterface(IID_IKVXUpnpDevice, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
}

TEST(Component, OpenCloseAndTheOneRuntimeRule)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    auto first = makeComponent();
    auto second = makeComponent();
    Window window;
    // Repeating the cycle shows that Close gives up everything the next Open needs, in the same
    // component and the same process.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(first->Open(&window), S_OK) << round;
        EXPECT_TRUE(cp::ControlPointRunning());
        EXPECT_EQ(first->Open(&window), E_FAIL) << "a second Open without Close";
        EXPECT_EQ(second->Open(nullptr), E_FAIL) << "one open component per process";
        // The second component owns no runtime after its refused Open, so its Close must leave the
        // one of the first component running.
        EXPECT_EQ(second->Close(), S_OK);
        EXPECT_TRUE(cp::ControlPointRunning()) << "a Close of a component that is not open changes nothing";
        EXPECT_EQ(first->PostWindowMessage(7, 8, 9), S_OK);
        EXPECT_EQ(first->Close(), S_OK);
        EXPECT_FALSE(cp::ControlPointRunning());
        EXPECT_EQ(first->Close(), S_OK);
    }
    EXPECT_EQ(first->PostWindowMessage(10, 11, 12), S_OK) << "still posts to the window of the last Open";
    // Three rounds with one message each and the one after the last Close make 4, so Open and
    // Close themselves post nothing to the window.
    ASSERT_EQ(window.posted.size(), 4u);
    EXPECT_EQ(window.posted.back(), std::make_tuple(UINT{10}, WPARAM{11}, LPARAM{12}));
    // The refused attempts in the loop leave no mark on the second component: once the first is
    // closed, it opens normally.
    ASSERT_EQ(second->Open(nullptr), S_OK);
    second->Close();
}

TEST(Component, FinalReleaseWhileOpenClosesFirst)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    // Declared outside the block, the sink outlives the component, whose final release has to stop
    // the runtime and drop the sink without an explicit Close.
    RecordingSink sink;
    {
        auto component = makeComponent();
        component->Advise(&sink);
        ASSERT_EQ(component->Open(nullptr), S_OK);
    }
    EXPECT_FALSE(cp::ControlPointRunning());
    EXPECT_EQ(sink.references(), 1u);
}

TEST(Component, OpenSearchesOnEveryLocalAddress)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    // The pair gives the test's namespace a second address beside loopback, so there are two
    // sources to search from.
    ASSERT_TRUE(test::AddVethPair("lct0", "lct1", "10.200.8.1/24"));
    // The capture has to listen before Open, because the searches go out as soon as the component
    // starts.
    test::SsdpCapture capture({"10.200.8.1", "127.0.0.1"});
    auto component = makeComponent();
    ASSERT_EQ(component->Open(nullptr), S_OK);
    auto searches = capture.receive(3s, 2);
    component->Close();
    test::Run("ip link del lct0");
    std::vector<std::string> sources;
    for (const auto& d : searches) {
        EXPECT_THAT(d.bytes, ::testing::StartsWith("M-SEARCH * HTTP/1.1\r\nMX: 3\r\n"));
        sources.push_back(d.source);
    }
    // The order in which the two searches arrive is not fixed, so the sources are sorted before
    // they are compared; the list also shows one datagram from each address.
    std::sort(sources.begin(), sources.end());
    EXPECT_THAT(sources, ::testing::ElementsAre("10.200.8.1", "127.0.0.1"));
}

// A network event line "network N a1 ... aN" whose count matches its list, which ends with
// the loopback address, and which does (or does not) hold `address`.
bool wellFormedNetworkLine(const std::string& line, const std::string& address, bool present)
{
    std::istringstream in(line);
    std::string word, last;
    int count = -1, listed = 0;
    bool holds = false;
    in >> word >> count;
    if (word != "network") return false;
    while (in >> word) {
        ++listed;
        last = word;
        holds = holds || word == address;
    }
    return count == listed && last == "127.0.0.1" && holds == present;
}

TEST(Component, AddressChangesReachTheSinksWithLoopbackLast)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    ASSERT_TRUE(test::AddVethPair("nct0", "nct1"));
    auto component = makeComponent();
    RecordingSink sink;
    // The sink is advised before Open so that it misses no event from the runtime's start onwards.
    component->Advise(&sink);
    ASSERT_EQ(component->Open(nullptr), S_OK);
    ASSERT_EQ(test::Run("ip addr add 10.200.9.1/24 dev nct0"), 0);
    // The report arrives from another thread some time after the command returns, so the test
    // waits for a matching line instead of reading the list at once.
    EXPECT_TRUE(sink.waitForLine([](const std::string& l) { return wellFormedNetworkLine(l, "10.200.9.1", true); }, 5s))
        << ::testing::PrintToString(sink.lines());
    // A line without the address could also date from before it was added, so a match alone would
    // prove little. The count taken here and the check of the last line tie the result to the
    // removal.
    const std::size_t afterAdd = sink.lines().size();
    ASSERT_EQ(test::Run("ip addr del 10.200.9.1/24 dev nct0"), 0);
    EXPECT_TRUE(
        sink.waitForLine([&](const std::string& l) { return wellFormedNetworkLine(l, "10.200.9.1", false); }, 5s))
        << ::testing::PrintToString(sink.lines());
    EXPECT_GT(sink.lines().size(), afterAdd) << "every change is reported";
    EXPECT_TRUE(wellFormedNetworkLine(sink.lines().back(), "10.200.9.1", false)) << sink.lines().back();
    component->Close();
    const std::size_t seen = sink.lines().size();
    test::Run("ip addr add 10.200.9.3/24 dev nct0");
    // The pause gives a late event the time to show up; without it the check would pass before the
    // change could have been noticed at all.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.lines().size(), seen) << "nothing after Close";
    test::Run("ip link del nct0");
}

// Context switches of each thread of the component (named "kvx-..."), by thread id.
std::map<std::string, long> contextSwitches()
{
    std::map<std::string, long> switches;
    // Linux lists each thread of the process as a directory named by its thread id, with the
    // thread's name in `comm` and its counters in `status`.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        // Threads of the test program itself are left out, since their wakeups say nothing about
        // the component.
        if (name.rfind("kvx-", 0) != 0) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        long total = 0;
        while (std::getline(status, line)) {
            // Both counters are added, so a thread counts whether it gave up the processor by
            // itself or was preempted. Matching from the start of the line keeps "nonvoluntary"
            // from passing as "voluntary".
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
        }
        switches[task.path().filename().string()] = total;
    }
    return switches;
}

TEST(Component, AnIdleOpenComponentSleeps)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    auto component = makeComponent();
    ASSERT_EQ(component->Open(nullptr), S_OK);
    std::this_thread::sleep_for(300ms);  // let the first search and the set-up settle
    // The kernel counts from the start of each thread, so only the difference between two samples
    // tells what happened while idle. A thread polling every 100 ms would show about 30 switches
    // in the 3 s.
    const auto start = contextSwitches();
    std::this_thread::sleep_for(3s);
    const auto end = contextSwitches();
    component->Close();
    int componentThreads = 0;
    for (const auto& [tid, count] : end) {
        // A thread that is missing from the first sample has no starting value to subtract.
        if (!start.count(tid)) continue;
        ++componentThreads;
        // About one wakeup a second at most; nothing is due in these 3 s.
        EXPECT_LE(count - start.at(tid), 4) << "thread " << tid << " woke up too often";
    }
    // The exact number also guards the loop above, which would pass without checking anything if
    // no thread name matched.
    EXPECT_EQ(componentThreads, 2) << "the control-point thread and the network monitor thread";
}

// A device object whose QueryInterface can hold the calling action inside the action lock.
class GateDevice final : public IKVXUpnpDevice {
public:
    // Runs when an action asks the device for an interface, which happens while the action holds
    // the lock. The refusal that follows makes the action end in E_FAIL.
    std::function<void()> onQuery;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override
    {
        if (onQuery) onQuery();
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constants because the tests keep these objects on the stack; no Release may
    // ever lead to their deletion.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetDeviceType(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetUDN(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetLocationURL(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPresentationURL(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFriendlyName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetManufacturerName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetManufacturerURL(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetModelName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetModelDescription(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetModelNumber(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetModelURL(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDeviceIconList(BSTR*) override { return E_NOTIMPL; }
};

TEST(Component, ActionsRunOneAtATimeAndMayNestOnTheirOwnThread)
{
    auto component = makeComponent();
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> inside{0}, maxInside{0};
    GateDevice slow, fast;
    slow.onQuery = [&] {
        // `inside` counts the queries running at this moment, and `maxInside` keeps the highest
        // count seen.
        maxInside = std::max(maxInside.load(), ++inside);
        // A promise can be set only once, so this relies on the action querying `slow` a single
        // time.
        entered.set_value();
        // The time limit lets the action go on if the main thread never gives the signal, so a
        // failure does not hang the test.
        released.wait_for(5s);
        // Still inside the first action: a nested action on the same thread must not deadlock.
        ULONG id = 0;
        EXPECT_EQ(component->ContentDirectory_GetSystemUpdateID(&fast, &id), E_FAIL);
        --inside;
    };
    fast.onQuery = [&] {
        maxInside = std::max(maxInside.load(), ++inside);
        --inside;
    };
    std::thread first([&] { EXPECT_EQ(component->ContentDirectory_DestroyObject(&slow, nullptr), E_FAIL); });
    // The second thread starts only when the first action is known to be inside the lock;
    // otherwise the second could get there first and finish.
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        ULONG id = 0;
        EXPECT_EQ(component->ContentDirectory_GetSystemUpdateID(&fast, &id), E_FAIL);
        secondDone = true;
    });
    // Time for the second thread to reach the lock. If it is slow to start, the check below still
    // holds, so a busy machine cannot make it fail.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(secondDone.load()) << "the second action waits for the first";
    release.set_value();
    first.join();
    second.join();
    // `slow` brings the count to 1 and the nested call on `fast` to 2. The second thread gets in
    // when it is back at 0 and reaches only 1; a 3 would mean that it overlapped the nested call.
    EXPECT_EQ(maxInside.load(), 2) << "only the nested call ran inside the first";
}

std::string soapReply(const std::string& action, const std::string& outputs)
{
    // The action name builds the element of the reply: "GetSystemUpdateID" with "<Id>42</Id>"
    // becomes a GetSystemUpdateIDResponse that holds the Id. The namespace is that of
    // ContentDirectory for every action, also for the ConnectionManager reply below, which the
    // component accepts.
    return test::FakeHttpServer::response(
        200, "OK",
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:" +
            action + "Response xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + outputs +
            "</u:" + action + "Response></s:Body></s:Envelope>");
}

TEST(Component, ActionsCheckTheirDevice)
{
    auto component = makeComponent();
    ULONG id = 0;
    EXPECT_EQ(component->ContentDirectory_GetSystemUpdateID(nullptr, &id), E_FAIL);

    test::FakeHttpServer server;
    server.reply("/cds", soapReply("GetSystemUpdateID", "<Id>42</Id>"));
    server.reply("/cm", soapReply("GetProtocolInfo", "<Source>http-get:*:*:*</Source><Sink></Sink>"));
    auto record = test::MakeMediaServer("srv");
    record->Services[0]->ControlURL = server.url("/cm");   // ConnectionManager
    record->Services[1]->ControlURL = server.url("/cds");  // ContentDirectory
    com::ComPtr<IKVXUpnpDevice> device;
    ASSERT_EQ(CKVXUpnpDevice::Create(device.out()), S_OK);
    com::ComPtr<IKVXUpnpDeviceRecord> access;
    ASSERT_EQ(device->QueryInterface(IID_IKVXUpnpDeviceRecord, access.out()), S_OK);
    // The device object works on this same record, so the changes made to it further down take
    // effect without another SetRecord.
    access->SetRecord(record.get());

    EXPECT_EQ(component->ContentDirectory_GetSystemUpdateID(device.get(), &id), S_OK);
    EXPECT_EQ(id, 42u);
    BSTR source = nullptr, sink = nullptr;
    // The empty Sink element counts as an output that is present, so the call succeeds.
    EXPECT_EQ(component->ConnectionManager_GetProtocolInfo(device.get(), &source, &sink), S_OK);
    EXPECT_EQ(test::Utf8(source), "http-get:*:*:*");
    SysFreeString(source);
    SysFreeString(sink);
    // Taken after the calls that work, this is the mark that shows whether the refused ones sent
    // anything.
    const std::size_t sent = server.requests().size();

    record->Services.pop_back();  // the ContentDirectory
    EXPECT_EQ(component->ContentDirectory_GetSystemUpdateID(device.get(), &id), E_FAIL);
    // The ConnectionManager service is still in the record, so the failure below comes from the
    // removal mark alone.
    record->Removed = true;
    EXPECT_EQ(component->ConnectionManager_GetProtocolInfo(device.get(), &source, &sink), E_FAIL);
    EXPECT_EQ(server.requests().size(), sent) << "nothing is sent for a missing service or a removed device";
}

}  // namespace
}  // namespace kvx::component
