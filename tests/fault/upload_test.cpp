// Uploads to a misbehaving server, with the faults that end by themselves: the CreateObject reply
// (the POST client) and the reply to the file's transfer (the transfer client). A broken
// CreateObject reply fails the upload with its code before the file is sent. The transfer's
// outcome is the status of its reply, so once a 2xx head came whole (as it does in each of these
// faults) the upload has succeeded whatever the body after it does, and a huge body is not read.
// Every descriptor is closed, and the next upload to the same server, now good, works.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <tuple>

#include "common/device_fixtures.h"
#include "component/device_object.h"
#include "controlpoint/device_model.h"
#include "fault/support/misbehaving_server.h"
#include "fault/support/open_fds.h"
#include "fault/support/worker_host.h"
#include "http/post_client.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/http_exchange.h"
#include "transfer/transfer.h"
#include "transfer/upload.h"

namespace kvx::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kWorkerLimit = 60s;
const std::string kContent(10'000, 'u');

// Which reply of the upload misbehaves.
enum class Step { CreateObject, Transfer };

class UploadFaults : public ::testing::TestWithParam<std::tuple<Step, Fault>> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.ok());
        const std::string result = "&lt;DIDL-Lite&gt;&lt;item id=&quot;n9&quot;&gt;&lt;res importUri=&quot;" +
                                   server_.url("/up") + "&quot;/&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;";
        server_.setBody("/ctl/cd", "<u:CreateObjectResponse><ObjectID>n9</ObjectID><Result>" + result +
                                       "</Result></u:CreateObjectResponse>");
        server_.setBody("/up", "<html><body>stored</body></html>");
        record_->CustomTags[std::string(cp::kDlnaDeviceNamespace)]["X_DLNACAP"] = "image-upload,av-upload,audio-upload";
        for (auto& service : record_->Services) service->ControlURL = server_.url("/ctl/cd");
        ASSERT_EQ(component::CKVXUpnpDevice::Create(device_.out()), S_OK);
        com::ComPtr<IKVXUpnpDeviceRecord> access;
        ASSERT_EQ(device_->QueryInterface(IID_IKVXUpnpDeviceRecord, access.out()), S_OK);
        access->SetRecord(record_.get());
        char name[] = "/tmp/kvx-fault-upload-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory_ = name;
        file_ = directory_ + "/photo.jpg";
        std::ofstream(file_, std::ios::binary) << kContent;
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
    }

    int32_t upload(std::string* text = nullptr, std::chrono::milliseconds limit = kWorkerLimit)
    {
        WorkerHost host;
        BSTR path = com::bstrFromUtf8(file_);
        BSTR title = com::bstrFromUtf8("A photo");
        const HRESULT hr = xfer::StartUpload(host, device_.get(), path, title, 1);
        const int32_t result = hr == S_OK ? (host.waitDone(limit) ? host.result() : 1) : 2;
        if (text) *text = host.text();
        SysFreeString(path);
        SysFreeString(title);
        return result;
    }

    MisbehavingServer server_{""};
    std::shared_ptr<cp::CPMSDevice> record_ = MakeMediaServer("0a1b2c3d-0000-4000-8000-0000000000f7");
    com::ComPtr<IKVXUpnpDevice> device_;
    std::string directory_, file_;
};

TEST_P(UploadFaults, FailWithTheirCodeAndTheNextUploadWorks)
{
    const auto [step, fault] = GetParam();
    if (step == Step::CreateObject) {
        server_.queue({fault});
    } else {
        server_.queue({Fault::Good, fault});
    }
    const std::size_t fdsBefore = OpenFdCount();

    const int32_t result = upload();
    if (fault == Fault::LongerBody) {
        EXPECT_EQ(result, xfer::kUploadOk) << "a whole reply at its Content-Length";
    } else if (step == Step::CreateObject) {
        EXPECT_EQ(result, xfer::kUploadCreateFailed);
        EXPECT_EQ(server_.accepted(), 1u) << "nothing is sent after a broken CreateObject reply";
    } else {
        EXPECT_EQ(result, xfer::kUploadOk) << "the server's 2xx head came whole";
        ASSERT_EQ(server_.requests().size(), 2u);
        EXPECT_TRUE(server_.requests()[1].ends_with(kContent)) << "the file was sent whole";
    }
    ASSERT_TRUE(server_.waitIdle(10s));
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "no descriptor left open\n" << DescribeOpenFds();
    if (fault == Fault::Huge) {
        EXPECT_LT(server_.hugeBytesSent(), kHugeBodyBytes) << "read no further than its limit";
    }

    EXPECT_EQ(upload(), xfer::kUploadOk) << "the next upload, to the now good server";
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().starts_with("POST /up HTTP/1.1\r\n")) << requests.back().substr(0, 80);
    EXPECT_TRUE(requests.back().ends_with(kContent));
    ASSERT_TRUE(server_.waitIdle(10s));
    EXPECT_EQ(OpenFdCount(), fdsBefore) << DescribeOpenFds();
}

// A CreateObject reply whose XML came whole before the server stalled works (the wait for its
// last chunk runs out, and what came is the reply); that wait is no failure of the upload, so a
// transfer that then fails tells its own reason.
using UploadAfterAStall = UploadFaults;

TEST_F(UploadAfterAStall, TellsTheLaterFailuresOwnReason)
{
    int closed = 0;
    {
        MisbehavingServer probe("");
        closed = probe.port();
    }
    const std::string importUri = "http://127.0.0.1:" + std::to_string(closed) + "/up";
    // A body of whole pieces of the POST client's reader, so that only the read after them waits.
    std::string body =
        "<u:CreateObjectResponse><ObjectID>n9</ObjectID><Result>&lt;DIDL-Lite&gt;&lt;item "
        "id=&quot;n9&quot;&gt;&lt;res importUri=&quot;" +
        importUri + "&quot;/&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;</Result></u:CreateObjectResponse>";
    body.append(2 * http::kPieceBytes - body.size(), ' ');
    server_.setBody("/ctl/cd", body);
    server_.queue({Fault::StallAfterBody});
    std::string text;
    EXPECT_EQ(upload(&text, platform::kExchangeIdleTimeout + kWorkerLimit), xfer::kUploadTransferFailed);
    EXPECT_EQ(text, importUri + "\n" + std::strerror(ECONNREFUSED));
}

INSTANTIATE_TEST_SUITE_P(Table, UploadFaults,
                         ::testing::Combine(::testing::Values(Step::CreateObject, Step::Transfer),
                                            ::testing::ValuesIn(SelfEndingFaults())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Step::CreateObject ? "Create" : "Transfer") +
                                    FaultId(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace kvx::test
