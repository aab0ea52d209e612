// DownloadFile and its worker against a fake server on 127.0.0.1: what lands in the file, the
// progress and outcome the host receives, its hold on the component, and the events a sink of
// the real component gets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_http_server.h"
#include "common/scripted_peer.h"
#include "component/kvxcps_object.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "transfer/support/transfer_sink.h"
#include "transfer/transfer.h"

namespace kvx::xfer {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;

constexpr auto kWorkerTimeout = 20s;

// Records what a worker reports; waits (bounded) for its last Drop.
class RecordingHost final : public TransferHost {
public:
    struct Progress {
        uint64_t done, total;
    };

    void Hold() override
    {
        std::lock_guard guard(lock_);
        ++holds_;
    }
    void Drop() override
    {
        std::lock_guard guard(lock_);
        ++drops_;
        changed_.notify_all();
    }
    void ReportProgress(TransferKind kind, const std::string& udn, const std::string& filePath, const std::string& url,
                        uint64_t done, uint64_t total) override
    {
        std::lock_guard guard(lock_);
        EXPECT_EQ(kind, TransferKind::Download);
        EXPECT_EQ(udn, "");
        EXPECT_FALSE(completed_) << "progress after the outcome";
        texts_ = filePath + " " + url;
        progress_.push_back({done, total});
    }
    void ReportComplete(TransferKind kind, const std::string& udn, const std::string& filePath, const std::string& url,
                        int32_t result) override
    {
        std::lock_guard guard(lock_);
        EXPECT_EQ(kind, TransferKind::Download);
        EXPECT_EQ(udn, "");
        EXPECT_EQ(drops_, 0) << "the host was let go before the outcome";
        completeTexts_ = filePath + " " + url;
        completed_ = true;
        result_ = result;
        ++completions_;
    }

    // Waits until every hold was given back; false on time-out.
    bool waitDone()
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kWorkerTimeout, [&] { return holds_ > 0 && drops_ == holds_; });
    }

    int32_t result()
    {
        std::lock_guard guard(lock_);
        return result_;
    }
    int completions()
    {
        std::lock_guard guard(lock_);
        return completions_;
    }
    int holds()
    {
        std::lock_guard guard(lock_);
        return holds_;
    }
    std::vector<Progress> progress()
    {
        std::lock_guard guard(lock_);
        return progress_;
    }
    std::string completeTexts()
    {
        std::lock_guard guard(lock_);
        return completeTexts_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int holds_ = 0;
    int drops_ = 0;
    int completions_ = 0;
    bool completed_ = false;
    int32_t result_ = 1;
    std::string texts_, completeTexts_;
    std::vector<Progress> progress_;
};

std::string patterned(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('0' + (i * 13 + i / 97) % 75);
    return text;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class DownloadWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory_ = std::filesystem::path(::testing::TempDir()) / ("kvx_download_" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory_);
        path_ = (directory_ / "target.bin").string();
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // Starts a download of `url` into `path` and waits for its end.
    HRESULT run(const std::string& url, const std::string& path)
    {
        com::Bstr source(com::bstrFromUtf8(url));
        com::Bstr target(com::bstrFromUtf8(path));
        const HRESULT hr = StartDownload(host_, source.get(), target.get());
        if (hr == S_OK) {
            EXPECT_TRUE(host_.waitDone());
        }
        return hr;
    }

    std::filesystem::path directory_;
    std::string path_;
    RecordingHost host_;
};

struct BodyCase {
    const char* name;
    std::string reply;
    int32_t result;
    std::string file;         // what the target file holds afterwards
    std::string reason = {};  // of a failure, after the URL in the outcome's second text
};

class DownloadBodies : public DownloadWorker, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(DownloadBodies, FileHoldsWhatArrived)
{
    FakeHttpServer server;
    server.reply("/res", GetParam().reply);
    ASSERT_EQ(run(server.url("/res"), path_), S_OK);
    EXPECT_EQ(host_.result(), GetParam().result);
    EXPECT_EQ(host_.completions(), 1);
    const std::string reason = GetParam().result == 0 ? "" : "\n" + GetParam().reason;
    EXPECT_EQ(host_.completeTexts(), path_ + " " + server.url("/res") + reason);
    EXPECT_TRUE(readFile(path_) == GetParam().file) << readFile(path_).size() << " bytes";
    const auto progress = host_.progress();
    ASSERT_FALSE(progress.empty()) << "progress is reported once at the end at least";
    EXPECT_EQ(progress.back().done, GetParam().file.size());
}

const std::string kBody = patterned(200 * 1024 + 3);
// More than the worker's 256 KiB stream buffer, and no multiple of it: bytes reach the file in
// full blocks and one buffered tail.
const std::string kLargeBody = patterned(700 * 1024 + 7);
const std::string kLargePart = kLargeBody.substr(0, 300 * 1024 + 11);

INSTANTIATE_TEST_SUITE_P(
    Bodies, DownloadBodies,
    ::testing::Values(
        BodyCase{"ContentLength",
                 "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody, 0, kBody},
        BodyCase{"Chunked",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + kBody.substr(0, 65536) + "\r\n" +
                     [] {
                         char size[16];
                         std::snprintf(size, sizeof size, "%zx", kBody.size() - 65536);
                         return std::string(size);
                     }() +
                     "\r\n" + kBody.substr(65536) + "\r\n0\r\n\r\n",
                 0, kBody},
        BodyCase{"GerberaHead",
                 "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " + std::to_string(kBody.size()) +
                     "\r\nAccept-Ranges: bytes\r\nAccept-Ranges: bytesCONNECTION: close\r\n\r\n" + kBody,
                 0, kBody},
        // The server goes away halfway: the bytes so far stay on disk, the failure is reported.
        BodyCase{"FailsHalfway",
                 "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" +
                     kBody.substr(0, kBody.size() / 2),
                 -1, kBody.substr(0, kBody.size() / 2), "the server closed the connection before the end of the body"},
        BodyCase{"LargerThanTheFileBlock",
                 "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLargeBody.size()) + "\r\n\r\n" + kLargeBody, 0,
                 kLargeBody},
        BodyCase{"UntilClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kLargeBody, 0, kLargeBody},
        // What was still in the stream buffer when the server went away reaches the file too.
        BodyCase{"FailsPastTheFileBlock",
                 "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLargeBody.size()) + "\r\n\r\n" + kLargePart,
                 -1, kLargePart, "the server closed the connection before the end of the body"},
        BodyCase{"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", -1, "",
                 "HTTP 404 Not Found"}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

TEST_F(DownloadWorker, ProgressCountsUpToTheSize)
{
    FakeHttpServer server;
    server.serve("/res", kBody, "video/mpeg");
    ASSERT_EQ(run(server.url("/res"), path_), S_OK);
    ASSERT_EQ(host_.result(), 0);
    const auto progress = host_.progress();
    ASSERT_FALSE(progress.empty());
    uint64_t last = 0;
    for (const auto& p : progress) {
        EXPECT_GE(p.done, last);
        EXPECT_EQ(p.total, kBody.size());
        last = p.done;
    }
    EXPECT_EQ(progress.back().done, kBody.size());
    // Exactly one report says the transfer is complete.
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [](const auto& p) { return p.done == kBody.size(); }), 1);
}

// A server that sends a reply head and then its body in pieces with pauses between them; one
// connection at a time.
class TricklingServer {
public:
    TricklingServer(std::string head, std::vector<std::string> pieces, std::chrono::milliseconds pause)
        : peer_(
              [head = std::move(head), pieces = std::move(pieces), pause](test::PeerConnection& connection) {
                  if (connection.readRequest().find("\r\n\r\n") == std::string::npos) return;
                  if (!connection.send(head)) return;
                  for (const std::string& piece : pieces)
                      if (!connection.pause(pause) || !connection.send(piece)) return;
              },
              test::PeerOptions{.readLimit = kWait})
    {
        if (!peer_.ok()) ADD_FAILURE() << "no listener";
    }

    std::string url(const std::string& path) const { return peer_.url(path); }

private:
    static constexpr std::chrono::milliseconds kWait{5000};

    test::ScriptedPeer peer_;
};

// A transfer that pauses is reported while it goes, not only at its start and end: pieces come
// more than a progress interval apart.
TEST_F(DownloadWorker, SlowTransferReportsProgressAsItGoes)
{
    constexpr std::size_t kPieceBytes = 1000;
    constexpr int kPieces = 4;
    const std::string body = patterned(kPieceBytes * kPieces);
    std::vector<std::string> pieces;
    for (int i = 0; i < kPieces; ++i) pieces.push_back(body.substr(i * kPieceBytes, kPieceBytes));
    TricklingServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n", pieces,
                           250ms);
    ASSERT_EQ(run(server.url("/res"), path_), S_OK);
    ASSERT_EQ(host_.result(), 0);
    EXPECT_EQ(readFile(path_), body);
    const auto progress = host_.progress();
    const auto between = std::count_if(progress.begin(), progress.end(), [&](const auto& p) {
        return p.done > kPieceBytes && p.done < body.size() && p.total == body.size();
    });
    EXPECT_GE(between, 1) << "no report between the first piece and the end";
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().done, body.size());
}

// Bytes the file cannot take fail the download, also when they only leave the stream buffer as
// the file is closed.
TEST_F(DownloadWorker, TargetThatCannotTakeTheBytesFails)
{
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (const std::string& body : {patterned(5000), kLargeBody}) {
        SCOPED_TRACE(body.size());
        RecordingHost host;
        FakeHttpServer server;
        server.serve("/res", body, "video/mpeg");
        com::Bstr source(com::bstrFromUtf8(server.url("/res")));
        com::Bstr target(com::bstrFromUtf8("/dev/full"));
        ASSERT_EQ(StartDownload(host, source.get(), target.get()), S_OK);
        ASSERT_TRUE(host.waitDone());
        EXPECT_EQ(host.result(), -1);
    }
}

TEST_F(DownloadWorker, RefusedArgumentsStartNothing)
{
    com::Bstr empty(com::bstrFromUtf8(""));
    com::Bstr url(com::bstrFromUtf8("http://127.0.0.1:9/x"));
    com::Bstr path(com::bstrFromUtf8(path_));
    EXPECT_EQ(StartDownload(host_, nullptr, path.get()), E_FAIL);
    EXPECT_EQ(StartDownload(host_, url.get(), nullptr), E_FAIL);
    EXPECT_EQ(StartDownload(host_, empty.get(), path.get()), E_FAIL);
    EXPECT_EQ(StartDownload(host_, url.get(), empty.get()), E_FAIL);
    EXPECT_EQ(host_.holds(), 0);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(DownloadWorker, UnwritableTargetFails)
{
    FakeHttpServer server;
    server.serve("/res", "abc");
    const std::string path = (directory_ / "missing-folder" / "x.bin").string();
    ASSERT_EQ(run(server.url("/res"), path), S_OK);
    EXPECT_EQ(host_.result(), -1);
    EXPECT_FALSE(std::filesystem::exists(directory_ / "missing-folder"));
}

// A download that fails before the server has answered with the resource leaves the target as
// it was: an existing file keeps its bytes, and none is created.
TEST_F(DownloadWorker, FailureBeforeTheResourceLeavesTheTargetAlone)
{
    FakeHttpServer server;  // answers 404 to every path
    server.reply("/moved", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
    const std::string urls[] = {server.url("/nope"), server.url("/moved"), "http://127.0.0.1:9/res",
                                "ftp://127.0.0.1/res", "not a url"};
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        {
            std::ofstream keep(path_, std::ios::binary);
            keep << "precious\n";
        }
        RecordingHost host;
        com::Bstr source(com::bstrFromUtf8(url));
        com::Bstr target(com::bstrFromUtf8(path_));
        ASSERT_EQ(StartDownload(host, source.get(), target.get()), S_OK);
        ASSERT_TRUE(host.waitDone());
        EXPECT_EQ(host.result(), -1);
        EXPECT_EQ(readFile(path_), "precious\n");

        const std::string fresh = (directory_ / "fresh.bin").string();
        RecordingHost second;
        com::Bstr freshTarget(com::bstrFromUtf8(fresh));
        ASSERT_EQ(StartDownload(second, source.get(), freshTarget.get()), S_OK);
        ASSERT_TRUE(second.waitDone());
        EXPECT_EQ(second.result(), -1);
        EXPECT_FALSE(std::filesystem::exists(fresh));
    }
}

// Once the resource is coming, the target is replaced: a longer old file does not leave its
// tail behind, and an empty resource makes an empty file.
TEST_F(DownloadWorker, ResourceReplacesAnExistingFile)
{
    FakeHttpServer server;
    server.serve("/short", "new");
    server.serve("/empty", "");
    for (const auto& [path, expected] : {std::pair{"/short", "new"}, std::pair{"/empty", ""}}) {
        SCOPED_TRACE(path);
        {
            std::ofstream old(path_, std::ios::binary);
            old << "an older and longer file";
        }
        RecordingHost host;
        com::Bstr source(com::bstrFromUtf8(server.url(path)));
        com::Bstr target(com::bstrFromUtf8(path_));
        ASSERT_EQ(StartDownload(host, source.get(), target.get()), S_OK);
        ASSERT_TRUE(host.waitDone());
        EXPECT_EQ(host.result(), 0);
        EXPECT_TRUE(std::filesystem::exists(path_));
        EXPECT_EQ(readFile(path_), expected);
    }
}

TEST_F(DownloadWorker, NoServerFails)
{
    ASSERT_EQ(run("http://127.0.0.1:9/res", path_), S_OK);
    EXPECT_EQ(host_.result(), -1);
    EXPECT_FALSE(std::filesystem::exists(path_)) << "no file for a download that never started";
}

// Waits (bounded) until `component` is referenced by its caller alone: each download worker
// holds it until after its last call of a sink, so a sink on the caller's stack may go then.
bool workersLetGo(IKVXCPS* component)
{
    const auto deadline = std::chrono::steady_clock::now() + kWorkerTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        component->AddRef();
        if (component->Release() == 1) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Through the component: a sink's OnEventHandler gets progress (19) and the outcome (20) with
// the path and URL, the result code and the download kind (2).
// Sends a reply head and the first bytes of a body it never finishes, then waits (at most
// kWait) for the client to close the connection, and tells how long that took.
class StallingServer {
public:
    explicit StallingServer(std::string start)
        : start_(std::move(start)), peer_([this](test::PeerConnection& connection) { serve(connection); })
    {
        if (!peer_.ok()) ADD_FAILURE() << "no listener";
    }
    ~StallingServer() { peer_.stop(); }
    StallingServer(const StallingServer&) = delete;
    StallingServer& operator=(const StallingServer&) = delete;

    std::string url(const std::string& path) const { return peer_.url(path); }
    // Waits for the start to have been sent; then returns once the client closed (true) or
    // kWait passed (false).
    bool waitStarted()
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kWait, [&] { return started_; });
    }
    bool waitClosed(std::chrono::milliseconds limit)
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return closed_; });
    }

private:
    static constexpr std::chrono::milliseconds kWait{10000};

    void serve(test::PeerConnection& connection)
    {
        if (!connection.send(start_)) return;
        set(started_);
        // The request and then nothing: wait until the client closes or the wait ends.
        if (connection.hold(true, kWait)) set(closed_);
    }
    void set(bool& flag)
    {
        {
            const std::lock_guard guard(lock_);
            flag = true;
        }
        changed_.notify_all();
    }

    std::string start_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool started_ = false;
    bool closed_ = false;
    test::ScriptedPeer peer_;
};

// The host's last Release of a component whose download the server stalls: the transfer is
// ended at once (the server sees the connection close, not two minutes later at the idle
// bound), and with it the component.
TEST(DownloadComponent, TheLastReleaseEndsARunningDownload)
{
    StallingServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + patterned(1000));
    const std::string path =
        (std::filesystem::path(::testing::TempDir()) / ("kvx_dl_stall_" + std::to_string(::getpid()))).string();
    {
        com::ComPtr<IKVXCPS> component;
        ASSERT_EQ(component::CreateKVXCPSInstance(nullptr, IID_IKVXCPS, component.out()), S_OK);
        com::Bstr source(com::bstrFromUtf8(server.url("/slow.mp3")));
        com::Bstr target(com::bstrFromUtf8(path));
        ASSERT_EQ(component->DownloadFile(source.get(), target.get()), S_OK);
        ASSERT_TRUE(server.waitStarted());
        EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    }
    EXPECT_TRUE(server.waitClosed(std::chrono::seconds(3))) << "the download went on after the last Release";
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {  // at most 5 s
        gone = DllCanUnloadNow() == S_OK;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the component outlived its transfer";
    std::filesystem::remove(path);
}

TEST(DownloadComponent, SinkReceivesProgressAndOutcome)
{
    com::ComPtr<IKVXCPS> component;
    ASSERT_EQ(component::CreateKVXCPSInstance(nullptr, IID_IKVXCPS, component.out()), S_OK);
    test::TransferSink sink;
    ASSERT_EQ(component->Advise(&sink), S_OK);
    FakeHttpServer server;
    const std::string body = patterned(5000);
    server.serve("/MediaItems/29.mp3", body, "audio/mpeg");
    const std::string path =
        (std::filesystem::path(::testing::TempDir()) / ("kvx_dl_" + std::to_string(::getpid()) + ".mp3")).string();
    const std::string url = server.url("/MediaItems/29.mp3");

    com::Bstr source(com::bstrFromUtf8(url));
    com::Bstr target(com::bstrFromUtf8(path));
    ASSERT_EQ(component->DownloadFile(source.get(), target.get()), S_OK);
    const std::string outcome = "handler 20 (null) " + path + " " + url + " 0 2";
    ASSERT_TRUE(sink.waitFor("handler 20 ", kWorkerTimeout));
    const auto lines = sink.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), outcome), lines.end()) << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "handler 19 (null) " + path + " " + url + " 5000 5000"),
              lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_EQ(readFile(path), body);

    // A failed download reports its code as a 32-bit value, and its reason after the URL.
    com::Bstr missing(com::bstrFromUtf8(server.url("/missing")));
    ASSERT_EQ(component->DownloadFile(missing.get(), target.get()), S_OK);
    ASSERT_TRUE(
        sink.waitFor("handler 20 (null) " + path + " " + server.url("/missing") + "\nHTTP 404 Not Found 4294967295 2",
                     kWorkerTimeout))
        << ::testing::PrintToString(sink.lines());
    EXPECT_TRUE(workersLetGo(component.get()));
    component->UnAdvise(&sink);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace kvx::xfer
