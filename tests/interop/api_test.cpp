// The C++ API (kvxcps::Controller) against the three real media servers: it lists them with
// their descriptions, walks their containers with browse_all (also one entry per page), finds
// the LAN's tune by Search on minidlna and rygel, and downloads its first resource
// byte-identical to the file the server shares. Needs root and the server packages
// (scripts/install-interop-deps.sh); skips itself otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kvxcps/controller.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "interop/support/interop_lan.h"
#include "interop/support/suite_fixture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A bound, not a goal: on a busy machine a server is described seconds after its answer.
constexpr auto kFoundLimit = 60s;
constexpr auto kVariableLimit = 10s;
constexpr std::size_t kMaxContainersWalked = 20;
constexpr char kAudioCriteria[] = "upnp:class derivedfrom \"object.item.audioItem\"";

std::optional<std::string> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names of the variables each server sent, kept by the callback the controller opened with.
class VariableLog {
public:
    void add(const kvxcps::Variable& v)
    {
        {
            std::lock_guard lock(lock_);
            seen_.insert(v.udn + " " + v.name);
        }
        changed_.notify_all();
    }
    bool waitFor(const std::string& udn, const std::string& name, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, limit, [&] { return seen_.count(udn + " " + name) != 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::set<std::string> seen_;
};

// The address lists the network callback received.
class NetworkLog {
public:
    void add(const std::vector<std::string>& addresses)
    {
        {
            std::lock_guard lock(lock_);
            lists_.push_back(addresses);
        }
        changed_.notify_all();
    }
    // Whether a list came, after the first `skip`, that holds `address` (or lacks it).
    bool waitFor(std::size_t skip, const std::string& address, bool present, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, limit, [&] {
            for (std::size_t i = skip; i < lists_.size(); ++i) {
                const bool has = std::find(lists_[i].begin(), lists_[i].end(), address) != lists_[i].end();
                if (has == present) return true;
            }
            return false;
        });
    }
    std::size_t count()
    {
        std::lock_guard lock(lock_);
        return lists_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::vector<std::string>> lists_;
};

class InteropApi : public kvx::interop::SuiteFixture {
protected:
    static void SetUpTestSuite()
    {
        if (!bringUpLan()) return;
        media_ = std::filesystem::path(lan_->stateFolder()) / "media";
        char pattern[] = "/tmp/kvx-api-XXXXXX";
        if (!mkdtemp(pattern)) {
            failReason_ = "mkdtemp failed";
            return;
        }
        scratch_ = pattern;
        if (!enterClient()) return;
        variables_ = std::make_unique<VariableLog>();
        network_ = std::make_unique<NetworkLog>();
        kvxcps::ControllerOptions options;
        options.modulePath = KVX_MODULE_PATH;
        options.onVariable = [log = variables_.get()](const kvxcps::Variable& v) { log->add(v); };
        options.onNetwork = [log = network_.get()](const std::vector<std::string>& a) { log->add(a); };
        try {
            controller_ = std::make_unique<kvxcps::Controller>(options);
        } catch (const kvxcps::Error& e) {
            failReason_ = e.what();
            return;
        }
        for (const char* name : kvx::interop::kServers) {
            if (!controller_->wait_for_server(lan_->server(name).udn, kFoundLimit))
                failReason_ += std::string(name) + " was not found; ";
        }
    }

    static void TearDownTestSuite()
    {
        controller_.reset();
        variables_.reset();
        network_.reset();
        takeDown();
        std::error_code ignored;
        if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ignored);
    }

    static inline std::filesystem::path media_;
    static inline std::filesystem::path scratch_;
    static inline std::unique_ptr<VariableLog> variables_;
    static inline std::unique_ptr<NetworkLog> network_;
    static inline std::unique_ptr<kvxcps::Controller> controller_;
};

TEST_F(InteropApi, ListsTheThreeServersWithTheirDescriptions)
{
    const std::vector<kvxcps::Server> servers = controller_->servers();
    for (const char* name : kvx::interop::kServers) {
        const kvx::interop::ServerInfo& info = lan_->server(name);
        const kvxcps::Server* found = nullptr;
        for (const kvxcps::Server& s : servers)
            if (s.udn == bareUdn(name)) found = &s;
        ASSERT_NE(found, nullptr) << name;
        EXPECT_EQ(found->friendlyName, info.friendlyName) << name;
        EXPECT_EQ(found->locationURL, info.description) << name;
        EXPECT_THAT(found->deviceType, HasSubstr("urn:schemas-upnp-org:device:MediaServer:")) << name;
        EXPECT_FALSE(found->manufacturer.empty()) << name;
        EXPECT_FALSE(found->modelName.empty()) << name;
        for (const kvxcps::Icon& icon : found->icons) EXPECT_EQ(icon.url.rfind("http://", 0), 0u) << name;
    }
}

// Each server's root and its first containers, walked whole; one entry per page gives the same.
TEST_F(InteropApi, BrowseAllWalksContainersWhole)
{
    for (const char* name : kvx::interop::kServers) {
        const std::string udn = lan_->server(name).udn;
        // A server seen in the suite's set-up may be between a removal and its return here.
        ASSERT_TRUE(controller_->wait_for_server(udn, kFoundLimit)) << name;
        const kvxcps::Page root = controller_->browse_all(udn, "0");
        ASSERT_FALSE(root.items.empty()) << name;
        EXPECT_EQ(root.items.size(), root.total) << name;
        std::size_t walked = 0;
        for (const kvxcps::Object& object : root.items) {
            if (!object.container || !object.id || ++walked > kMaxContainersWalked) continue;
            const kvxcps::Page whole = controller_->browse_all(udn, *object.id);
            EXPECT_EQ(whole.items.size(), whole.total) << name << " " << *object.id;
            kvxcps::BrowseOptions single;
            single.count = 1;
            const kvxcps::Page paged = controller_->browse_all(udn, *object.id, single);
            std::vector<std::optional<std::string>> a, b;
            for (const auto& o : whole.items) a.push_back(o.id);
            for (const auto& o : paged.items) b.push_back(o.id);
            EXPECT_EQ(a, b) << name << " " << *object.id;
            if (object.childCount) {
                EXPECT_EQ(whole.total, *object.childCount) << name << " " << *object.id;
            }
        }
        EXPECT_GT(walked, 0u) << name << " has no container under its root";
    }
}

// The tune that minidlna and rygel share, found by Search, downloads byte-identical.
TEST_F(InteropApi, SearchFindsTheTuneAndItsFirstResourceDownloadsIdentical)
{
    const std::optional<std::string> source = readFile(media_ / "music" / "tone.mp3");
    ASSERT_TRUE(source) << "the LAN has no tune";
    for (const char* name : {"minidlna", "rygel"}) {
        const std::string udn = lan_->server(name).udn;
        // A server seen in the suite's set-up may be between a removal and its return here.
        ASSERT_TRUE(controller_->wait_for_server(udn, kFoundLimit)) << name;
        const kvxcps::Page found = controller_->search(udn, "0", kAudioCriteria);
        ASSERT_FALSE(found.items.empty()) << name;
        const kvxcps::Object& tune = found.items.front();
        EXPECT_FALSE(tune.container) << name;
        EXPECT_THAT(tune.upnpClass.value_or(""), HasSubstr("object.item.audioItem")) << name;
        ASSERT_FALSE(tune.resources.empty()) << name;
        const kvxcps::Resource& res = tune.resources.front();
        EXPECT_EQ(res.protocol, "http-get") << name;
        EXPECT_EQ(res.contentFormat, "audio/mpeg") << name;
        EXPECT_EQ(res.size, source->size()) << name;
        const std::filesystem::path file = scratch_ / (std::string(name) + "-tone.mp3");
        uint64_t lastDone = 0;
        controller_->download(res.uri, file.string(), [&](uint64_t done, uint64_t) { lastDone = done; });
        EXPECT_EQ(readFile(file), source) << name;
        EXPECT_EQ(lastDone, source->size()) << name;
    }
}

// The first notification of each subscription reached the callback the controller opened with.
TEST_F(InteropApi, EventedVariablesReachTheCallback)
{
    // minidlna grants subscriptions but never sends a notification.
    for (const char* name : {"gerbera", "rygel"}) {
        const std::string udn = bareUdn(name);
        EXPECT_TRUE(variables_->waitFor(udn, "SystemUpdateID", kVariableLimit)) << name;
        EXPECT_TRUE(variables_->waitFor(udn, "SourceProtocolInfo", kVariableLimit)) << name;
    }
}

TEST_F(InteropApi, AnUnknownObjectFailsWithTheActionNamed)
{
    try {
        controller_->browse(lan_->server("minidlna").udn, "no-such-object");
        ADD_FAILURE() << "no exception";
    } catch (const kvxcps::Error& e) {
        EXPECT_LT(e.hresult(), 0);
        EXPECT_EQ(e.action(), "Browse");
    }
}

// Last, as it changes the client's network: an address added and removed again reaches the
// network callback as dotted address lists.
TEST_F(InteropApi, AddressChangesReachTheNetworkCallback)
{
    constexpr char kExtra[] = "10.77.0.250";
    const std::size_t before = network_->count();
    ASSERT_TRUE(lan_->clientIp({"addr", "add", std::string(kExtra) + "/24", "dev", "eth0"}).ok());
    EXPECT_TRUE(network_->waitFor(before, kExtra, true, kVariableLimit));
    const std::size_t added = network_->count();
    ASSERT_TRUE(lan_->clientIp({"addr", "del", std::string(kExtra) + "/24", "dev", "eth0"}).ok());
    EXPECT_TRUE(network_->waitFor(added, kExtra, false, kVariableLimit));
}

}  // namespace
