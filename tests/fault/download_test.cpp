// Downloads from a misbehaving server: the transfer client's download steps (driven with a short
// wait bound, so the stalls end fast) and the download worker that DownloadFile starts (with the
// faults that end by themselves). Each fails with its documented code (the client's negative
// codes, -1 for the worker), keeps in the file only bytes the server sent as body, in order,
// closes every descriptor, and the next download from the same server, now good, works.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "fault/support/misbehaving_server.h"
#include "fault/support/open_fds.h"
#include "fault/support/worker_host.h"
#include "platform/com/bstr.h"
#include "platform/transfer_client.h"
#include "transfer/transfer.h"

namespace kvx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A body of some kilobytes that no download window divides evenly.
const std::string kBody = [] {
    // Lines are added until the body reaches 7000 bytes: 10 lines of 23 bytes, 90 of 24 and 185 of
    // 25 make 7015. Each line holds its own number, so a lost, repeated or shifted piece shows
    // when the bytes are compared.
    std::string body;
    for (int i = 0; body.size() < 7000; ++i) body += "line " + std::to_string(i) + " of the resource\n";
    return body;
}();

// The step's longest wait for the server, in tenths of a second: short, for the stalls.
constexpr uint32_t kShortTiming = 4;
constexpr std::size_t kStepBytes = 64 * 1024;
// Ends the loop for a client that keeps answering ok without ever finishing; the download then
// counts as unfinished.
constexpr int kMaxSteps = 100'000;
// Covers the whole download, not one wait: a stall should end after about 0.4 s, and the rest is
// room for a slow machine.
constexpr auto kStallLimit = 5s;
constexpr auto kSelfEndingLimit = 30s;
constexpr auto kWorkerLimit = 60s;

// When the client cannot be opened these defaults come back unchanged, so success needs `finished`
// as well as `result`.
struct StepsOutcome {
    int32_t result = 0;  // of the last step
    bool finished = false;
    std::string bytes;  // not kept for the Huge body
    uint64_t delivered = 0;
    // Compared for every download but meaningful for the Huge body alone; with kBody it simply
    // turns false and is ignored.
    bool hugeBytesMatch = true;
    Clock::duration elapsed{};
};

// A whole download through the client's steps.
StepsOutcome downloadSteps(const std::string& url, bool keep)
{
    StepsOutcome out;
    const auto start = Clock::now();
    uint32_t client = 0;
    const platform::PHD_ClientConfig config{0, 10};
    if (platform::InitParvaHttpClient(&client, &config) != platform::kPhdOk) return out;
    // The buffer's address is attached once and used by every step, so the string must not be
    // resized or moved before the client is closed.
    std::string buffer(kStepBytes, '\0');
    platform::PHD_Request request{};
    request.kind = platform::kPhdKindDownload;
    request.url = platform::PHD_attachText(client, url.c_str());
    request.timing = kShortTiming;
    request.buffer = platform::PHD_attachBuffer(client, buffer.data());
    request.capacity = kStepBytes;
    // One request is passed to all the steps, since it carries the download from one to the next.
    // The loop ends when it is finished, at the first failing step, or at the step limit.
    for (int step = 0; step < kMaxSteps && request.finished != 1; ++step) {
        out.result = platform::PHD_issueDownloadRequest(client, &request);
        if (out.result != platform::kPhdOk) break;
        // The offset counts from the start of the body: after a first step of 65536 bytes,
        // buffer[0] is compared with byte 65536. Hence `delivered` grows only after this check,
        // which stops at the first mismatch.
        for (uint32_t i = 0; i < request.delivered && out.hugeBytesMatch; ++i)
            out.hugeBytesMatch = buffer[i] == HugeBodyByte(out.delivered + i);
        if (keep) out.bytes.append(buffer.data(), request.delivered);
        out.delivered += request.delivered;
        // Cleared so that a count left from this step is never taken for new bytes after the next
        // one.
        request.delivered = 0;
    }
    out.finished = request.finished == 1;
    // Reached after a failed step too, so the descriptor counts of the tests hold for every
    // outcome.
    platform::PHD_closeHttpClient(&client);
    out.elapsed = Clock::now() - start;
    return out;
}

class DownloadStepFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(DownloadStepFaults, FailWithTheirCodeWithinTheWaitBound)
{
    const Fault fault = GetParam();
    MisbehavingServer server(kBody, "Content-Type: application/octet-stream\r\n");
    ASSERT_TRUE(server.ok());
    // Only the first request meets the fault; the second download below gets the good reply.
    server.queue({fault});
    // Taken once the server is up, so its own descriptors are part of the baseline.
    const std::size_t fdsBefore = OpenFdCount();

    const StepsOutcome out = downloadSteps(server.url("/res/1.bin"), fault != Fault::Huge);
    EXPECT_LT(out.elapsed, EndsByItself(fault) ? kSelfEndingLimit : kStallLimit);
    switch (fault) {
        case Fault::StallAfterBody:  // not among these cases
        case Fault::Silent:
        case Fault::HalfHead:
        case Fault::Reset:
            EXPECT_EQ(out.result, platform::kPhdReceiveFailed) << "no byte within the wait bound, or a reset";
            break;
        // Both end the connection before the announced length has arrived, which the client can
        // tell from a complete body.
        case Fault::CloseMidBody:
        case Fault::ShorterBody:
            EXPECT_EQ(out.result, platform::kPhdTruncated);
            break;
        case Fault::EndlessChunkLine:
            EXPECT_EQ(out.result, platform::kPhdBadReply);
            break;
        case Fault::LongerBody:
            EXPECT_EQ(out.result, platform::kPhdOk);
            EXPECT_TRUE(out.finished);
            break;
        case Fault::Huge:
            EXPECT_EQ(out.result, platform::kPhdOk);
            EXPECT_TRUE(out.finished);
            EXPECT_EQ(out.delivered, kHugeBodyBytes);
            EXPECT_TRUE(out.hugeBytesMatch);
            break;
        case Fault::Good:
            break;
    }
    if (fault == Fault::LongerBody) {
        EXPECT_EQ(out.bytes, kBody) << "the body ends at its Content-Length";
    } else if (fault != Fault::Huge) {
        // A good reply would fail here, so the fault table must not contain Good.
        EXPECT_FALSE(out.finished);
        // With 3000 bytes received, they must equal the first 3000 of kBody; none at all also
        // passes.
        EXPECT_EQ(out.bytes, kBody.substr(0, out.bytes.size())) << "only body bytes, in order";
        EXPECT_LT(out.bytes.size(), kBody.size());
    }
    // The server runs in this process, so its side of the connection must be closed too before
    // descriptors are counted.
    ASSERT_TRUE(server.waitIdle(10s)) << "the client closed its connection";
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "no descriptor left open\n" << DescribeOpenFds();

    const StepsOutcome next = downloadSteps(server.url("/res/1.bin"), true);
    EXPECT_EQ(next.result, platform::kPhdOk);
    EXPECT_TRUE(next.finished);
    EXPECT_EQ(next.bytes, kBody);
    ASSERT_TRUE(server.waitIdle(10s));
    EXPECT_EQ(OpenFdCount(), fdsBefore) << DescribeOpenFds();
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadStepFaults, ::testing::ValuesIn(AllFaults()),
                         [](const auto& info) { return std::string(FaultId(info.param)); });

class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/kvx-fault-XXXXXX";
        // mkdtemp writes the final name into the array; on failure the path stays empty, which the
        // test asserts against.
        if (mkdtemp(name)) path_ = name;
    }
    ~TempDir()
    {
        // The overload with an error code does not throw for a failed removal, as a destructor
        // must not.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A file that cannot be opened reads as empty, so a caller cannot tell it from an empty one.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs DownloadFile's worker for `url` into `file`; its result, or 1 when it did not end.
int32_t runWorker(const std::string& url, const std::string& file)
{
    WorkerHost host;
    BSTR source = com::bstrFromUtf8(url);
    BSTR target = com::bstrFromUtf8(file);
    const HRESULT hr = xfer::StartDownload(host, source, target);
    // Freed before the result is looked at, so a failed start leaks neither string.
    SysFreeString(source);
    SysFreeString(target);
    // A value apart from the worker's 0 and -1 and from the 1 of a time-out, so a failed start is
    // recognisable in the test output.
    if (hr != S_OK) return 2;
    if (!host.waitDone(kWorkerLimit)) return 1;
    // Checked after the wait: the worker must report its end exactly once.
    EXPECT_EQ(host.completions(), 1);
    return host.result();
}

class DownloadWorkerFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(DownloadWorkerFaults, ReportsTheFailureAndKeepsOnlyBodyBytes)
{
    const Fault fault = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    MisbehavingServer server(kBody, "Content-Type: application/octet-stream\r\n");
    ASSERT_TRUE(server.ok());
    server.queue({fault});
    const std::string file = dir.path() + "/download.bin";
    const std::size_t fdsBefore = OpenFdCount();

    const int32_t result = runWorker(server.url("/res/1.bin"), file);
    if (fault == Fault::LongerBody) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(readFile(file), kBody);
    } else if (fault == Fault::Huge) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(std::filesystem::file_size(file), kHugeBodyBytes);
        std::ifstream in(file, std::ios::binary);
        // Samples the first byte, one early on, the middle and the last instead of loading the
        // whole file; the size check above covers the length.
        for (uint64_t offset : {uint64_t{0}, uint64_t{12345}, kHugeBodyBytes / 2, kHugeBodyBytes - 1}) {
            in.seekg(static_cast<std::streamoff>(offset));
            EXPECT_EQ(in.get(), HugeBodyByte(offset)) << offset;
        }
    } else {
        // The worker gives the same code for each of these faults, unlike the client's steps.
        EXPECT_EQ(result, -1);
        const std::string kept = readFile(file);
        EXPECT_LT(kept.size(), kBody.size());
        EXPECT_EQ(kept, kBody.substr(0, kept.size())) << "the file keeps what arrived, nothing else";
    }
    ASSERT_TRUE(server.waitIdle(10s));
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "no descriptor left open\n" << DescribeOpenFds();

    // Written to the same file on purpose: comparing it with the whole of kBody shows that nothing
    // of the earlier partial or much longer content remains.
    EXPECT_EQ(runWorker(server.url("/res/1.bin"), file), 0) << "the next download, from the now good server";
    EXPECT_EQ(readFile(file), kBody);
    ASSERT_TRUE(server.waitIdle(10s));
    EXPECT_EQ(OpenFdCount(), fdsBefore) << DescribeOpenFds();
}

// StartDownload is given no wait bound here, so a stalling server could not be cut short as in the
// table above.
INSTANTIATE_TEST_SUITE_P(Table, DownloadWorkerFaults, ::testing::ValuesIn(SelfEndingFaults()),
                         [](const auto& info) { return std::string(FaultId(info.param)); });

}  // namespace
}  // namespace kvx::test
