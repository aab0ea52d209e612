// The HTTP POST client's reply path: the input is what a server sends back to one POST (head
// and body, chunked or not), written by the loopback stream server, cut where the input's
// leading bytes say. The target runs HttpPostSend and then HttpPostRead to the end, as the
// Browse and CreateObject callers do, and checks what a caller relies on: a read never hands
// out more than a piece, never writes past it, ends within as many reads as the reply has
// bytes, and the outcome (codes and body) is the same whether the reply came in one piece or
// in several. With bit 7 of the first byte set, the rest of the input is not the reply but what
// a well-formed reply is made from (support/stream_reply.h), and the body read back must be
// exactly the body that went in.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/post_client.h"
#include "support/stream_check.h"
#include "support/stream_reply.h"
#include "support/stream_script.h"
#include "support/stream_server.h"

namespace {

using kvx::fuzz::Require;
using kvx::fuzz::RequireSame;
namespace http = kvx::http;

constexpr char kExtraHeader[] = "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"";
constexpr char kBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope><s:Body><u:Browse><ObjectID>0</ObjectID>"
    "</u:Browse></s:Body></s:Envelope>";
// A canary just past the largest piece: a read may write at most kPieceBytes bytes.
constexpr char kCanary = '\x5a';
constexpr uint8_t kGeneratedFlag = 0x80;
// Bounds that a healthy loopback exchange never comes near; they only end a stuck input.
const http::HttpPostTimeouts kTimeouts{kvx::platform::Duration(1'000), kvx::platform::Duration(2'000),
                                       kvx::platform::Duration(5'000)};

struct ContextDeleter {
    void operator()(http::HttpPostContext* context) const
    {
        if (context->socket != 0) http::HttpPostClose(context->socket);
        std::memset(static_cast<void*>(context), 0, sizeof *context);
        delete context;
    }
};

struct Outcome {
    int sent = 0;
    int64_t contentLength = 0;
    int lastRead = 0;
    bool chunkedUnterminated = false;  // chunked, and the body ended without the chunk of size 0
    std::string body;
};

Outcome exchange(const std::vector<std::string_view>& pieces, std::size_t replySize)
{
    kvx::fuzz::StreamReplyServer& server = kvx::fuzz::StreamReplyServer::Instance();
    static const std::string url = server.url("/ctl/ContentDir");
    Outcome outcome;
    std::unique_ptr<http::HttpPostContext, ContextDeleter> context(new http::HttpPostContext{});
    kvx::fuzz::ServedReply reply(server, pieces);
    outcome.sent = http::HttpPostSend(context.get(), url.c_str(), kExtraHeader, sizeof kExtraHeader - 1, kBody,
                                      sizeof kBody - 1, kTimeouts);
    if (outcome.sent != http::kPostOk) {
        Require(context->socket == 0 && context->active == 0, "a failed HttpPostSend leaves no socket");
        return outcome;
    }
    outcome.contentLength = context->contentLength;
    char piece[http::kReadBufferBytes];
    // Every read that hands out bytes hands out at least one byte of the reply, so a reply of n
    // bytes ends within n + 1 reads.
    for (std::size_t reads = 0;; ++reads) {
        Require(reads <= replySize + 1, "the body ends within as many reads as the reply has bytes");
        piece[http::kPieceBytes] = kCanary;
        std::size_t count = 1;
        outcome.lastRead = http::HttpPostRead(context.get(), piece, &count);
        Require(piece[http::kPieceBytes] == kCanary, "HttpPostRead writes at most a piece");
        Require(count <= http::kPieceBytes, "HttpPostRead counts at most a piece");
        if (outcome.lastRead <= 0) {
            Require(count == 0, "a failed HttpPostRead counts nothing");
            break;
        }
        if (count == 0) break;
        outcome.body.append(piece, count);
    }
    Require(outcome.body.size() <= replySize, "the body is no longer than the reply");
    outcome.chunkedUnterminated = context->chunked != 0 && context->endOfChunks == 0;
    return outcome;
}

// The outcome as text. Two differences that depend on the cuts by design are left out:
// - a known Content-Length frames the body, and what came after it in the same receive (the
//   client hands it out too) is not compared;
// - a first chunk-size line without a size fails HttpPostSend (kPostBadFirstChunk) when it
//   arrived with the head, and ends the body with nothing when it arrived later; both come to
//   "no body" for every caller, and are described alike.
std::string describe(const Outcome& outcome)
{
    if (outcome.sent == http::kPostBadFirstChunk || (outcome.sent == http::kPostOk && outcome.body.empty() &&
                                                     outcome.chunkedUnterminated && outcome.lastRead == http::kPostOk))
        return "no body: the chunked body ended before its first chunk";
    std::string_view body = outcome.body;
    if (outcome.contentLength > 0 && body.size() > static_cast<uint64_t>(outcome.contentLength))
        body = body.substr(0, static_cast<std::size_t>(outcome.contentLength));
    return "send " + std::to_string(outcome.sent) + ", length " + std::to_string(outcome.contentLength) +
           ", last read " + std::to_string(outcome.lastRead) + ", body: " + std::string(body);
}

// What a well-formed reply must give, and what it gave, in the same words.
std::string describeExact(int sent, int lastRead, std::string_view body)
{
    return "send " + std::to_string(sent) + ", last read " + std::to_string(lastRead) + ", body: " + std::string(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const kvx::fuzz::StreamScript script = kvx::fuzz::ReadStreamScript(data, size);
    if (script.flags & kGeneratedFlag) {
        std::string_view body = script.rest;
        const kvx::fuzz::ReplyShape shape = kvx::fuzz::ReadReplyShape(body);
        const std::string reply = kvx::fuzz::FrameReply(shape, body);
        const Outcome outcome = exchange(kvx::fuzz::CutReply(reply, script.cuts), reply.size());
        kvx::fuzz::Trace(describe(outcome));
        kvx::fuzz::RequireExpected(describeExact(http::kPostOk, http::kPostOk, body),
                                   describeExact(outcome.sent, outcome.lastRead, outcome.body),
                                   "a well-formed reply's body");
        return 0;
    }
    const std::vector<std::string_view> pieces = kvx::fuzz::CutReply(script.rest, script.cuts);
    const Outcome split = exchange(pieces, script.rest.size());
    kvx::fuzz::Trace(describe(split));
    if (pieces.size() > 1) {
        const Outcome whole = exchange({script.rest}, script.rest.size());
        RequireSame(describe(whole), describe(split), "HttpPostSend and HttpPostRead");
    }
    return 0;
}
