// An upload's file that the server stops taking: the record of the failed send says how it
// ended, with the system's error of a connection the server reset, or the idle bound the client
// used for a server that reads nothing (a short one here, as a request may give).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fault/support/misbehaving_server.h"
#include "http/failure.h"
#include "platform/transfer_client.h"
#include "transfer/transfer_failure.h"

namespace kvx::test {
namespace {

using namespace std::chrono_literals;

// Far more than the socket buffers of both ends hold, so that the send must wait for the server
// (sparse: nothing is written to the disk).
constexpr off_t kFileBytes = 256 * 1024 * 1024;
constexpr uint32_t kIdleTenths = 10;

TEST(SendFailures, SayHowTheSendEnded)
{
    char name[] = "/tmp/kvx-fault-send-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kFileBytes), 0);
    close(fd);
    const struct {
        const char* name;
        Fault fault;
        std::vector<std::string> reasons;  // one of them
    } cases[] = {
        {"a server that resets", Fault::Reset, {std::strerror(ECONNRESET), std::strerror(EPIPE)}},
        {"a server that reads nothing", Fault::Silent, {"the server took no data for 1 s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MisbehavingServer server("stored");
        ASSERT_TRUE(server.ok());
        server.setFault(c.fault);
        const std::string url = server.url("/up");
        platform::TransferClientHandle client;
        ASSERT_TRUE(client.open());
        platform::PHD_Request request{};
        request.kind = platform::kPhdKindUpload;
        request.url = platform::PHD_attachText(client.get(), url.c_str());
        request.filePath = platform::PHD_attachText(client.get(), name);
        request.mimeType = platform::PHD_attachText(client.get(), "image/jpeg");
        request.protocolInfo = platform::PHD_attachText(client.get(), "http-get:*:image/jpeg:*");
        request.timing = kIdleTenths;
        const int32_t result = platform::PHD_issueUploadRequest(client.get(), &request);
        EXPECT_EQ(result, platform::kPhdSendFailed);
        http::ClearFailure();
        xfer::NoteClientFailure(result, client.get());
        const std::optional<http::Failure> noted = http::TakeFailure();
        ASSERT_TRUE(noted);
        EXPECT_THAT(c.reasons, ::testing::Contains(noted->reason));
        if (c.fault == Fault::Reset) {
            EXPECT_THAT(noted->systemError, ::testing::Optional(::testing::AnyOf(ECONNRESET, EPIPE)));
        }
    }
    std::filesystem::remove(name);
}

}  // namespace
}  // namespace kvx::test
