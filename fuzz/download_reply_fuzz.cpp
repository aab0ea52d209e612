// The download steps' reply path: the input is what a media server sends back to one download
// GET, written by the loopback stream server, cut where the input's leading bytes say. The
// target drives PHD_issueDownloadRequest as the transfer code does, with the request filled the
// same way, until the download finishes or fails, and collects the body in memory. Bit 2 of the
// first byte chooses the window: the download worker's 330 bytes in a 333-byte buffer, or the
// local server's 4096-byte buffer, used whole.
//
// Checks, from the step contract of platform/transfer_client.h: a step puts at most the window into
// the buffer and nothing past it, a successful step that does not finish delivers at least one
// byte, a step after the end delivers nothing, the download ends within as many steps as the
// reply has bytes, and the outcome (result, body, announced size) is the same whether the reply
// came in one piece or in several. With bit 7 of the first byte set, the rest of the input is
// not the reply but what a well-formed reply is made from (support/stream_reply.h), and the
// download must finish with exactly the body that went in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/transfer_client.h"
#include "support/stream_check.h"
#include "support/stream_reply.h"
#include "support/stream_script.h"
#include "support/stream_server.h"

namespace {

using kvx::fuzz::Require;
namespace platform = kvx::platform;

// The download worker's buffer and the window it announces (transfer/download.cpp), and the
// local server's description buffer (transfer/local_server.cpp).
struct Window {
    std::size_t bufferBytes;
    uint32_t capacity;
};
constexpr Window kWorkerWindow{333, 330};
constexpr Window kLocalServerWindow{4096, 4096};
constexpr uint8_t kLocalServerWindowFlag = 0x04;
constexpr uint8_t kGeneratedFlag = 0x80;
// The longest single wait, in tenths of a second: far beyond a loopback exchange, and short
// enough that a stuck input ends well within libFuzzer's time-out.
constexpr uint32_t kTiming = 20;

struct Outcome {
    int32_t result = 0;  // of the last step
    bool finished = false;
    uint64_t total = 0;
    std::string body;
};

class Client {
public:
    Client()
    {
        const platform::PHD_ClientConfig config{0, 10};
        Require(platform::InitParvaHttpClient(&handle_, &config) == platform::kPhdOk, "client created");
    }
    ~Client() { platform::PHD_closeHttpClient(&handle_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    uint32_t get() const { return handle_; }

private:
    uint32_t handle_ = 0;
};

Outcome download(const std::vector<std::string_view>& pieces, std::size_t replySize, const Window& window)
{
    kvx::fuzz::StreamReplyServer& server = kvx::fuzz::StreamReplyServer::Instance();
    static const std::string url = server.url("/MediaItems/21.mp3");
    Outcome outcome;
    Client client;
    std::vector<char> buffer(window.bufferBytes, 0);
    platform::PHD_Request request{};
    request.kind = platform::kPhdKindDownload;
    request.url = platform::PHD_attachText(client.get(), url.c_str());
    request.timing = kTiming;
    request.buffer = platform::PHD_attachBuffer(client.get(), buffer.data());
    request.capacity = window.capacity;
    Require(request.url != 0 && request.buffer != 0, "attachments made");

    kvx::fuzz::ServedReply reply(server, pieces);
    // Every step that does not end the download delivers at least one byte of the reply.
    for (std::size_t steps = 0;; ++steps) {
        Require(steps <= replySize + 1, "the download ends within as many steps as the reply has bytes");
        outcome.result = platform::PHD_issueDownloadRequest(client.get(), &request);
        Require(request.delivered <= window.capacity, "a step delivers at most the window");
        for (std::size_t i = window.capacity; i < window.bufferBytes; ++i)
            Require(buffer[i] == 0, "a step writes nothing past the window");
        if (outcome.result <= 0) {
            Require(request.delivered == 0, "a failed step delivers nothing");
            break;
        }
        outcome.body.append(buffer.data(), request.delivered);
        if (request.finished == 1) break;
        Require(request.delivered > 0, "a step that does not finish delivers bytes");
        request.delivered = 0;
    }
    outcome.finished = request.finished == 1;
    outcome.total = platform::PHD_downloadTotalBytes(client.get());
    if (outcome.finished) {
        request.delivered = 0;
        Require(
            platform::PHD_issueDownloadRequest(client.get(), &request) == platform::kPhdOk && request.delivered == 0,
            "a step after the end delivers nothing");
    }
    Require(outcome.body.size() <= replySize, "the body is no longer than the reply");
    return outcome;
}

std::string describe(const Outcome& outcome)
{
    return "result " + std::to_string(outcome.result) + (outcome.finished ? ", finished" : ", not finished") +
           ", total " + std::to_string(outcome.total) + ", body: " + outcome.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const kvx::fuzz::StreamScript script = kvx::fuzz::ReadStreamScript(data, size);
    const Window& window = (script.flags & kLocalServerWindowFlag) ? kLocalServerWindow : kWorkerWindow;
    if (script.flags & kGeneratedFlag) {
        std::string_view body = script.rest;
        kvx::fuzz::ReplyShape shape = kvx::fuzz::ReadReplyShape(body);
        const std::string reply = kvx::fuzz::FrameReply(shape, body);
        const Outcome outcome = download(kvx::fuzz::CutReply(reply, script.cuts), reply.size(), window);
        Outcome expected;
        expected.result = platform::kPhdOk;
        expected.finished = true;
        expected.total = shape.framing == kvx::fuzz::ReplyFraming::Length ? body.size() : 0;
        expected.body = body;
        kvx::fuzz::RequireExpected(describe(expected), describe(outcome), "a well-formed reply's download");
        return 0;
    }
    const std::vector<std::string_view> pieces = kvx::fuzz::CutReply(script.rest, script.cuts);
    const Outcome split = download(pieces, script.rest.size(), window);
    kvx::fuzz::Trace(describe(split));
    if (pieces.size() > 1) {
        const Outcome whole = download({script.rest}, script.rest.size(), window);
        kvx::fuzz::RequireSame(describe(whole), describe(split), "the download steps");
    }
    return 0;
}
