// Actions against real media servers: minidlna, gerbera and rygel run in network namespaces of
// the suite's own (lan.sh), the component runs in the client namespace, and what it returns is
// compared with what the servers answer to the test's own requests (curl) on the same LAN.
// Needs root and the server packages (scripts/install-interop-deps.sh); skips itself otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "component/kvxcps_object.h"
#include "interop/support/description.h"
#include "interop/support/http_get.h"
#include "interop/support/interop_lan.h"
#include "interop/support/process.h"
#include "interop/support/service_log.h"
#include "interop/support/soap_call.h"
#include "interop/support/suite_fixture.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"

namespace {

using namespace std::chrono_literals;
using kvx::com::Bstr;
using kvx::interop::kServers;

// Every server is found within one search period (15 s) of Open, with slack.
// A bound, not a goal: on a busy machine a server is described seconds after its answer.
constexpr auto kFoundLimit = 60s;
constexpr auto kHttpLimit = 5s;
constexpr auto kToolLimit = 40s;
constexpr int kToolWaitSeconds = 8;
// Small enough that every container of the little test library takes more than one page.
constexpr ULONG kPageSize = 2;
// Bounds of the walk: the test library has a few dozen objects on any server.
constexpr std::size_t kMaxContainers = 300;
constexpr ULONG kMaxPagesPerContainer = 200;
// The media lan.sh makes: one tune, two pictures, one clip.
constexpr std::size_t kMediaFiles = 4;
constexpr int kReadyAttempts = 40;
constexpr auto kReadyPause = 500ms;

constexpr const char* kAudioCriteria = "upnp:class derivedfrom \"object.item.audioItem\"";

struct Server : kvx::interop::ServerServices {
    kvx::com::ComPtr<IKVXUpnpDevice> device;
};

// One page of a Browse or Search as the component returned it.
struct Page {
    HRESULT hr = E_FAIL;
    std::string result;
    ULONG returned = 0;
    ULONG total = 0;
    ULONG update = 0;
};

Page browse(IKVXCPS* component, IKVXUpnpDevice* device, const std::string& id, ULONG start, ULONG count)
{
    Page page;
    Bstr result;
    page.hr = component->ContentDirectory_Browse(
        device, Bstr::fromUtf8(id).get(), Bstr::fromUtf8("BrowseDirectChildren").get(), Bstr::fromUtf8("*").get(),
        start, count, Bstr::fromUtf8("").get(), result.out(), &page.returned, &page.total, &page.update);
    page.result = result ? result.utf8() : "";
    return page;
}

Page search(IKVXCPS* component, IKVXUpnpDevice* device, const std::string& criteria)
{
    Page page;
    Bstr result;
    page.hr = component->ContentDirectory_Search(device, Bstr::fromUtf8("0").get(), Bstr::fromUtf8(criteria).get(),
                                                 Bstr::fromUtf8("*").get(), 0, 0, Bstr::fromUtf8("").get(),
                                                 result.out(), &page.returned, &page.total, &page.update);
    page.result = result ? result.utf8() : "";
    return page;
}

kvx::interop::SoapReply rawBrowse(const kvx::interop::ServiceEndpoint& cds, const std::string& id, ULONG count)
{
    return kvx::interop::SoapCall(cds, "Browse",
                                  {{"ObjectID", id},
                                   {"BrowseFlag", "BrowseDirectChildren"},
                                   {"Filter", "*"},
                                   {"StartingIndex", "0"},
                                   {"RequestedCount", std::to_string(count)},
                                   {"SortCriteria", ""}},
                                  kHttpLimit);
}

class InteropActions : public kvx::interop::SuiteFixture {
protected:
    static void SetUpTestSuite()
    {
        if (!bringUpLan() || !enterClient()) return;
        for (const char* name : kServers) {
            servers_[name] = {kvx::interop::ReadServerServices(lan_->server(name), kHttpLimit), {}};
            if (servers_[name].error.empty()) waitUntilBrowsable(servers_[name]);
        }
        log_ = std::make_unique<kvx::interop::ServiceLog>();
        failReason_ = openComponent({log_.get()});
        if (!failReason_.empty()) return;
        for (const char* name : kServers) {
            servers_[name].device = log_->waitForDevice(bareUdn(name), kFoundLimit);
            if (!servers_[name].device) servers_[name].error += " (not reported added by the component)";
        }
    }

    static void TearDownTestSuite()
    {
        for (auto& [name, server] : servers_) server.device.reset();
        if (log_) log_->forgetDevices();
        takeDown();
        log_.reset();
    }

    // minidlna answers the first count of a container after its start-up scan with a failed
    // query (its log: "sql_get_int_field: step failed"), i.e. TotalMatches 0 beside the entries:
    // the walk starts once the server's own answer to a paged Browse of the root is consistent.
    static void waitUntilBrowsable(Server& server)
    {
        for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
            const kvx::interop::SoapReply root = rawBrowse(server.contentDirectory, "0", kPageSize);
            if (root.status == 200 && root.values.count("TotalMatches") && root.values.at("TotalMatches") != "0")
                return;
            std::this_thread::sleep_for(kReadyPause);
        }
        server.error = "the root never showed any TotalMatches to a raw paged Browse";
    }

    // The server with its device as reported now: one that said byebye and came back is a new
    // device, and the one it replaced answers no action.
    static const Server& server(const std::string& name)
    {
        Server& found = servers_.at(name);
        if (auto now = log_->waitForDevice(bareUdn(name), kFoundLimit)) found.device = now;
        return found;
    }

    static inline std::map<std::string, Server> servers_;
    static inline std::unique_ptr<kvx::interop::ServiceLog> log_;
};

// What one container gave over its pages.
struct Walked {
    std::string failure;  // empty when every page was well formed and consistent
    std::vector<kvx::interop::DidlEntry> entries;
    ULONG total = 0;
};

Walked walkContainer(IKVXCPS* component, IKVXUpnpDevice* device, const std::string& id)
{
    Walked walked;
    ULONG start = 0;
    for (ULONG pageNumber = 0; pageNumber < kMaxPagesPerContainer; ++pageNumber) {
        const Page page = browse(component, device, id, start, kPageSize);
        if (page.hr != S_OK) {
            walked.failure = "Browse of " + id + " at " + std::to_string(start) + " failed";
            return walked;
        }
        std::vector<kvx::interop::DidlEntry> entries;
        if (!kvx::interop::ReadDidl(page.result, entries)) {
            walked.failure = "Result of " + id + " at " + std::to_string(start) + " is not DIDL-Lite";
            return walked;
        }
        if (entries.size() != page.returned || page.returned > kPageSize) {
            walked.failure = "container " + id + " at " + std::to_string(start) + ": NumberReturned " +
                             std::to_string(page.returned) + " but " + std::to_string(entries.size()) + " entries";
            return walked;
        }
        if (pageNumber > 0 && page.total != walked.total) {
            walked.failure = "container " + id + ": TotalMatches changed between pages";
            return walked;
        }
        walked.total = page.total;
        walked.entries.insert(walked.entries.end(), entries.begin(), entries.end());
        if (page.returned == 0 || walked.entries.size() >= walked.total) return walked;
        start += page.returned;
    }
    walked.failure = "container " + id + " took more than " + std::to_string(kMaxPagesPerContainer) + " pages";
    return walked;
}

// The whole content tree, page by page from "0": every container's TotalMatches is the number of
// entries its pages give, and every media file is found.
TEST_F(InteropActions, PagedWalkOfTheWholeTreeMatchesEveryTotalMatches)
{
    for (const char* name : kServers) {
        SCOPED_TRACE(name);
        ASSERT_EQ(server(name).error, "");
        IKVXUpnpDevice* device = server(name).device.get();
        std::deque<std::string> pending = {"0"};
        std::set<std::string> seen = {"0"};
        std::set<std::string> itemTitles;
        std::size_t containers = 0;
        std::size_t items = 0;
        while (!pending.empty() && containers < kMaxContainers) {
            const std::string id = pending.front();
            pending.pop_front();
            ++containers;
            const Walked walked = walkContainer(component_.get(), device, id);
            ASSERT_EQ(walked.failure, "");
            EXPECT_EQ(walked.entries.size(), walked.total) << "container " << id;
            for (const auto& entry : walked.entries) {
                EXPECT_EQ(entry.parentId, id) << "entry " << entry.id;
                if (!entry.container) {
                    ++items;
                    itemTitles.insert(entry.title);
                } else if (seen.insert(entry.id).second) {
                    pending.push_back(entry.id);
                }
            }
        }
        EXPECT_TRUE(pending.empty()) << "more than " << kMaxContainers << " containers";
        EXPECT_GE(itemTitles.size(), kMediaFiles) << "items seen: " << items;
        std::printf("%s: %zu containers, %zu items walked in pages of %u\n", name, containers, items, kPageSize);
    }
}

// The root's children as the component pages them are those the server lists to the test itself.
TEST_F(InteropActions, RootChildrenAreThoseTheServerListsToARawBrowse)
{
    for (const char* name : kServers) {
        SCOPED_TRACE(name);
        ASSERT_EQ(server(name).error, "");
        const kvx::interop::SoapReply raw = rawBrowse(server(name).contentDirectory, "0", 0);
        ASSERT_EQ(raw.status, 200) << raw.error;
        std::vector<kvx::interop::DidlEntry> expected;
        ASSERT_TRUE(kvx::interop::ReadDidl(raw.values.at("Result"), expected));
        const Walked walked = walkContainer(component_.get(), server(name).device.get(), "0");
        ASSERT_EQ(walked.failure, "");
        EXPECT_EQ(std::to_string(walked.total), raw.values.at("TotalMatches"));
        std::vector<std::string> expectedIds;
        std::vector<std::string> walkedIds;
        for (const auto& entry : expected) expectedIds.push_back(entry.id);
        for (const auto& entry : walked.entries) walkedIds.push_back(entry.id);
        EXPECT_EQ(walkedIds, expectedIds);
    }
}

// GetSearchCapabilities gives what the server answers; Search for audio items works where the
// server supports it (minidlna, rygel) and fails with E_FAIL where it answers a fault (gerbera).
TEST_F(InteropActions, SearchAndSearchCapabilitiesAsEachServerAnswers)
{
    struct Case {
        const char* name;
        bool searches;
    };
    for (const Case& c : {Case{"minidlna", true}, Case{"gerbera", false}, Case{"rygel", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(server(c.name).error, "");
        const kvx::interop::ServiceEndpoint& cds = server(c.name).contentDirectory;
        IKVXUpnpDevice* device = server(c.name).device.get();

        const kvx::interop::SoapReply rawCaps = kvx::interop::SoapCall(cds, "GetSearchCapabilities", {}, kHttpLimit);
        ASSERT_EQ(rawCaps.status, 200) << rawCaps.error;
        Bstr caps;
        ASSERT_EQ(component_->ContentDirectory_GetSearchCapabilities(device, caps.out()), S_OK);
        EXPECT_EQ(caps ? caps.utf8() : "", rawCaps.values.at("SearchCaps"));

        const kvx::interop::SoapReply rawSearch = kvx::interop::SoapCall(cds, "Search",
                                                                         {{"ContainerID", "0"},
                                                                          {"SearchCriteria", kAudioCriteria},
                                                                          {"Filter", "*"},
                                                                          {"StartingIndex", "0"},
                                                                          {"RequestedCount", "0"},
                                                                          {"SortCriteria", ""}},
                                                                         kHttpLimit);
        const Page page = search(component_.get(), device, kAudioCriteria);
        if (!c.searches) {
            EXPECT_EQ(rawSearch.status, 500) << "the server now searches: " << rawSearch.error;
            EXPECT_EQ(page.hr, E_FAIL);
            continue;
        }
        ASSERT_EQ(rawSearch.status, 200) << rawSearch.error;
        ASSERT_EQ(page.hr, S_OK);
        std::vector<kvx::interop::DidlEntry> entries;
        ASSERT_TRUE(kvx::interop::ReadDidl(page.result, entries));
        EXPECT_EQ(std::to_string(page.total), rawSearch.values.at("TotalMatches"));
        EXPECT_EQ(entries.size(), page.returned);
        EXPECT_GE(page.returned, 1u);
        for (const auto& entry : entries) {
            EXPECT_FALSE(entry.container) << entry.id;
            EXPECT_THAT(entry.upnpClass, ::testing::StartsWith("object.item.audioItem")) << entry.id;
        }
    }
}

// The plain queries return what the server answers to the same request made by the test.
TEST_F(InteropActions, QueriesReturnWhatTheServerAnswers)
{
    for (const char* name : kServers) {
        SCOPED_TRACE(name);
        ASSERT_EQ(server(name).error, "");
        const kvx::interop::ServiceEndpoint& cds = server(name).contentDirectory;
        const kvx::interop::ServiceEndpoint& cms = server(name).connectionManager;
        IKVXUpnpDevice* device = server(name).device.get();

        const kvx::interop::SoapReply protocol = kvx::interop::SoapCall(cms, "GetProtocolInfo", {}, kHttpLimit);
        ASSERT_EQ(protocol.status, 200) << protocol.error;
        Bstr source;
        Bstr sink;
        ASSERT_EQ(component_->ConnectionManager_GetProtocolInfo(device, source.out(), sink.out()), S_OK);
        EXPECT_EQ(source ? source.utf8() : "", protocol.values.at("Source"));
        EXPECT_EQ(sink ? sink.utf8() : "", protocol.values.at("Sink"));
        EXPECT_FALSE(protocol.values.at("Source").empty());

        const kvx::interop::SoapReply sort = kvx::interop::SoapCall(cds, "GetSortCapabilities", {}, kHttpLimit);
        ASSERT_EQ(sort.status, 200) << sort.error;
        Bstr sortCaps;
        ASSERT_EQ(component_->ContentDirectory_GetSortCapabilities(device, sortCaps.out()), S_OK);
        EXPECT_EQ(sortCaps ? sortCaps.utf8() : "", sort.values.at("SortCaps"));

        const kvx::interop::SoapReply update = kvx::interop::SoapCall(cds, "GetSystemUpdateID", {}, kHttpLimit);
        ASSERT_EQ(update.status, 200) << update.error;
        ULONG id = 0xFFFFFFFFu;
        ASSERT_EQ(component_->ContentDirectory_GetSystemUpdateID(device, &id), S_OK);
        EXPECT_EQ(std::to_string(id), update.values.at("Id"));

        // gerbera names the output ConnectionID although its service description says
        // ConnectionIDs: the value is what counts.
        const kvx::interop::SoapReply ids = kvx::interop::SoapCall(cms, "GetCurrentConnectionIDs", {}, kHttpLimit);
        ASSERT_EQ(ids.status, 200) << ids.error;
        const auto named =
            ids.values.count("ConnectionIDs") ? ids.values.find("ConnectionIDs") : ids.values.find("ConnectionID");
        ASSERT_NE(named, ids.values.end()) << "the server's reply has no connection ids";
        Bstr connections;
        ASSERT_EQ(component_->ConnectionManager_GetCurrentConnectionIDs(device, connections.out()), S_OK);
        EXPECT_EQ(connections ? connections.utf8() : "", named->second);
    }
}

// `kvxcps browse SERVER 0 --json` in the client namespace lists the root containers the server
// lists to a raw Browse, and ends with the counts.
TEST_F(InteropActions, ToolBrowseJsonListsTheRootContainersOfEachServer)
{
    for (const char* name : kServers) {
        SCOPED_TRACE(name);
        ASSERT_EQ(server(name).error, "");
        const kvx::interop::SoapReply raw = rawBrowse(server(name).contentDirectory, "0", 0);
        ASSERT_EQ(raw.status, 200) << raw.error;
        std::vector<kvx::interop::DidlEntry> expected;
        ASSERT_TRUE(kvx::interop::ReadDidl(raw.values.at("Result"), expected));
        ASSERT_FALSE(expected.empty());

        const kvx::interop::CommandResult listed =
            kvx::interop::RunCommand({KVX_TOOL_PATH, "--module", KVX_MODULE_PATH, "browse", lan_->server(name).udn, "0",
                                      "--json", "--wait", std::to_string(kToolWaitSeconds)},
                                     kToolLimit);
        ASSERT_TRUE(listed.ok()) << listed.describe();
        std::vector<nlohmann::json> entries;
        nlohmann::json counts;
        std::istringstream lines(listed.output);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty() || line.front() != '{') continue;
            nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
            ASSERT_FALSE(object.is_discarded()) << "not JSON: " << line;
            if (object.contains("totalMatches")) {
                counts = object;
            } else {
                entries.push_back(object);
            }
        }
        ASSERT_EQ(entries.size(), expected.size()) << listed.output;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(entries[i].value("id", ""), expected[i].id);
            EXPECT_EQ(entries[i].value("title", ""), expected[i].title);
            EXPECT_EQ(entries[i].value("container", false), expected[i].container) << expected[i].id;
            EXPECT_EQ(entries[i].value("parentID", ""), "0");
        }
        ASSERT_TRUE(counts.is_object()) << listed.output;
        EXPECT_EQ(std::to_string(counts.value("totalMatches", 0u)), raw.values.at("TotalMatches"));
    }
}

}  // namespace
