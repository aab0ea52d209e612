// The component at the boundaries a host reaches with its own threads and its own exit: a sink
// that calls back while another thread closes, host threads that are handed the ids of ended
// runtime threads, a runtime whose monitor thread cannot start, an address list that cannot be
// read, and a process that exits while a transfer runs. The runtime runs inside the test's own
// network namespace; run under ThreadSanitizer and AddressSanitizer as well.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_http_server.h"
#include "common/fake_ssdp_device.h"
#include "common/isolated_network.h"
#include "common/scripted_peer.h"
#include "common/thread_starts.h"
#include "component/kvxcps_object.h"
#include "component/support/component_threads.h"
#include "component/support/concurrency_clients.h"
#include "controlpoint/runtime.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/net_addresses.h"

namespace kvx::component {
namespace {

using namespace std::chrono_literals;

// Far beyond what a case needs: only a deadlock reaches it.
constexpr auto kCaseLimit = 60s;
constexpr auto kEventWait = 5s;

com::ComPtr<IKVXCPS> makeComponent()
{
    com::ComPtr<IKVXCPS> component;
    EXPECT_EQ(CreateKVXCPSInstance(nullptr, IID_IKVXCPS, component.out()), S_OK);
    return component;
}

bool awaitNoComponentThreads()
{
    for (int waited = 0; test::ComponentThreads() != 0 && waited < 200; ++waited) std::this_thread::sleep_for(10ms);
    return test::ComponentThreads() == 0;
}

// What a network event carried, and the thread it came on.
struct NetworkReport {
    int count = 0;
    bool nullArray = false;
    std::thread::id thread;
};

// What a device event carried, and the name of the thread it came on.
struct DeviceReport {
    LONG id = 0;
    std::string udn;
    std::string thread;
};

std::string threadName()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Records the network and device events and the transfer progress, and runs a hook inside the
// network and device events; the other events are ignored.
class HookSink final : public IKVXCPSEvent {
public:
    std::function<void()> onNetwork;                      // set before the sink is advised
    std::function<void(LONG, IKVXUpnpDevice*)> onDevice;  // likewise
    std::function<void()> onTransfer;                     // likewise

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IKVXCPSEvent) return E_NOINTERFACE;
        *ppv = static_cast<IKVXCPSEvent*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // owned by the test

    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG id, BSTR, BSTR, BSTR url, ULONG, ULONG) override
    {
        if (id == UPnPEvent_TransferProgress) ++progress_;
        {
            std::lock_guard lock(lock_);
            transfers_.push_back(url ? com::utf8FromBstr(url) : std::string());
        }
        changed_.notify_all();
        if (onTransfer) onTransfer();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR, BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override
    {
        BSTR udn = nullptr;
        device->GetUDN(&udn);
        DeviceReport report{id, udn ? com::utf8FromBstr(udn) : std::string(), threadName()};
        SysFreeString(udn);
        if (onDevice) onDevice(id, device);
        {
            std::lock_guard lock(lock_);
            devices_.push_back(std::move(report));
        }
        changed_.notify_all();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int count, int* addresses) override
    {
        {
            std::lock_guard lock(lock_);
            reports_.push_back({count, addresses == nullptr, std::this_thread::get_id()});
        }
        changed_.notify_all();
        if (onNetwork) onNetwork();
        return S_OK;
    }

    bool awaitReports(std::size_t count) const
    {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, kEventWait, [&] { return reports_.size() >= count; });
    }
    std::vector<NetworkReport> reports() const
    {
        std::lock_guard lock(lock_);
        return reports_;
    }
    // Waits (bounded) for a device event `id` of `udn`, recorded once its hook returned.
    std::optional<DeviceReport> awaitDevice(LONG id, const std::string& udn) const
    {
        std::unique_lock lock(lock_);
        std::optional<DeviceReport> found;
        changed_.wait_for(lock, kEventWait, [&] {
            for (const DeviceReport& report : devices_)
                if (report.id == id && report.udn == udn) found = report;
            return found.has_value();
        });
        return found;
    }
    std::vector<DeviceReport> devices() const
    {
        std::lock_guard lock(lock_);
        return devices_;
    }
    int progress() const { return progress_.load(); }
    ULONG references() const { return refs_.load(); }
    // The transfer events received for `url`.
    int transfersOf(const std::string& url) const
    {
        std::lock_guard lock(lock_);
        return static_cast<int>(std::count(transfers_.begin(), transfers_.end(), url));
    }
    bool awaitTransfersOf(const std::string& url, int count) const
    {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, kEventWait,
                                 [&] { return std::count(transfers_.begin(), transfers_.end(), url) >= count; });
    }

private:
    std::atomic<ULONG> refs_{1};
    std::atomic<int> progress_{0};
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<NetworkReport> reports_;
    std::vector<DeviceReport> devices_;
    std::vector<std::string> transfers_;  // the URL of each transfer event
};

class Boundaries : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!test::EnterIsolatedNetwork()) return;
        static const bool wired = test::AddVethPair("bnd0", "bnd1");  // once, also under --gtest_repeat
        wired_ = wired;
    }
    void SetUp() override
    {
        KVX_REQUIRE_ISOLATED_NETWORK();
        ASSERT_TRUE(wired_);
    }
    // Each case flaps an address of its own on bnd0, so that the monitor reports a change.
    static bool addAddress(const std::string& address)
    {
        return test::Run("ip addr add " + address + "/24 dev bnd0") == 0;
    }
    static void removeAddress(const std::string& address) { test::Run("ip addr del " + address + "/24 dev bnd0"); }

    static inline bool wired_ = false;
};

// A sink on the monitor thread calls SETEvent while the host's thread is in Close, which waits
// for that sink call to return: SETEvent must not wait for Close.
TEST_F(Boundaries, SETEventInsideASinkCallDoesNotWaitForClose)
{
    test::RunBounded("SETEvent during Close", kCaseLimit, [&] {
        auto component = makeComponent();
        IKVXCPS* raw = component.get();
        HookSink sink;
        std::atomic<bool> first{true}, closing{false}, returnedInTime{false};
        std::promise<void> entered, setEventReturned;
        std::thread caller;  // SETEvent runs here, so that a blocked one cannot hold the sink for ever
        sink.onNetwork = [&] {
            if (!first.exchange(false)) return;
            entered.set_value();
            for (int waited = 0; !closing && waited < 500; ++waited) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(100ms);  // Close is now waiting for this call
            caller = std::thread([&] {
                raw->SETEvent();
                setEventReturned.set_value();
            });
            returnedInTime = setEventReturned.get_future().wait_for(3s) == std::future_status::ready;
        };
        ASSERT_EQ(component->Advise(&sink), S_OK);
        ASSERT_EQ(component->Open(nullptr), S_OK);
        ASSERT_TRUE(addAddress("10.204.0.1"));
        const bool reported = entered.get_future().wait_for(kEventWait) == std::future_status::ready;
        closing = true;
        EXPECT_EQ(component->Close(), S_OK);
        if (caller.joinable()) caller.join();
        removeAddress("10.204.0.1");
        ASSERT_TRUE(reported) << "the address change was reported";
        EXPECT_TRUE(returnedInTime.load()) << "SETEvent waited for Close, which waited for the sink";
        EXPECT_EQ(component->SETEvent(), S_OK);
    });
}

// The same for an event of the runtime: a host thread's UnAdvise returns once the network
// event's call to that sink, under way on the monitor thread, has returned.
TEST_F(Boundaries, UnAdviseOnAHostThreadWaitsForTheSinksCallUnderWay)
{
    test::RunBounded("UnAdvise during a network event", kCaseLimit, [&] {
        auto component = makeComponent();
        HookSink sink;
        std::atomic<bool> first{true}, inCall{false};
        std::promise<void> entered;
        sink.onNetwork = [&] {
            if (!first.exchange(false)) return;
            inCall = true;
            entered.set_value();
            std::this_thread::sleep_for(200ms);  // the UnAdvise is under way meanwhile
            inCall = false;
        };
        ASSERT_EQ(component->Advise(&sink), S_OK);
        ASSERT_EQ(component->Open(nullptr), S_OK);
        ASSERT_TRUE(addAddress("10.204.0.4"));
        const bool reported = entered.get_future().wait_for(kEventWait) == std::future_status::ready;
        if (reported) {
            EXPECT_EQ(component->UnAdvise(&sink), S_OK);
            EXPECT_FALSE(inCall.load()) << "UnAdvise returned while a call to the sink was under way";
        }
        const std::size_t seen = sink.reports().size();
        removeAddress("10.204.0.4");
        std::this_thread::sleep_for(200ms);  // the removal is reported meanwhile
        EXPECT_EQ(sink.reports().size(), seen) << "a call started after UnAdvise returned";
        component->Close();
        ASSERT_TRUE(reported);
        EXPECT_EQ(sink.references(), 1u);
    });
}

// Address changes while the component closes and opens again and again: the monitor thread's
// report never touches a control point that the loop's end is destroying.
TEST_F(Boundaries, AddressChangesWhileTheComponentClosesAndOpens)
{
    constexpr int kRounds = 20;
    test::RunBounded("address changes during Close", kCaseLimit, [&] {
        auto component = makeComponent();
        HookSink sink;
        ASSERT_EQ(component->Advise(&sink), S_OK);
        std::atomic<bool> stop{false};
        std::thread flapper([&] {
            for (int i = 0; i < 400 && !stop; ++i) {
                addAddress("10.204.0.5");
                removeAddress("10.204.0.5");
            }
        });
        for (int round = 0; round < kRounds; ++round) {
            EXPECT_EQ(component->Open(nullptr), S_OK) << round;
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
            EXPECT_EQ(component->Close(), S_OK) << round;
            EXPECT_EQ(component->Advise(&sink), S_OK);
        }
        stop = true;
        flapper.join();
        component->Close();
        removeAddress("10.204.0.5");
        EXPECT_FALSE(sink.reports().empty()) << "changes were reported while the rounds went on";
        EXPECT_TRUE(awaitNoComponentThreads());
        EXPECT_EQ(sink.references(), 1u);
    });
}

// Host threads parked until released; each may be handed one task to run first.
class ParkedThreads {
public:
    ~ParkedThreads()
    {
        for (auto& parked : threads_) {
            if (!parked->given) parked->task.set_value({});
            parked->thread.join();
        }
    }

    // Starts parked threads, at most `limit`, until one of them has the id `id`; its index, or -1.
    int until(std::thread::id id, int limit)
    {
        for (int i = 0; i < limit; ++i) {
            auto parked = std::make_unique<Parked>();
            std::promise<std::thread::id> started;
            std::future<std::thread::id> startedId = started.get_future();
            std::future<std::function<void()>> task = parked->task.get_future();
            parked->thread = std::thread([started = std::move(started), task = std::move(task)]() mutable {
                started.set_value(std::this_thread::get_id());
                if (auto run = task.get()) run();
            });
            const bool match = startedId.get() == id;
            threads_.push_back(std::move(parked));
            if (match) return i;
        }
        return -1;
    }

    // Runs `task` on the parked thread `index` and waits for it.
    void run(int index, std::function<void()> task)
    {
        Parked& parked = *threads_.at(index);
        parked.given = true;
        parked.task.set_value(std::move(task));
        parked.thread.join();
        parked.thread = std::thread([] {});
    }

private:
    struct Parked {
        std::thread thread;
        std::promise<std::function<void()>> task;
        bool given = false;
    };
    std::vector<std::unique_ptr<Parked>> threads_;
};

// glibc hands an ended thread's descriptor, and with it its id, to a later thread. A host
// thread that got the id of an ended monitor thread is still a host thread: its Close stops
// and joins everything, and the next Open starts afresh.
TEST_F(Boundaries, CloseOnAHostThreadWithTheIdOfAnEndedMonitorThreadStopsEverything)
{
    test::RunBounded("close on a thread with a reused id", kCaseLimit, [&] {
        auto component = makeComponent();
        HookSink sink;
        ASSERT_EQ(component->Advise(&sink), S_OK);
        ASSERT_EQ(component->Open(nullptr), S_OK);
        const bool added = addAddress("10.204.0.2");
        const bool reported = sink.awaitReports(1);
        component->Close();
        removeAddress("10.204.0.2");
        ASSERT_TRUE(added && reported) << "an address change was reported";
        const std::thread::id monitorThread = sink.reports().front().thread;
        ASSERT_TRUE(awaitNoComponentThreads());

        ParkedThreads parked;
        const int heir = parked.until(monitorThread, 16);
        if (heir < 0) GTEST_SKIP() << "no new thread was given the ended monitor thread's id";
        ASSERT_EQ(component->Open(nullptr), S_OK);
        EXPECT_EQ(test::ComponentThreads(), 2);
        parked.run(heir, [&] { EXPECT_EQ(component->Close(), S_OK); });
        EXPECT_FALSE(cp::ControlPointRunning());
        EXPECT_EQ(test::ComponentThreads(), 0) << "Close returned with threads of the runtime still running";
        ASSERT_EQ(component->Open(nullptr), S_OK) << "a fresh start after that Close";
        EXPECT_EQ(component->Close(), S_OK);
        EXPECT_TRUE(awaitNoComponentThreads());
    });
}

void ignoreEvents(int32_t, const cp::CPMSEventRecord*, uintptr_t) {}

// Out of threads while the runtime starts: the start fails and leaves nothing running (instead
// of ending the host), and the next start, with threads to be had, works.
TEST_F(Boundaries, AMonitorThreadThatCannotStartFailsTheStartAndStopsEverything)
{
    test::RunBounded("monitor thread not started", kCaseLimit, [&] {
        test::FailingThreadStarts starts;
        std::atomic<bool> failing{false};
        std::atomic<bool> armed{false};
        cp::ControlPointOptions options;
        // Asked first on the control-point thread while it sets up, before the monitor starts.
        options.addressProvider = [&] {
            if (!armed.exchange(true)) failing = starts.failFromNow();
            return std::vector<uint32_t>{platform::loopbackIPv4()};
        };
        int owner = 0;
        const int started = cp::StartControlPoint(&owner, ignoreEvents, options);
        starts.restore();
        ASSERT_TRUE(failing.load()) << "thread starts could not be made to fail";
        EXPECT_EQ(started, 0);
        EXPECT_FALSE(cp::ControlPointRunning());
        EXPECT_TRUE(awaitNoComponentThreads());

        auto component = makeComponent();
        EXPECT_EQ(component->Open(nullptr), S_OK);
        EXPECT_EQ(component->Close(), S_OK);
    });
}

// Fills the descriptor table (up to a lowered limit) while it lives, so that any call that
// needs a new descriptor fails with EMFILE.
class FullDescriptorTable {
public:
    FullDescriptorTable()
    {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        int open = 0;
        std::error_code error;
        for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) ++open;
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(open + 64);
        if (lowered.rlim_cur > saved_.rlim_cur || setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
        lowered_ = true;
        for (int i = 0; i < 256; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                full_ = errno == EMFILE;
                break;
            }
            fds_.push_back(fd);
        }
    }
    ~FullDescriptorTable()
    {
        for (int fd : fds_) ::close(fd);
        if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool full() const { return full_; }

private:
    rlimit saved_{};
    bool lowered_ = false;
    bool full_ = false;
    std::vector<int> fds_;
};

// An address list that cannot be read is reported as none: count 0 and a null array.
TEST_F(Boundaries, AnAddressListThatCannotBeReadIsReportedAsNone)
{
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's vptr check reads memory through a pipe of its own; with the table full it reports
    // every object it has not seen before as invalid. The other builds run this case.
    GTEST_SKIP() << "UBSan's vptr check needs free descriptors";
#endif
    test::RunBounded("unreadable address list", kCaseLimit, [&] {
        auto component = makeComponent();
        HookSink sink;
        ASSERT_EQ(component->Advise(&sink), S_OK);
        ASSERT_EQ(component->Open(nullptr), S_OK);
        // A first change takes the report's whole path once while the table has room: the
        // sanitizers' own first checks of it need descriptors.
        const bool warmedUp = addAddress("10.204.0.6") && sink.awaitReports(1);
        // The change is made by a child forked before the table fills (it has a table of its
        // own); it waits for the gate and then runs ip.
        int gate[2];
        ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            char go = 0;
            if (::read(gate[0], &go, 1) == 1) {
                ::execlp("ip", "ip", "addr", "add", "10.204.0.3/24", "dev", "bnd0", static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        ::close(gate[0]);
        bool full = false, reported = false;
        {
            FullDescriptorTable table;
            full = table.full();
            [[maybe_unused]] const auto n = ::write(gate[1], "g", 1);
            reported = sink.awaitReports(2);
        }
        ::close(gate[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        component->Close();
        removeAddress("10.204.0.3");
        removeAddress("10.204.0.6");
        ASSERT_TRUE(warmedUp);
        ASSERT_TRUE(full) << "the descriptor table could not be filled";
        ASSERT_EQ(status, 0) << "ip addr add failed";
        ASSERT_TRUE(reported);
        const NetworkReport report = sink.reports().at(1);
        EXPECT_EQ(report.count, 0);
        EXPECT_TRUE(report.nullArray);
    });
}

// A MediaServer description for a local server; `services` is the serviceList's content. The
// device objects give the UDN without its "uuid:".
std::string localDescription(const std::string& udn, const std::string& services)
{
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1"
           "</deviceType><friendlyName>Local</friendlyName><UDN>uuid:" +
           udn + "</UDN><serviceList>" + services + "</serviceList></device></root>";
}

std::string contentDirectory(const std::string& scpdUrl)
{
    return "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType><serviceId>"
           "urn:upnp-org:serviceId:ContentDirectory</serviceId><controlURL>/control</controlURL><eventSubURL>"
           "/event</eventSubURL><SCPDURL>" +
           scpdUrl + "</SCPDURL></service>";
}

constexpr char kScpd[] =
    "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList/><serviceStateTable/>"
    "</scpd>";

// The description steps of RegisterLocalServer run on the control-point thread, so its report
// comes there too; a sink told of the server may call an action at once (the caller's wait does
// not hold the action lock); a server without services is reported before the call returns.
TEST_F(Boundaries, ALocalServerIsDescribedAndReportedOnTheControlPointThread)
{
    test::RunBounded("local server described on the loop thread", kCaseLimit, [&] {
        test::FakeHttpServer server;
        server.serve("/cds.xml", kScpd);
        struct Case {
            const char* name;
            std::string udn;
            std::string services;
            bool reported;  // else the tree is dropped (its only SCPD URL is not usable)
        };
        const Case cases[] = {
            {"an SCPD URL whose host is no name", "b0a1d0c2-0000-4000-8000-000000000001",
             contentDirectory("http://media_server:" + std::to_string(server.port()) + "/cds.xml"), false},
            {"no services", "b0a1d0c2-0000-4000-8000-000000000002", "", true},
            {"an SCPD on 127.0.0.1", "b0a1d0c2-0000-4000-8000-000000000003", contentDirectory("/cds.xml"), true},
            {"an SCPD URL that names a host", "b0a1d0c2-0000-4000-8000-000000000004",
             contentDirectory("http://localhost:" + std::to_string(server.port()) + "/cds.xml"), true},
        };
        auto component = makeComponent();
        com::ComPtr<IKVXCPSLocal> local;
        ASSERT_EQ(component->QueryInterface(IID_IKVXCPSLocal, local.out()), S_OK);
        HookSink sink;
        std::atomic<int> actionsReturned{0};
        sink.onDevice = [&](LONG id, IKVXUpnpDevice* device) {
            if (id != UPnPEvent_LocalDeviceAdded) return;
            ULONG update = 0;
            component->ContentDirectory_GetSystemUpdateID(device, &update);
            ++actionsReturned;
        };
        ASSERT_EQ(component->Advise(&sink), S_OK);
        ASSERT_EQ(component->Open(nullptr), S_OK);
        for (const Case& c : cases) {
            server.serve("/", localDescription(c.udn, c.services));
            const int actionsBefore = actionsReturned.load();
            ::testing::internal::CaptureStdout();  // its OK and FAIL lines
            EXPECT_EQ(local->RegisterLocalServer(server.port(), 0), S_OK) << c.name;
            ::testing::internal::GetCapturedStdout();
            if (c.services.empty()) {
                EXPECT_EQ(actionsReturned.load(), actionsBefore + 1)
                    << c.name << ": reported, and the sink's action returned, before RegisterLocalServer did";
            }
            if (!c.reported) continue;
            const std::optional<DeviceReport> report = sink.awaitDevice(UPnPEvent_LocalDeviceAdded, c.udn);
            ASSERT_TRUE(report) << c.name;
            EXPECT_EQ(report->thread, "kvx-cp") << c.name;
        }
        component->Close();
        for (const DeviceReport& report : sink.devices())
            EXPECT_NE(report.udn, cases[0].udn) << "a tree without a usable SCPD URL is dropped";
        EXPECT_EQ(actionsReturned.load(), 3);
    });
}

// Close and Open on one thread while another registers the local server again and again: the
// description steps never meet a control point that a Close destroyed.
TEST_F(Boundaries, RegisterLocalServerWhileTheComponentClosesAndOpens)
{
    constexpr int kRounds = 10;
    test::RunBounded("RegisterLocalServer during Close", kCaseLimit, [&] {
        test::FakeHttpServer server;
        server.serve("/cds.xml", kScpd);
        server.serve("/", localDescription("b0a1d0c2-0000-4000-8000-000000000010", contentDirectory("/cds.xml")));
        auto component = makeComponent();
        com::ComPtr<IKVXCPSLocal> local;
        ASSERT_EQ(component->QueryInterface(IID_IKVXCPSLocal, local.out()), S_OK);
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0}, failed{0};
        ::testing::internal::CaptureStdout();
        std::thread registrar([&] {
            for (int i = 0; i < 2000 && !stop; ++i) {
                if (local->RegisterLocalServer(server.port(), 0) != S_OK) ++failed;
                ++calls;
            }
        });
        for (int round = 0; round < kRounds; ++round) {
            EXPECT_EQ(component->Open(nullptr), S_OK) << round;
            const int before = calls.load();
            for (int waited = 0; calls.load() < before + 3 && waited < 500; ++waited) std::this_thread::sleep_for(2ms);
            EXPECT_EQ(component->Close(), S_OK) << round;
        }
        stop = true;
        registrar.join();
        ::testing::internal::GetCapturedStdout();
        EXPECT_GE(calls.load(), kRounds * 3);
        EXPECT_EQ(failed.load(), 0) << "every description was read and handed on";
        EXPECT_FALSE(cp::ControlPointRunning());
    });
}

// Answers a GET on 127.0.0.1 with a long body sent in small pieces, for up to 20 s; one
// connection at a time. Ends the body early (the download fails) when it goes, unless it ended
// already.
class DribblingServer {
public:
    DribblingServer() : peer_(serve) {}
    std::string url() const { return peer_.url("/long.bin"); }

private:
    static void serve(test::PeerConnection& connection)
    {
        connection.readRequest();
        bool open = connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
        const std::string piece(512, 'x');
        for (int i = 0; open && i < 4000; ++i) open = connection.send(piece) && connection.pause(5ms);
    }

    test::ScriptedPeer peer_;
};

com::Bstr bstr(const std::string& text)
{
    return com::Bstr(com::bstrFromUtf8(text));
}

// A transfer started in one open period reports to that period only: after Close and Open, its
// events reach none of the new period's sinks, while a transfer of the new period does.
TEST_F(Boundaries, ATransferReportsToTheOpenPeriodItStartedIn)
{
    test::RunBounded("transfer across Close and Open", kCaseLimit, [&] {
        const std::string directory = ::testing::TempDir();
        const std::string oldFile = directory + "kvx-period-old.bin", newFile = directory + "kvx-period-new.bin";
        auto component = makeComponent();
        HookSink before, after;
        ASSERT_EQ(component->Advise(&before), S_OK);
        ASSERT_EQ(component->Open(nullptr), S_OK);
        {
            DribblingServer oldServer, newServer;
            ASSERT_EQ(component->DownloadFile(bstr(oldServer.url()).get(), bstr(oldFile).get()), S_OK);
            ASSERT_TRUE(before.awaitTransfersOf(oldServer.url(), 1));
            ASSERT_EQ(component->Close(), S_OK);
            ASSERT_EQ(component->Advise(&after), S_OK);
            ASSERT_EQ(component->Open(nullptr), S_OK);
            ASSERT_EQ(component->DownloadFile(bstr(newServer.url()).get(), bstr(newFile).get()), S_OK);
            // Both transfers run on meanwhile, each reporting about ten times a second.
            EXPECT_TRUE(after.awaitTransfersOf(newServer.url(), 4));
            EXPECT_EQ(after.transfersOf(oldServer.url()), 0) << "an old transfer reached a sink of the new period";
            ASSERT_EQ(component->Close(), S_OK);
        }
        EXPECT_EQ(after.references(), 1u);
        std::filesystem::remove(oldFile);
        std::filesystem::remove(newFile);
    });
}

// A transfer's sink call under way when the host removes the sink (by UnAdvise or by Close)
// has returned when that call returns, and no further call starts.
TEST_F(Boundaries, NoTransferEventReachesASinkAfterItsRemovalReturns)
{
    for (const bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "Close" : "UnAdvise");
        test::RunBounded("transfer event during removal", kCaseLimit, [&] {
            const std::string file = ::testing::TempDir() + "kvx-removal.bin";
            auto component = makeComponent();
            HookSink sink;
            std::atomic<bool> first{true}, inCall{false};
            std::promise<void> entered;
            sink.onTransfer = [&] {
                if (!first.exchange(false)) return;
                inCall = true;
                entered.set_value();
                std::this_thread::sleep_for(200ms);  // the removal is under way meanwhile
                inCall = false;
            };
            ASSERT_EQ(component->Advise(&sink), S_OK);
            ASSERT_EQ(component->Open(nullptr), S_OK);
            DribblingServer server;
            ASSERT_EQ(component->DownloadFile(bstr(server.url()).get(), bstr(file).get()), S_OK);
            ASSERT_EQ(entered.get_future().wait_for(kEventWait), std::future_status::ready);
            EXPECT_EQ(byClose ? component->Close() : component->UnAdvise(&sink), S_OK);
            EXPECT_FALSE(inCall.load()) << "the removal returned while a call to the sink was under way";
            const int seen = sink.transfersOf(server.url());
            std::this_thread::sleep_for(300ms);  // the transfer goes on reporting
            EXPECT_EQ(sink.transfersOf(server.url()), seen) << "a call started after the removal returned";
            EXPECT_EQ(sink.references(), 1u);
            component->Close();
            std::filesystem::remove(file);
        });
    }
}

// What the death test's child leaves to the end of the process.
DribblingServer* gServer = nullptr;
IKVXCPS* gComponent = nullptr;
HookSink* gSink = nullptr;

// Starts a download, waits for its first progress and ends the process while it runs. The
// pause at exit is registered before the transfer's first use of process-wide state, so it runs
// after any destructor of that state: the worker goes on meanwhile.
void exitWhileADownloadRuns(const std::string& path)
{
    std::atexit([] { std::this_thread::sleep_for(300ms); });
    gServer = new DribblingServer;
    gSink = new HookSink;
    if (CreateKVXCPSInstance(nullptr, IID_IKVXCPS, reinterpret_cast<void**>(&gComponent)) != S_OK) std::_Exit(3);
    gComponent->Advise(gSink);
    if (gComponent->DownloadFile(bstr(gServer->url()).get(), bstr(path).get()) != S_OK) std::_Exit(4);
    for (int waited = 0; gSink->progress() < 2 && waited < 1000; ++waited) std::this_thread::sleep_for(10ms);
    if (gSink->progress() < 2) std::_Exit(5);
    std::exit(0);
}

class BoundariesDeathTest : public Boundaries {};

TEST_F(BoundariesDeathTest, AProcessThatExitsWhileADownloadRunsTouchesNothingFreed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = ::testing::TempDir() + "kvx-boundaries-" + std::to_string(::getpid()) + ".bin";
    EXPECT_EXIT(exitWhileADownloadRuns(path), ::testing::ExitedWithCode(0), "");
    std::filesystem::remove(path);
}

// What the second death test's child leaves to the end of the process.
test::FakeHttpServer* gDescriptions = nullptr;
test::FakeSsdpDevice* gAnnouncer = nullptr;

// Opens the component, has a server on bnd1 come and go (its reports write the by-UDN map on
// the control-point thread) and ends the process meanwhile; the pause at exit is registered
// before the map's first use, so that it runs after any destructor of the map.
void exitWhileServersComeAndGo()
{
    constexpr char kUdn[] = "b0a1d0c2-0000-4000-8000-000000000020";
    std::atexit([] { std::this_thread::sleep_for(500ms); });
    if (test::Run("ip addr add 10.204.0.20/24 dev bnd0") != 0 || test::Run("ip addr add 10.204.0.21/24 dev bnd1") != 0)
        std::_Exit(3);
    gDescriptions = new test::FakeHttpServer("10.204.0.21");
    gDescriptions->serve("/desc.xml", localDescription(kUdn, ""));
    gAnnouncer = new test::FakeSsdpDevice("10.204.0.21", std::string("uuid:") + kUdn, gDescriptions->url("/desc.xml"));
    gSink = new HookSink;
    if (CreateKVXCPSInstance(nullptr, IID_IKVXCPS, reinterpret_cast<void**>(&gComponent)) != S_OK) std::_Exit(4);
    gComponent->Advise(gSink);
    if (gComponent->Open(nullptr) != S_OK) std::_Exit(5);
    if (!gSink->awaitDevice(UPnPEvent_DeviceAdded, kUdn)) std::_Exit(6);
    std::thread([] {
        for (int i = 0; i < 200; ++i) {
            gAnnouncer->notifyByebye();
            std::this_thread::sleep_for(5ms);
            gAnnouncer->notifyAlive();
            std::this_thread::sleep_for(5ms);
        }
    }).detach();
    std::this_thread::sleep_for(50ms);
    std::exit(0);
}

TEST_F(BoundariesDeathTest, AProcessThatExitsWhileServersComeAndGoTouchesNothingFreed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileServersComeAndGo(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kvx::component
