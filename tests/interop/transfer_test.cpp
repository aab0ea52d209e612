// Uploads and downloads against real media servers: files of the LAN's own media uploaded to
// rygel through the component appear in its Browse under their titles and download back
// byte-identical; a resource of minidlna downloads byte-identical to its source file.
// Needs root and the server packages (scripts/install-interop-deps.sh); skips itself otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "component/kvxcps_object.h"
#include "interop/support/description.h"
#include "interop/support/interop_lan.h"
#include "interop/support/process.h"
#include "interop/support/rygel_library.h"
#include "interop/support/service_log.h"
#include "interop/support/suite_fixture.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"

namespace {

using namespace std::chrono_literals;
using kvx::com::Bstr;

// A bound, not a goal: on a busy machine a server is described seconds after its answer.
constexpr auto kFoundLimit = 60s;
// rygel answers each upload after about 5 s; the rest is slack for a loaded machine.
constexpr auto kTransferLimit = 40s;
constexpr int kBrowseAttempts = 90;  // rygel indexes an upload within seconds, slower when the machine is busy
constexpr auto kBrowsePause = 500ms;
constexpr ULONG kPageSize = 50;
constexpr std::size_t kMaxContainers = 300;
constexpr ULONG kMaxPagesPerContainer = 100;
constexpr ULONG kUploadDirection = 1;
constexpr ULONG kDownloadDirection = 2;
// minidlna takes its title from the tune's tag.
constexpr const char* kMinidlnaTuneTitle = "Interop Tone";

std::string utf8(BSTR text)
{
    return text ? kvx::com::utf8FromBstr(text) : "";
}

std::optional<std::string> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct TransferOutcome {
    std::string path;
    std::string url;
    ULONG result = 0;
    ULONG direction = 0;
};

// The test's sink: devices go to a ServiceLog (so the test can wait for them), transfer
// outcomes are kept here by local file path.
class TransferLog final : public IKVXCPSEvent {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IKVXCPSEvent) {
            *ppv = static_cast<IKVXCPSEvent*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // owned by the test
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG id, BSTR, BSTR path, BSTR url, ULONG result, ULONG direction) override
    {
        if (id != UPnPEvent_TransferComplete) return S_OK;
        {
            std::lock_guard lock(lock_);
            outcomes_.push_back({utf8(path), utf8(url), result, direction});
        }
        changed_.notify_all();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR, BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override
    {
        return devices.OnDeviceChanged(id, device);
    }
    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int, int*) override { return S_OK; }

    // The outcome of the transfer of local file `path`, once it came; nothing after the limit.
    std::optional<TransferOutcome> waitFor(const std::string& path, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(lock_);
        std::optional<TransferOutcome> found;
        changed_.wait_for(lock, limit, [&] {
            for (const auto& outcome : outcomes_)
                if (outcome.path == path) found = outcome;
            return found.has_value();
        });
        return found;
    }

    kvx::interop::ServiceLog devices;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<TransferOutcome> outcomes_;
};

// An item of a DIDL-Lite page: its title and the URL of its first resource.
struct Entry {
    std::string id;
    std::string title;
    std::string resource;
    bool container = false;
};

std::string localName(const char* name)
{
    const std::string text = name;
    const auto colon = text.find(':');
    return colon == std::string::npos ? text : text.substr(colon + 1);
}

bool readEntries(const std::string& didl, std::vector<Entry>& entries)
{
    pugi::xml_document document;
    if (!document.load_string(didl.c_str())) return false;
    for (const pugi::xml_node node : document.document_element().children()) {
        const std::string kind = localName(node.name());
        if (kind != "item" && kind != "container") continue;
        Entry entry;
        entry.id = node.attribute("id").value();
        entry.container = kind == "container";
        for (const pugi::xml_node child : node.children()) {
            const std::string name = localName(child.name());
            if (name == "title") entry.title = child.text().get();
            if (name == "res" && entry.resource.empty()) entry.resource = child.text().get();
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

// Walks the server's tree from "0" (bounded) and returns the first item titled `title`.
std::optional<Entry> findItem(IKVXCPS* component, IKVXUpnpDevice* device, const std::string& title)
{
    std::deque<std::string> pending = {"0"};
    std::set<std::string> seen = {"0"};
    for (std::size_t containers = 0; !pending.empty() && containers < kMaxContainers; ++containers) {
        const std::string id = pending.front();
        pending.pop_front();
        ULONG start = 0;
        for (ULONG page = 0; page < kMaxPagesPerContainer; ++page) {
            Bstr result;
            ULONG returned = 0, total = 0, update = 0;
            if (component->ContentDirectory_Browse(
                    device, Bstr::fromUtf8(id).get(), Bstr::fromUtf8("BrowseDirectChildren").get(),
                    Bstr::fromUtf8("*").get(), start, kPageSize, Bstr::fromUtf8("").get(), result.out(), &returned,
                    &total, &update) != S_OK)
                break;
            std::vector<Entry> entries;
            if (!readEntries(result ? result.utf8() : "", entries)) break;
            for (const auto& entry : entries) {
                if (!entry.container && entry.title == title && !entry.resource.empty()) return entry;
                if (entry.container && seen.insert(entry.id).second) pending.push_back(entry.id);
            }
            start += returned;
            if (returned == 0 || start >= total) break;
        }
    }
    return std::nullopt;
}

class InteropTransfers : public kvx::interop::SuiteFixture {
protected:
    static void SetUpTestSuite()
    {
        if (!bringUpLan()) return;
        media_ = lan_->stateFolder();
        // rygel completes an uploaded item only when it sees the file arrive.
        if (kvx::interop::WatchRygelLibrary(*lan_, failReason_).empty()) return;
        media_ /= "media";
        char pattern[] = "/tmp/kvx-transfer-XXXXXX";
        if (!mkdtemp(pattern)) {
            failReason_ = "mkdtemp failed";
            return;
        }
        scratch_ = pattern;
        if (!enterClient()) return;
        log_ = std::make_unique<TransferLog>();
        failReason_ = openComponent({log_.get()});
        if (!failReason_.empty()) return;
        for (const char* name : {"minidlna", "rygel"}) {
            if (!device(name)) failReason_ += std::string(name) + " was not reported added; ";
        }
    }

    static void TearDownTestSuite()
    {
        if (log_) log_->devices.forgetDevices();
        takeDown();
        log_.reset();
        std::error_code ignored;
        if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ignored);
    }

    // The server's device as reported now: a server that said byebye and came back is a new
    // device, and the one it replaced answers no action.
    static kvx::com::ComPtr<IKVXUpnpDevice> device(const char* name)
    {
        return log_->devices.waitForDevice(bareUdn(name), kFoundLimit);
    }

    // Downloads `url` through the component into the scratch folder and returns the bytes, or a
    // failure text through `error`.
    static std::optional<std::string> download(const std::string& url, const std::string& name, std::string& error)
    {
        const std::string path = (scratch_ / name).string();
        if (component_->DownloadFile(Bstr::fromUtf8(url).get(), Bstr::fromUtf8(path).get()) != S_OK) {
            error = "DownloadFile refused " + url;
            return std::nullopt;
        }
        const auto outcome = log_->waitFor(path, kTransferLimit);
        if (!outcome) {
            error = "no outcome for the download of " + url;
            return std::nullopt;
        }
        if (outcome->result != 0 || outcome->direction != kDownloadDirection || outcome->url != url) {
            error = "download of " + url + ": result " + std::to_string(outcome->result) + ", direction " +
                    std::to_string(outcome->direction) + ", url " + outcome->url;
            return std::nullopt;
        }
        return readFile(path);
    }

    static inline std::filesystem::path media_;
    static inline std::filesystem::path scratch_;
    static inline std::unique_ptr<TransferLog> log_;
};

// Each kind uploaded to rygel ends with result 0, shows in its Browse under its title, and its
// resource downloads byte-identical to the uploaded file.
TEST_F(InteropTransfers, UploadsToRygelShowInBrowseAndDownloadIdentical)
{
    struct Case {
        const char* file;  // inside the LAN's media folder
        int kind;
        const char* title;
    };
    const Case cases[] = {
        {"pictures/bars.jpg", 1, "kvx upload picture"},
        {"music/tone.mp3", 2, "kvx upload tune"},
        {"video/clip.avi", 3, "kvx upload clip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path source = media_ / c.file;
        const auto uploaded = readFile(source);
        ASSERT_TRUE(uploaded && !uploaded->empty()) << source;

        const auto rygel = device("rygel");
        ASSERT_TRUE(rygel) << "rygel is gone";
        ASSERT_EQ(component_->UploadFile(rygel.get(), Bstr::fromUtf8(source.string()).get(),
                                         Bstr::fromUtf8(c.title).get(), c.kind),
                  S_OK);
        const auto outcome = log_->waitFor(source.string(), kTransferLimit);
        ASSERT_TRUE(outcome) << "no outcome within the limit";
        EXPECT_EQ(outcome->result, 0u);
        EXPECT_EQ(outcome->direction, kUploadDirection);
        ASSERT_EQ(outcome->result, 0u) << lan_->serverLogs("rygel");

        std::optional<Entry> item;
        for (int attempt = 0; attempt < kBrowseAttempts && !item; ++attempt) {
            item = findItem(component_.get(), device("rygel").get(), c.title);
            if (!item) std::this_thread::sleep_for(kBrowsePause);
        }
        ASSERT_TRUE(item) << "no item titled " << c.title << " with a resource in rygel's tree";

        std::string error;
        const auto downloaded = download(item->resource, std::string("rygel-") + std::to_string(c.kind), error);
        ASSERT_TRUE(downloaded) << error;
        EXPECT_EQ(downloaded->size(), uploaded->size());
        EXPECT_TRUE(*downloaded == *uploaded) << "the downloaded bytes differ from " << source;
    }
}

// A resource of minidlna downloads byte-identical to the file it serves.
TEST_F(InteropTransfers, MinidlnaResourceDownloadsIdenticalToItsSource)
{
    const auto source = readFile(media_ / "music/tone.mp3");
    ASSERT_TRUE(source && !source->empty());
    const auto minidlna = device("minidlna");
    ASSERT_TRUE(minidlna) << "minidlna is gone";
    const auto item = findItem(component_.get(), minidlna.get(), kMinidlnaTuneTitle);
    ASSERT_TRUE(item) << "no item titled " << kMinidlnaTuneTitle << " in minidlna's tree";
    std::string error;
    const auto downloaded = download(item->resource, "minidlna-tune", error);
    ASSERT_TRUE(downloaded) << error;
    EXPECT_EQ(downloaded->size(), source->size());
    EXPECT_TRUE(*downloaded == *source) << "the downloaded bytes differ from tone.mp3";
}

}  // namespace
