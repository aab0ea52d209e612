// Why a method of the local server (IKVXCPSLocal) failed, as the host's error record tells it:
// each way RegisterLocalServer and the local Browse, Search and GetSearchCapabilities fail
// against a fake server on 127.0.0.1, and every failure that running out of memory can cause
// on their way (each allocation of the call made to fail in turn). No failure ends in the bare
// result code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kvxcps/kvxcps.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "common/error_record.h"
#include "common/fake_http_server.h"
#include "component/kvxcps_object.h"
#include "controlpoint/description.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"

// ---- allocations that fail on purpose ----
//
// The global allocation functions of this program, replaced: while an allocation countdown is
// set on a thread, the allocation of that thread that brings it to zero fails (bad_alloc, or
// null for the nothrow forms); every other allocation is served by malloc. Not under TSan,
// whose runtime defines them itself (the allocation case skips itself there).
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVX_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KVX_TEST_UNDER_TSAN 1
#endif

namespace {
thread_local long tAllocationsBeforeFailure = 0;  // 0: none fails
thread_local bool tAllocationFailed = false;
}  // namespace

#ifndef KVX_TEST_UNDER_TSAN
namespace {

void* allocate(std::size_t size)
{
    if (tAllocationsBeforeFailure > 0 && --tAllocationsBeforeFailure == 0) {
        tAllocationFailed = true;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size != 0 ? size : 1)) return block;
    throw std::bad_alloc();
}

void* allocateOrNull(std::size_t size) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
}  // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocateOrNull(size);
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}
#endif  // KVX_TEST_UNDER_TSAN

namespace kvx::component {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// More allocations than any one of these calls makes; the sweep stops at the first call that
// none failed in.
constexpr long kMaxAllocations = 20'000;
constexpr auto kSweepLimit = 60s;

constexpr char kControlPath[] = "/control/ContentDirectory";
// One reply that serves all three actions: the outputs of a list and the search capabilities.
constexpr char kActionReply[] =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>&lt;DIDL-Lite/&gt;"
    "</Result><NumberReturned>1</NumberReturned><TotalMatches>2</TotalMatches><UpdateID>3</UpdateID>"
    "<SearchCaps>dc:title,upnp:class</SearchCaps></u:BrowseResponse></s:Body></s:Envelope>";
constexpr char kDescription[] =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
    "urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>Local</friendlyName>"
    "<UDN>uuid:6c6f6361-6c00-4000-8000-0000000000e1</UDN></device></root>";

class LocalServerErrors : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CreateKVXCPSInstance(nullptr, IID_IKVXCPSLocal, local.out()), S_OK);
        server.serve("/", kDescription);
        server.serve(kControlPath, kActionReply);
    }

    HRESULT browse(const char* objectId = "0")
    {
        BSTR result = nullptr;
        ULONG returned = 0, total = 0, update = 0;
        const HRESULT hr = local->LocalContentDirectory_Browse(
            nullptr, com::Bstr::fromUtf8(objectId).get(), com::Bstr::fromUtf8("BrowseDirectChildren").get(),
            com::Bstr::fromUtf8("*").get(), 0, 10, nullptr, &result, &returned, &total, &update);
        SysFreeString(result);
        return hr;
    }
    HRESULT search()
    {
        BSTR result = nullptr;
        ULONG returned = 0, total = 0, update = 0;
        const HRESULT hr = local->LocalContentDirectory_Search(
            nullptr, com::Bstr::fromUtf8("0").get(), com::Bstr::fromUtf8("dc:title contains \"a\"").get(),
            com::Bstr::fromUtf8("*").get(), 0, 10, nullptr, &result, &returned, &total, &update);
        SysFreeString(result);
        return hr;
    }
    HRESULT searchCapabilities()
    {
        BSTR caps = nullptr;
        const HRESULT hr = local->LocalContentDirectory_GetSearchCapabilities(nullptr, &caps);
        SysFreeString(caps);
        return hr;
    }

    FakeHttpServer server;
    com::ComPtr<IKVXCPSLocal> local;
};

// A port on 127.0.0.1 where nothing listens.
int32_t deadPort()
{
    FakeHttpServer probe;
    return probe.port();
}

// While one lives, no descriptor can be made: the limit is the lowest free one.
class NoFreeDescriptor {
public:
    NoFreeDescriptor()
    {
        const int lowestFree = fcntl(0, F_DUPFD_CLOEXEC, 0);
        if (lowestFree < 0 || getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        close(lowestFree);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        lowered_ = setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~NoFreeDescriptor()
    {
        if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoFreeDescriptor(const NoFreeDescriptor&) = delete;
    NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;
    bool ok() const { return lowered_; }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

std::string fault(int code, const std::string& description)
{
    return FakeHttpServer::response(
        500, "Internal Server Error",
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultcode>s:Client"
        "</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
        "<errorCode>" +
            std::to_string(code) + "</errorCode><errorDescription>" + description +
            "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
}

// Each way the four methods fail against a server, with the record it leaves.
TEST_F(LocalServerErrors, EachFailureSaysWhy)
{
    const std::string tooLarge(cp::kMaxDescriptionBytes + 1, 'd');
    const struct {
        const char* name;
        std::function<void()> arrange;  // run before the call (the server registered or not)
        std::function<HRESULT()> call;
        std::string description;
    } cases[] = {
        {"a Browse before any registration", [] {}, [&] { return browse(); },
         "Browse failed: the control URL http://127.0.0.1:0/control/ContentDirectory is no usable http URL"},
        {"a port where nothing listens", [] {}, [&] { return local->RegisterLocalServer(deadPort(), 0); },
         "RegisterLocalServer failed: Connection refused"},
        {"no description at the root", [&] { server.reply("/", FakeHttpServer::response(404, "Not Found", "")); },
         [&] { return local->RegisterLocalServer(server.port(), 0); },
         "RegisterLocalServer failed: HTTP 404 Not Found"},
        {"a description beyond its bound", [&] { server.serve("/", tooLarge); },
         [&] { return local->RegisterLocalServer(server.port(), 0); },
         "RegisterLocalServer failed: the description is larger than " + std::to_string(cp::kMaxDescriptionBytes) +
             " bytes"},
        {"a SOAP fault",
         [&] {
             server.serve("/", kDescription);
             ASSERT_EQ(local->RegisterLocalServer(server.port(), 0), S_OK);
             server.reply(kControlPath, fault(701, "No such object"));
         },
         [&] { return browse("nothing"); }, "Browse failed: 701 No such object"},
        {"a reply that is no document", [&] { server.serve(kControlPath, "<s:Envelope><s:Body>"); },
         [&] { return search(); }, "Search failed: the reply is not an XML document"},
        {"a reply without its output",
         [&] { server.serve(kControlPath, "<s:Envelope><s:Body><u:R/></s:Body></s:Envelope>"); },
         [&] { return searchCapabilities(); }, "GetSearchCapabilities failed: the reply has no SearchCaps element"},
        {"no descriptor for the socket", [&] { server.serve(kControlPath, kActionReply); },
         [&] {
             const NoFreeDescriptor full;
             EXPECT_TRUE(full.ok());
             return browse();
         },
         "Browse failed: open a socket: " + std::string(std::strerror(EMFILE))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(c.call(), E_FAIL);
        EXPECT_EQ(test::takeRecord().description, c.description);
    }
}

// Each allocation of each call fails in turn, from the first on, until a call runs whole. A
// call that fails for it keeps its result code (E_FAIL or E_OUTOFMEMORY) and says why.
TEST_F(LocalServerErrors, EveryFailedAllocationSaysWhy)
{
#ifdef KVX_TEST_UNDER_TSAN
    GTEST_SKIP() << "the TSan runtime keeps the allocation functions; the other builds run this case";
#endif
    ASSERT_EQ(local->RegisterLocalServer(server.port(), 0), S_OK);
    const struct {
        const char* method;
        std::function<HRESULT()> call;
    } calls[] = {
        {"RegisterLocalServer", [&] { return local->RegisterLocalServer(server.port(), 0); }},
        {"Browse", [&] { return browse(); }},
        {"Search", [&] { return search(); }},
        {"GetSearchCapabilities", [&] { return searchCapabilities(); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.method);
        const auto end = std::chrono::steady_clock::now() + kSweepLimit;
        long failedCalls = 0;
        bool ranWhole = false;
        for (long n = 1; n <= kMaxAllocations && std::chrono::steady_clock::now() < end; ++n) {
            tAllocationFailed = false;
            tAllocationsBeforeFailure = n;
            const HRESULT hr = c.call();
            tAllocationsBeforeFailure = 0;
            const std::string description = test::takeRecord().description;
            if (!tAllocationFailed) {
                EXPECT_EQ(hr, S_OK) << description;
                ranWhole = true;
                break;
            }
            if (SUCCEEDED(hr)) continue;  // the call did without that allocation
            ++failedCalls;
            SCOPED_TRACE("allocation " + std::to_string(n));
            EXPECT_THAT(description, StartsWith(std::string(c.method) + " failed: "));
            EXPECT_THAT(description, AnyOf(EndsWith(": out of memory"), HasSubstr(": no memory for ")));
        }
        EXPECT_TRUE(ranWhole) << "the call ran whole within " << kMaxAllocations << " allocations";
        EXPECT_GT(failedCalls, 0) << "some allocation failures fail the call";
    }
}

}  // namespace
}  // namespace kvx::component
