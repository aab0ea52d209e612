// StartUpload and its worker: the capability scan, every refusal with its message, and whole
// uploads against a fake server on 127.0.0.1 (CreateObject, then the file to the importUri),
// with the events the host receives and its hold on the component.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/device_fixtures.h"
#include "common/fake_http_server.h"
#include "common/log_capture.h"
#include "component/device_object.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "transfer/upload.h"
#include "transfer/upload_transfer.h"

namespace kvx::xfer {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using ::testing::HasSubstr;

// The longest a test waits for a worker. waitIdle returns as soon as the holds are dropped, so
// only a failing run spends this time.
constexpr auto kWorkerTimeout = 20s;

// ---------------------------------------------------------------------------------------------
// The capability scan.

TEST(UploadCapabilityScan, FindsTheTokensAsTheScanRules)
{
    struct Case {
        const char* value;
        bool av, audio, image;
    };
    // Each flag depends on its own token being found as a substring before the scan stops.
    // "xav-uploadx" therefore counts as av, while in "imageaudio-upload" only the audio token is
    // complete.
    const Case cases[] = {
        {"", false, false, false},
        {"image-upload,av-upload,audio-upload,create-child-container", true, true, true},
        {"av-upload", true, false, false},
        {"audio-upload", false, true, false},
        {"image-upload\naudio-upload", false, false, true},  // the scan stops at a line feed
        {"image-upload<audio-upload", false, false, true},   // and at a "<"
        {"xav-uploadx", true, false, false},                 // no separator needed
        {"AV-UPLOAD,Image-Upload", false, false, false},     // case matters
        {"av-uploa", false, false, false},
        {"imageaudio-upload", false, true, false},
    };
    for (const Case& c : cases) {
        const UploadCapabilities caps = ScanUploadCapabilities(c.value);
        EXPECT_EQ(caps.av, c.av) << c.value;
        EXPECT_EQ(caps.audio, c.audio) << c.value;
        EXPECT_EQ(caps.image, c.image) << c.value;
    }
}

TEST(UploadProgressThrottle, PassesOnAtMostTenASecondAndTheEndOnce)
{
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    ProgressThrottle throttle([&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); });
    // Times are made by hand and passed in, so the test needs no sleep and gives the same result
    // on a slow machine.
    const auto t0 = ProgressThrottle::Clock::time_point{} + 1h;
    throttle.update(0, 100, t0);
    throttle.update(10, 100, t0 + 50ms);    // too soon
    throttle.update(20, 100, t0 + 100ms);   // due
    throttle.update(30, 100, t0 + 150ms);   // too soon
    throttle.update(100, 100, t0 + 160ms);  // the end always goes
    throttle.update(100, 100, t0 + 500ms);  // and only once
    throttle.finish(100, 100);
    // Three of the six updates get through. The one at 100 ms is due because a full tenth of a
    // second has passed since the report at 0; the one at 150 ms comes only 50 ms after that. The
    // one at 160 ms is also early but has done equal to total. Neither the repeated end nor
    // finish() adds another.
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 100}, {20, 100}, {100, 100}}));
}

// ---------------------------------------------------------------------------------------------
// A host that records what a worker reports.

class RecordingHost final : public TransferHost {
public:
    struct Progress {
        std::string udn, path, url;
        uint64_t done, total;
    };
    struct Outcome {
        TransferKind kind;
        std::string udn, path, url;
        int32_t result;
    };

    void Hold() override
    {
        std::lock_guard lock(lock_);
        ++holds_;
    }
    // Notifies while still holding the lock. A test may destroy its host once waitIdle returns,
    // and the waiter cannot go on before this thread has let go of the lock, so the condition
    // variable still exists during the call.
    void Drop() override
    {
        std::lock_guard lock(lock_);
        ++drops_;
        changed_.notify_all();
    }
    void ReportProgress(TransferKind, const std::string& udn, const std::string& path, const std::string& url,
                        uint64_t done, uint64_t total) override
    {
        std::lock_guard lock(lock_);
        progress_.push_back({udn, path, url, done, total});
    }
    void ReportComplete(TransferKind kind, const std::string& udn, const std::string& path, const std::string& url,
                        int32_t result) override
    {
        std::lock_guard lock(lock_);
        outcomes_.push_back({kind, udn, path, url, result});
        // Keeps the number of drops seen when the outcome arrived, so a test can tell that the
        // worker still had its hold at that moment.
        dropsAtOutcome_ = drops_;
    }

    // Waits (bounded) until every hold was dropped; false on time-out.
    bool waitIdle()
    {
        std::unique_lock lock(lock_);
        // Requiring at least one hold keeps a host nobody has used yet from passing as idle. After
        // a refused StartUpload this would wait out the whole time limit, so call it only after a
        // successful one.
        return changed_.wait_for(lock, kWorkerTimeout, [&] { return holds_ > 0 && drops_ == holds_; });
    }
    int holds()
    {
        std::lock_guard lock(lock_);
        return holds_;
    }
    std::vector<Outcome> outcomes()
    {
        // The getters return copies made under the lock, so a test can go through the result
        // without holding it.
        std::lock_guard lock(lock_);
        return outcomes_;
    }
    std::vector<Progress> progress()
    {
        std::lock_guard lock(lock_);
        return progress_;
    }
    int dropsAtOutcome()
    {
        std::lock_guard lock(lock_);
        return dropsAtOutcome_;
    }

private:
    // Guards every field below: the worker reports from its own thread while the test thread waits
    // and reads.
    std::mutex lock_;
    std::condition_variable changed_;
    // The -1 stands for no outcome reported yet, which sets it apart from an outcome that came
    // with 0 drops.
    int holds_ = 0, drops_ = 0, dropsAtOutcome_ = -1;
    std::vector<Progress> progress_;
    std::vector<Outcome> outcomes_;
};

// Owns the BSTR for its scope. StartUpload gets the bare pointer, so the object has to outlive the
// call.
struct InText {
    explicit InText(const std::string& utf8) : value(com::bstrFromUtf8(utf8)) {}
    ~InText() { SysFreeString(value); }
    BSTR value;
};

constexpr char kUdn[] = "0b5e55ed-0000-4000-8000-0000000000a1";

class UploadStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(component::CKVXUpnpDevice::Create(device.out()), S_OK);
        com::ComPtr<IKVXUpnpDeviceRecord> access;
        // The record is attached through a second interface of the same object, as the device
        // pointer the tests use is of another type.
        ASSERT_EQ(device->QueryInterface(IID_IKVXUpnpDeviceRecord, access.out()), S_OK);
        access->SetRecord(record.get());
        setCapabilities("image-upload,av-upload,audio-upload");
        // Every service gets the same control URL, so the test need not pick out the
        // ContentDirectory one.
        for (auto& service : record->Services) service->ControlURL = server.url("/ctl/cd");
        // The process id keeps test processes that run at the same time out of each other's
        // directory, which TearDown deletes whole.
        directory = std::filesystem::temp_directory_path() / ("kvxcps-upload-" + std::to_string(getpid()));
        std::filesystem::create_directories(directory);
        file = (directory / "photo.jpg").string();
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before an upload opens it.
        std::ofstream(file, std::ios::binary) << content;
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    void setCapabilities(const std::string& value)
    {
        // Changes the record already attached to the device, so the next StartUpload sees the new
        // value without a new device.
        record->CustomTags[std::string(cp::kDlnaDeviceNamespace)]["X_DLNACAP"] = value;
    }

    // The refusal messages among the trace lines: those that begin with " *".
    static std::string refusals(const test::LogCapture& log)
    {
        // Other trace lines are skipped, since a worker that has started may log into the same
        // capture. Several refusals are joined in order.
        std::string all;
        for (const auto& text : log.texts())
            if (text.starts_with(" *")) all += text;
        return all;
    }
    // StartUpload with the refusal message it logged.
    HRESULT start(const std::string& path, const std::string& title, int kind, std::string& message,
                  IKVXUpnpDevice* target)
    {
        // Both strings are freed when this function returns, though the worker may still be
        // running, so a started upload must not depend on them.
        InText p(path), t(title);
        test::LogCapture log;
        const HRESULT hr = StartUpload(host, target, p.value, t.value, kind);
        message = refusals(log);
        return hr;
    }
    HRESULT start(int kind, std::string& message) { return start(file, "A title", kind, message, device.get()); }

    // The server's CreateObject reply naming `importUri`.
    void answerCreate(const std::string& importUri)
    {
        // The URI goes in as given, straight into text that is escaped once. A caller who needs an
        // "&" in it must escape it.
        const std::string result = "&lt;DIDL-Lite&gt;&lt;item id=&quot;n9&quot;&gt;&lt;res importUri=&quot;" +
                                   importUri + "&quot;/&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;";
        server.serve("/ctl/cd", "<u:CreateObjectResponse><ObjectID>n9</ObjectID><Result>" + result +
                                    "</Result></u:CreateObjectResponse>");
    }

    RecordingHost host;
    FakeHttpServer server;
    // Declared before the device, so the device pointer is released first when the fixture is
    // destroyed.
    std::shared_ptr<cp::CPMSDevice> record = test::MakeMediaServer(kUdn);
    com::ComPtr<IKVXUpnpDevice> device;
    std::filesystem::path directory;
    std::string file;
    // 100003 bytes in all. The different tail makes a body that lost its last bytes fail the
    // comparison.
    std::string content = std::string(100000, 'j') + "end";
};

TEST_F(UploadStart, RefusesEachCaseWithItsMessage)
{
    // A null message means the upload is expected to start.
    struct Case {
        const char* caps;
        int kind;
        const char* message;
    };
    // Kind 1 needs the image token, 2 audio and 3 av. With none of the three present, the message
    // names no kind. Kinds 4 and -1 are unknown, while 0 is refused as an invalid argument. The
    // line feed case shows that a token behind the scan's stop does not count.
    const Case cases[] = {
        {"av-upload", 3, nullptr},
        {"av-upload", 2, " *UploadFile can not Upload audio!!\n"},
        {"av-upload", 1, " *UploadFile can not Upload image!!\n"},
        {"audio-upload", 3, " *UploadFile can not Upload video!!\n"},
        {"", 1, " *UploadFile can not Upload !!\n"},
        {"create-child-container", 3, " *UploadFile can not Upload !!\n"},
        {"image-upload\naudio-upload", 2, " *UploadFile can not Upload audio!!\n"},
        {"image-upload", 4, " *UploadFile Unknown upload case!\n"},
        {"image-upload", -1, " *UploadFile Unknown upload case!\n"},
        {"image-upload", 0, " *UploadFile Error_INVALIDARG !!\n"},
    };
    // The accepted case runs a whole upload, so both the CreateObject reply and the target it
    // names must be in place.
    answerCreate("http://127.0.0.1:" + std::to_string(server.port()) + "/up");
    server.serve("/up", "");
    int started = 0;
    for (const Case& c : cases) {
        setCapabilities(c.caps);
        std::string message;
        const HRESULT hr = start(c.kind, message);
        EXPECT_EQ(hr, c.message ? E_FAIL : S_OK) << c.caps << " kind " << c.kind;
        EXPECT_EQ(message, c.message ? c.message : "") << c.caps << " kind " << c.kind;
        if (SUCCEEDED(hr)) {
            ++started;
            ASSERT_TRUE(host.waitIdle());  // its trace lines end before the next case is read
        }
    }
    // Only the first case starts, so one hold is expected after all ten.
    EXPECT_EQ(host.holds(), started);  // a refusal takes no hold
}

TEST_F(UploadStart, RefusesMissingAndUnusableArguments)
{
    std::string message;
    EXPECT_EQ(start(file, "t", 1, message, nullptr), E_FAIL);
    EXPECT_EQ(message, kMsgInvalidArg);
    {
        InText t("t");
        test::LogCapture log;
        // Called directly, because start() builds its strings from std::string and cannot pass a
        // null one. Both calls share one capture, hence the doubled message.
        EXPECT_EQ(StartUpload(host, device.get(), nullptr, t.value, 1), E_FAIL);
        EXPECT_EQ(StartUpload(host, device.get(), t.value, nullptr, 1), E_FAIL);
        EXPECT_EQ(refusals(log), std::string(kMsgInvalidArg) + kMsgInvalidArg);
    }
    EXPECT_EQ(start(file, std::string(kMaxTitleBytes + 1, 't'), 1, message, device.get()), E_FAIL);
    EXPECT_EQ(message, kMsgInvalidArg);  // refused, not cut
    // The length 3 is needed to get the zero byte into the string. Read as a C string, the path
    // would end after "a" and name another file.
    EXPECT_EQ(start(std::string("a\0b", 3), "t", 1, message, device.get()), E_FAIL);
    EXPECT_EQ(message, kMsgInvalidArg);
    // A title with a control character XML cannot carry would make a CreateObject no server
    // can parse.
    for (const char* title : {"a\x01b", "\x1b[0m", "z\x1f"}) {
        // PrintToString writes control characters as escapes, so a failure message stays readable.
        EXPECT_EQ(start(file, title, 1, message, device.get()), E_FAIL) << ::testing::PrintToString(title);
        EXPECT_EQ(message, kMsgInvalidArg);
    }

    // A device object without a record, and a server that has left.
    com::ComPtr<IKVXUpnpDevice> bare;
    ASSERT_EQ(component::CKVXUpnpDevice::Create(bare.out()), S_OK);
    EXPECT_EQ(start(file, "t", 1, message, bare.get()), E_FAIL);
    EXPECT_EQ(message, kMsgInvalidArg);
    record->Removed = true;
    EXPECT_EQ(start(file, "t", 1, message, device.get()), E_FAIL);
    EXPECT_EQ(message, kMsgInvalidArg);
    // Put back so that the next refusal can come only from the missing control URL.
    record->Removed = false;
    // No ContentDirectory control URL to send the CreateObject to.
    for (auto& service : record->Services) service->ControlURL.reset();
    EXPECT_EQ(start(file, "t", 1, message, device.get()), E_FAIL);
    EXPECT_EQ(message, kMsgInvalidArg);
    // Holds over the whole test: no refusal took a hold or sent anything to the server.
    EXPECT_EQ(host.holds(), 0);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadStart, UploadsTheFileAndReportsProgressAndOutcome)
{
    // The "&amp;" is escaped once, not twice as in a full reply. Decoding Result gives "a=1&b=2",
    // and a further decoding leaves that alone because "&b=2" is no entity. The file is therefore
    // expected at the plain target registered below.
    const std::string importUri = "http://127.0.0.1:" + std::to_string(server.port()) + "/up?a=1&amp;b=2";
    answerCreate(importUri);
    server.serve("/up?a=1&b=2", "");
    std::string message;
    ASSERT_EQ(start(file, "Holiday & more", 1, message, device.get()), S_OK) << message;
    ASSERT_TRUE(host.waitIdle());

    const std::string sentTo = "http://127.0.0.1:" + std::to_string(server.port()) + "/up?a=1&b=2";
    const auto outcomes = host.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, TransferKind::Upload);
    EXPECT_EQ(outcomes[0].result, kUploadOk);
    EXPECT_EQ(outcomes[0].udn, kUdn);
    EXPECT_EQ(outcomes[0].path, file);
    EXPECT_EQ(outcomes[0].url, sentTo);
    EXPECT_EQ(host.dropsAtOutcome(), 0);  // the hold lasts past the last report

    const auto progress = host.progress();
    // An ASSERT, since front() and back() need at least one report. Only the first and last are
    // checked, as the number between them depends on timing.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().done, 0u);
    EXPECT_EQ(progress.back().done, content.size());
    EXPECT_EQ(progress.back().total, content.size());
    EXPECT_EQ(progress.back().url, sentTo);

    const auto requests = server.requests();
    // CreateObject has to come first, because its reply names the target of the second request.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[0], HasSubstr("&lt;dc:title&gt;Holiday &amp;amp; more&lt;/dc:title&gt;"));
    EXPECT_THAT(requests[1], ::testing::StartsWith("POST /up?a=1&b=2 HTTP/1.1\r\n"));
    EXPECT_THAT(requests[1], HasSubstr("Content-Type: image/jpeg\r\n"));
    // The body is the file's bytes and nothing more, directly after the blank line that ends the
    // headers.
    EXPECT_THAT(requests[1], ::testing::EndsWith("\r\n\r\n" + content));
}

TEST_F(UploadStart, ReportsEachFailureOfTheWorkerWithItsCode)
{
    struct Case {
        const char* name;
        bool serveCreate;  // false: CreateObject gets a 404
        bool serveUpload;  // false: the importUri gets a 404
        bool fileExists;
        int32_t result;
        // The number of requests the server should have seen, which shows at what step the worker
        // stopped.
        std::size_t requests;
    };
    // A refused file costs both requests and a failed CreateObject only the first. A missing file
    // costs none, so the worker must look for the file before it talks to the server.
    const Case cases[] = {
        {"refusedFile", true, false, true, kUploadTransferFailed, 2},
        {"createFailed", false, true, true, kUploadCreateFailed, 1},
        {"noFile", true, true, false, kUploadNoTargetOrFile, 0},  // nothing created on the server
    };
    for (const Case& c : cases) {
        // Server and host are new for each case, so requests and outcomes start from zero. The
        // record is shared and has to be pointed at the new server.
        FakeHttpServer peer;
        for (auto& service : record->Services) service->ControlURL = peer.url("/ctl/cd");
        const std::string importUri = peer.url("/up");
        if (c.serveCreate)
            peer.serve("/ctl/cd",
                       "<ObjectID>n9</ObjectID><Result>&lt;res importUri=&quot;" + importUri + "&quot;/&gt;</Result>");
        if (c.serveUpload) peer.serve("/up", "");
        RecordingHost local;
        InText path(c.fileExists ? file : (directory / "absent.jpg").string()), title("t");
        const HRESULT hr = StartUpload(local, device.get(), path.value, title.value, 1);
        ASSERT_EQ(hr, S_OK) << c.name;  // the outcome comes later, as an event
        // Besides making the outcome ready to read, this keeps the local host and server alive
        // until the worker has dropped its hold.
        ASSERT_TRUE(local.waitIdle()) << c.name;
        const auto outcomes = local.outcomes();
        ASSERT_EQ(outcomes.size(), 1u) << c.name;
        EXPECT_EQ(outcomes[0].result, c.result) << c.name;
        EXPECT_EQ(peer.requests().size(), c.requests) << c.name;
    }
}

}  // namespace
}  // namespace kvx::xfer
