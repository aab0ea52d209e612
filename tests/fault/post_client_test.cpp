// The blocking POST client (HttpPostSend / HttpPostRead) against every fault of the table: each
// exchange ends within its bounds with the client's own codes, never hands out a byte that
// the server did not send as body, leaves no descriptor open, and the same context then
// carries a good exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "fault/support/misbehaving_server.h"
#include "fault/support/open_fds.h"
#include "fault/support/replies.h"
#include "http/post_client.h"

namespace kvx::http {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::MisbehavingServer;
using Clock = std::chrono::steady_clock;

constexpr char kSoapAction[] = "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"";
constexpr char kRequestBody[] = "<s:Envelope/>";
// A server that stalls is given up after this: short, so that the table runs fast.
constexpr HttpPostTimeouts kStallBounds{1000ms, 400ms, 5000ms};
// The faults that end by themselves get bounds they must never come near.
constexpr HttpPostTimeouts kLongBounds{5000ms, 30'000ms, 120'000ms};
// Generous upper limits of a whole case: a correctness bound, not a speed figure.
constexpr auto kStallCaseLimit = 4s;
constexpr auto kSelfEndingCaseLimit = 20s;
// Reads of one body are bounded all the same: the Huge body takes about 100 000.
constexpr std::size_t kMaxReads = 200'000;

struct Outcome {
    int send = 0;
    int lastRead = 0;  // the result of the last HttpPostRead (0 when none was made)
    std::size_t reads = 0;
    std::size_t largestPiece = 0;
    std::string body;  // every byte delivered, in order (not kept for the Huge body)
    uint64_t delivered = 0;
    bool hugeBytesMatch = true;
    Clock::duration elapsed{};
};

using ContextPtr = std::unique_ptr<HttpPostContext>;

Outcome exchange(HttpPostContext& context, const std::string& url, const HttpPostTimeouts& bounds, bool keepBody)
{
    Outcome out;
    const auto start = Clock::now();
    out.send = HttpPostSend(&context, url.c_str(), kSoapAction, std::strlen(kSoapAction), kRequestBody,
                            std::strlen(kRequestBody), bounds);
    char piece[kReadBufferBytes];
    while (out.send == kPostOk && out.reads < kMaxReads) {
        std::size_t count = 0;
        out.lastRead = HttpPostRead(&context, piece, &count);
        ++out.reads;
        if (out.lastRead != kPostOk || count == 0) break;
        out.largestPiece = std::max(out.largestPiece, count);
        for (std::size_t i = 0; i < count && out.hugeBytesMatch; ++i)
            out.hugeBytesMatch = piece[i] == test::HugeBodyByte(out.delivered + i);
        if (keepBody) out.body.append(piece, count);
        out.delivered += count;
    }
    out.elapsed = Clock::now() - start;
    if (context.socket != 0) HttpPostClose(context.socket);
    context.socket = 0;
    return out;
}

class PostClientFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(PostClientFaults, EndsWithinItsBoundsAndTheNextExchangeWorks)
{
    const Fault fault = GetParam();
    const std::string body = test::BrowseResponse(20);
    MisbehavingServer server(body);
    ASSERT_TRUE(server.ok());
    server.queue({fault});
    const std::size_t fdsBefore = test::OpenFdCount();
    ContextPtr context(new HttpPostContext{});

    const bool stalls = !test::EndsByItself(fault);
    const Outcome out =
        exchange(*context, server.url("/ctl"), stalls ? kStallBounds : kLongBounds, fault != Fault::Huge);
    EXPECT_LT(out.elapsed, stalls ? kStallCaseLimit : kSelfEndingCaseLimit);
    EXPECT_LE(out.largestPiece, kPieceBytes);

    switch (fault) {
        case Fault::StallAfterBody:  // not among these cases
        case Fault::Silent:
        case Fault::HalfHead:
            EXPECT_EQ(out.send, kPostReceiveFailed) << "a time-out before the head is complete";
            break;
        case Fault::CloseMidBody:
        case Fault::ShorterBody:
            // The client cannot tell a close from the end of the body: what it hands out is
            // exactly the part that was sent, and then the end.
            ASSERT_EQ(out.send, kPostOk);
            EXPECT_EQ(out.lastRead, kPostOk);
            EXPECT_EQ(out.body, body.substr(0, body.size() / 2));
            break;
        case Fault::LongerBody:
            // The body ends at its Content-Length without waiting for the server: only junk
            // that came in the same receive may follow it.
            ASSERT_EQ(out.send, kPostOk);
            EXPECT_EQ(out.lastRead, kPostOk);
            ASSERT_GE(out.body.size(), body.size());
            EXPECT_EQ(out.body.substr(0, body.size()), body);
            EXPECT_EQ(out.body.find_first_not_of('J', body.size()), std::string::npos);
            EXPECT_LE(out.body.size(), body.size() + kReceiveBufferBytes);
            EXPECT_LT(out.elapsed, 10s) << "not held by the open connection";
            break;
        case Fault::EndlessChunkLine:
            ASSERT_EQ(out.send, kPostOk);
            EXPECT_EQ(out.lastRead, kPostOk);
            EXPECT_EQ(out.delivered, 0u) << "a size line that fills the buffer ends the body";
            break;
        case Fault::Reset:
            // Depending on when the reset arrives, before or after the head.
            if (out.send == kPostOk) {
                EXPECT_TRUE(out.lastRead == kReadReceiveFailed || out.lastRead == kPostOk) << out.lastRead;
                EXPECT_EQ(out.body, body.substr(0, out.body.size()));
                EXPECT_LE(out.body.size(), body.size() / 2);
            } else {
                EXPECT_EQ(out.send, kPostReceiveFailed);
            }
            break;
        case Fault::Huge:
            ASSERT_EQ(out.send, kPostOk);
            EXPECT_EQ(out.lastRead, kPostOk);
            EXPECT_EQ(out.delivered, test::kHugeBodyBytes) << "streamed through the fixed buffers";
            EXPECT_TRUE(out.hugeBytesMatch);
            break;
        case Fault::Good:
            break;
    }
    if (out.send != kPostOk) {
        std::size_t count = 7;
        char piece[kReadBufferBytes];
        EXPECT_EQ(HttpPostRead(context.get(), piece, &count), kReadNotActive) << "a failed send leaves nothing to read";
        EXPECT_EQ(count, 0u);
    }
    ASSERT_TRUE(server.waitIdle(10s)) << "the client closed its end";
    EXPECT_EQ(test::OpenFdCount(), fdsBefore) << "no descriptor left open\n" << test::DescribeOpenFds();

    // The same context, reset by the send, carries the next exchange whole.
    const Outcome good = exchange(*context, server.url("/ctl"), kLongBounds, true);
    ASSERT_EQ(good.send, kPostOk);
    EXPECT_EQ(good.body, body);
    EXPECT_EQ(server.accepted(), 2u);
    ASSERT_TRUE(server.waitIdle(10s));
    EXPECT_EQ(test::OpenFdCount(), fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(Table, PostClientFaults, ::testing::ValuesIn(test::AllFaults()),
                         [](const auto& info) { return std::string(test::FaultId(info.param)); });

}  // namespace
}  // namespace kvx::http
