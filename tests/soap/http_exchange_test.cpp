// The blocking exchange that carries the SOAP requests: the bytes it sends, the replies it
// reads (framings, split deliveries, interim replies), and its bounds.
#include "platform/http_exchange.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/net_addresses.h"
#include "soap/support/scripted_server.h"

namespace kvx::platform {
namespace {

using namespace std::chrono_literals;
using test::Script;
using test::ScriptedServer;

// With no header text, the Host and Content-Length lines in the sent bytes come from
// composeHttpRequest, so most callers leave both arguments out and name just the port.
HttpExchangeRequest requestTo(uint16_t port, std::string_view headerText = "", std::string_view body = "")
{
    HttpExchangeRequest request;
    request.address = loopbackIPv4();
    request.port = port;
    request.target = "/ctl";
    request.headerText = headerText;
    request.body = body;
    return request;
}

// The idle bound (300 ms) lies far below the total bound (2,000 ms), so a timing test can tell
// from the elapsed time which of the two ended the exchange. Keep that gap when changing either
// value.
HttpExchangeLimits shortLimits()
{
    HttpExchangeLimits limits;
    limits.connectTimeout = 2'000ms;
    limits.idleTimeout = 300ms;
    limits.totalTimeout = 2'000ms;
    return limits;
}

TEST(ComposeHttpRequest, GivenHostIsKeptAndTrailingEmptyLinesDropped)
{
    // The header text ends in three CR LF pairs, yet the result has a single empty line before the
    // body, placed after the added Content-Length. The given Host stays although the request's own
    // address is 127.0.0.1. Length 4 is the byte count of "<b/>".
    HttpExchangeRequest request = requestTo(8200, "Host: 10.0.0.5:8200\r\nX-A: 1\r\n\r\n\r\n", "<b/>");
    EXPECT_EQ(composeHttpRequest(request).value(),
              "POST /ctl HTTP/1.1\r\nHost: 10.0.0.5:8200\r\nX-A: 1\r\nContent-Length: 4\r\n\r\n<b/>");
}

TEST(ComposeHttpRequest, HostAndLengthAddedWhenAbsent)
{
    HttpExchangeRequest request = requestTo(8300, "X-A: 1\r\n");
    // An empty target has to become "/", since a request line needs one. Host is then built from
    // the address and port, and Content-Length is written even when the body is empty.
    request.target = "";
    EXPECT_EQ(composeHttpRequest(request).value(),
              "POST / HTTP/1.1\r\nHost: 127.0.0.1:8300\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n");
    request.headerText = "host: x:1\r\ncontent-length: 0";  // names in any case; no final CR LF
    EXPECT_EQ(composeHttpRequest(request).value(), "POST / HTTP/1.1\r\nhost: x:1\r\ncontent-length: 0\r\n\r\n");
}

TEST(ComposeHttpRequest, RefusesBrokenHeaderText)
{
    // In the first text the empty line would end the head early and turn "B: 2" into body bytes.
    // The others have a bare LF, a lone CR at the end, and an empty line before the first header.
    // A refusal is an empty optional, not an exception or a repaired text.
    for (const char* text : {"A: 1\r\n\r\nB: 2\r\n", "A: 1\nB: 2\r\n", "A: 1\r", "\r\nA: 1\r\n"})
        EXPECT_FALSE(composeHttpRequest(requestTo(80, text)).has_value()) << text;
}

TEST(ComposeHttpRequest, TargetCannotBreakTheRequestLine)
{
    HttpExchangeRequest request = requestTo(80);
    // The space, CR, LF and both bytes of the UTF-8 character become %XX. The characters "?", "=",
    // "&" and ":" stay, and so does the existing "%41", so a target that arrives encoded is not
    // encoded twice.
    request.target = "/a b\r\nX-Injected: 1\r\n/\xC3\xA9?q=1&r=%41";
    const std::string bytes = composeHttpRequest(request).value();
    // Cutting at the first CR LF makes this a check of the whole request line: if a raw line break
    // got through from the target, the cut would come early and the comparison would fail.
    EXPECT_EQ(bytes.substr(0, bytes.find("\r\n")), "POST /a%20b%0D%0AX-Injected:%201%0D%0A/%C3%A9?q=1&r=%41 HTTP/1.1");
}

struct ReplyCase {
    const char* name;
    Script script;
    int status;
    std::string body;
};

// The size is 3 + 3,000 + 3 + 4 = 3,010 bytes. The three-byte character near the end makes the
// byte count differ from the character count, so a length counted in characters would show up.
const std::string kBody = "<r>" + std::string(3000, 'x') + "\xE2\x80\x99</r>";

std::vector<ReplyCase> replyCases()
{
    std::vector<ReplyCase> cases;
    // A nonzero piece size also sets a 1 ms pause between writes. Those pauses count against the
    // total bound of shortLimits(): 3,010 bytes in 7-byte pieces need at least 430 writes,
    // nominally close to half a second of the 2,000 ms.
    auto reply = [](std::string bytes, std::size_t piece = 0, bool keepOpen = false) {
        Script s;
        s.reply = std::move(bytes);
        s.pieceBytes = piece;
        s.pause = piece ? 1ms : 0ms;
        s.keepOpen = keepOpen;
        return s;
    };
    cases.push_back({"content length", reply(test::httpReply(200, "OK", kBody)), 200, kBody});
    cases.push_back({"content length one byte per write", reply(test::httpReply(200, "OK", "<a>\xE2\x80\x99</a>"), 1),
                     200, "<a>\xE2\x80\x99</a>"});
    cases.push_back({"content length in pieces across a multibyte character",
                     reply(test::httpReply(200, "OK", kBody), 1001), 200, kBody});
    cases.push_back({"chunked", reply(test::chunkedReply(kBody, 700)), 200, kBody});
    cases.push_back({"chunked in small pieces", reply(test::chunkedReply(kBody, 500), 7), 200, kBody});
    // The server does not close here, so the exchange has to stop once Content-Length bytes are
    // in. Waiting for the close would run into the 300 ms idle bound and fail with Timeout.
    cases.push_back(
        {"kept open after content length", reply(test::httpReply(200, "OK", "<a/>"), 0, true), 200, "<a/>"});
    // Same rule for chunked replies: the closing zero-size chunk ends the body, not the end of the
    // connection.
    cases.push_back({"kept open after chunked end", reply(test::chunkedReply("<a/>", 2), 0, true), 200, "<a/>"});
    // With neither Content-Length nor chunked coding, the close is what ends the body, so here it
    // means success and not Truncated.
    cases.push_back(
        {"until close", reply("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<a>eof</a>"), 200, "<a>eof</a>"});
    // The 100 head is skipped and the status comes from the reply behind it. Five-byte pieces make
    // both heads arrive split.
    cases.push_back({"interim continue first",
                     reply("HTTP/1.1 100 Continue\r\n\r\n" + test::httpReply(200, "OK", "<a/>"), 5), 200, "<a/>"});
    // An HTTP error status is still a completed exchange: ok() holds, and the caller reads the
    // status and the body.
    cases.push_back({"fault status kept", reply(test::httpReply(500, "Internal Server Error", "<f/>")), 500, "<f/>"});
    cases.push_back({"no body", reply(test::httpReply(412, "Host header mismatch", "")), 412, ""});
    // Content-Length is 4, so the body ends after "<a/>" and the rest is not handed to the caller.
    cases.push_back(
        {"bytes after the reply ignored", reply(test::httpReply(200, "OK", "<a/>") + "garbage"), 200, "<a/>"});
    return cases;
}

class ExchangeReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ExchangeReplies, ReadTheWholeReply)
{
    ScriptedServer server;
    // The script has to be queued before the call, because httpExchange blocks until the reply is
    // read or a bound ends it.
    server.push(GetParam().script);
    const HttpExchangeResult result = httpExchange(requestTo(server.port(), "X: 1\r\n", "<q/>"), shortLimits());
    ASSERT_TRUE(result.ok()) << toString(result.error);
    EXPECT_EQ(result.status(), GetParam().status);
    // Comparing inside EXPECT_TRUE reports just the size on a mismatch instead of printing two
    // bodies of thousands of bytes.
    EXPECT_TRUE(result.body == GetParam().body) << result.body.size() << " bytes";
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "POST /ctl HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                        "\r\nX: 1\r\nContent-Length: 4\r\n\r\n<q/>");
}

INSTANTIATE_TEST_SUITE_P(Framings, ExchangeReplies, ::testing::ValuesIn(replyCases()), [](const auto& info) {
    std::string name;
    // GoogleTest accepts only letters, digits and underscores in parameter names and needs them
    // unique, so two case names must not differ in punctuation alone.
    for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

struct FailureCase {
    const char* name;
    Script script;
    HttpExchangeError error;
};

// Truncated stands for a close before the reply was complete: 3 of 10 promised bytes, 2 of a
// 5-byte chunk, or a 100 with no final reply after it. Malformed stands for bytes that do not
// parse as HTTP, in the head or in a chunk size.
std::vector<FailureCase> failureCases()
{
    auto with = [](Script::Mode mode, std::string bytes = "") {
        Script s;
        s.mode = mode;
        s.reply = std::move(bytes);
        return s;
    };
    using M = Script::Mode;
    // The header value alone is as long as the limit, so the status line and "X: " push the head
    // past it whatever the constant's value.
    std::string bigHead = "HTTP/1.1 200 OK\r\nX: " + std::string(kExchangeMaxHeadBytes, 'h') + "\r\n\r\n";
    return {
        {"closed without reply", with(M::CloseNow), HttpExchangeError::Truncated},
        {"closed inside the body", with(M::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n<a>"),
         HttpExchangeError::Truncated},
        {"closed inside the chunked body",
         with(M::Reply, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"), HttpExchangeError::Truncated},
        {"not http", with(M::Reply, "SSH-2.0-OpenSSH\r\n\r\n"), HttpExchangeError::Malformed},
        {"broken chunk size", with(M::Reply, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
         HttpExchangeError::Malformed},
        {"head too large", with(M::Reply, bigHead), HttpExchangeError::HeadTooLarge},
        {"only an interim reply", with(M::Reply, "HTTP/1.1 100 Continue\r\n\r\n"), HttpExchangeError::Truncated},
    };
}

class ExchangeFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExchangeFailures, AreReportedAsCodes)
{
    ScriptedServer server;
    server.push(GetParam().script);
    const HttpExchangeResult result = httpExchange(requestTo(server.port()), shortLimits());
    EXPECT_EQ(result.error, GetParam().error) << toString(result.error);
    // A failed exchange gives back nothing partial: in the case closed inside the body, a 200 head
    // and "<a>" had arrived, but body and status still read as empty and 0.
    EXPECT_TRUE(result.body.empty());
    EXPECT_EQ(result.status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Replies, ExchangeFailures, ::testing::ValuesIn(failureCases()), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

TEST(HttpExchange, BodyOverTheLimitFails)
{
    ScriptedServer server;
    server.reply(test::httpReply(200, "OK", std::string(5000, 'b')));
    HttpExchangeLimits limits = shortLimits();
    // The 5,000-byte body is over this limit while the reply itself is well formed, so the limit
    // is the one reason to fail.
    limits.maxBodyBytes = 4096;
    EXPECT_EQ(httpExchange(requestTo(server.port()), limits).error, HttpExchangeError::BodyTooLarge);
}

TEST(HttpExchange, RefusedConnectionFails)
{
    uint16_t port = 0;
    {
        ScriptedServer server;  // learn a free port, then let it close
        port = server.port();
    }
    EXPECT_EQ(httpExchange(requestTo(port), shortLimits()).error, HttpExchangeError::ConnectFailed);
}

TEST(HttpExchange, BrokenHeaderTextSendsNothing)
{
    ScriptedServer server;
    server.reply(test::httpReply(200, "OK", "<a/>"));
    EXPECT_EQ(httpExchange(requestTo(server.port(), "A: 1\r\n\r\nB: 2\r\n"), shortLimits()).error,
              HttpExchangeError::BadRequest);
    // The header text is checked before connecting, so a refused request does not even open a
    // connection.
    EXPECT_EQ(server.connections(), 0u);
}

// A server that accepts and never answers must not hold the caller longer than the bound.
TEST(HttpExchange, SilentServerTimesOutWithinTheIdleBound)
{
    ScriptedServer server;
    Script silent;
    silent.mode = Script::Mode::Silent;
    server.push(silent);
    const auto start = std::chrono::steady_clock::now();
    const HttpExchangeResult result = httpExchange(requestTo(server.port()), shortLimits());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.error, HttpExchangeError::Timeout);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1'900ms);  // the idle bound fired, not the total one
}

// A server that trickles its reply stays within the idle bound at every step; the total bound
// still ends the exchange.
TEST(HttpExchange, TricklingServerEndsAtTheTotalBound)
{
    ScriptedServer server;
    // Each 50 ms gap is well inside the 300 ms idle bound, but 200 body bytes at one per gap would
    // take about 10 seconds, so the 700 ms total bound has to fire first.
    server.reply(test::httpReply(200, "OK", std::string(200, 't')), 1, 50ms);
    HttpExchangeLimits limits = shortLimits();
    limits.totalTimeout = 700ms;
    const auto start = std::chrono::steady_clock::now();
    const HttpExchangeResult result = httpExchange(requestTo(server.port()), limits);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.error, HttpExchangeError::Timeout);
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 1'700ms);
}

// A server that stops reading: the request is bigger than the socket buffers hold, so the
// send waits, and the idle bound ends it.
TEST(HttpExchange, ServerThatNeverReadsTimesOutWhileSending)
{
    ScriptedServer server;
    Script noRead;
    noRead.mode = Script::Mode::NoRead;
    server.push(noRead);
    // 32u << 20 is 33,554,432 bytes. A body small enough to fit the socket buffers would be sent
    // completely, and the exchange would then wait in the receive step instead of the send step.
    const std::string body(32u << 20, 'b');
    const HttpExchangeResult result = httpExchange(requestTo(server.port(), "", body), shortLimits());
    EXPECT_EQ(result.error, HttpExchangeError::Timeout);
}

}  // namespace
}  // namespace kvx::platform
