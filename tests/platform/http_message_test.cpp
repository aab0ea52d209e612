/*
 * Checks the HTTP message parser against a table of hand-written messages, a few streams built for
 * single rules, and captured messages. The table goes through parsePieces(), which plays the part
 * of a connection: it offers input, drops what the parser took, may signal the end of input, and
 * returns a copy of the parser's state. Each table case is parsed whole, cut in two at every
 * position and byte by byte, and must give the same outcome each way, failures included. The
 * remaining tests mostly call the parser directly to see how many bytes it takes, where it pauses
 * and what survives a failure or a reset.
 */
#include "platform/http_message.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kvx::platform {
namespace {

using Mode = HttpMessageParser::Mode;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string readFixture(const std::string& name)
{
    // Binary mode matters because the captures are compared by exact byte counts and CR LF
    // positions. A file that can't be opened reads as an empty string, so tests check for that
    // before they use the text.
    std::ifstream in(std::string(KVX_TEST_DATA) + "/http/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A copy of the parser's state after the last piece. It is filled in after failures as well, so
// the table can say how much of the head and body is kept when parsing stops.
struct Outcome {
    bool complete = false;
    HttpParseError error = HttpParseError::None;
    HttpHead head;
    std::string body;
    std::size_t used = 0;  // bytes the parser took of everything it was offered
};

// Feeds every piece in turn, re-offering what the parser left when it paused after the head,
// and ends the input when `eof` is set.
Outcome parsePieces(Mode mode, HttpLimits limits, const std::vector<std::string_view>& pieces, bool eof)
{
    HttpMessageParser parser(mode, limits);
    Outcome out;
    for (std::string_view piece : pieces) {
        // One piece can need more than one call, since feed() stops after the head even if body
        // bytes follow. Four tries are more than that takes, and they keep the test from hanging
        // on a parser that never finishes a piece. An empty piece, as made by a cut at either end,
        // is not offered.
        for (int guard = 0; !piece.empty() && guard < 4; ++guard) {
            const std::size_t n = parser.feed(piece);
            out.used += n;
            piece.remove_prefix(n);
            // Taking nothing means that the parser is complete or has failed. The rest of the
            // piece then stays out of `used`.
            if (n == 0) break;
        }
    }
    // Has to come before the state is read. For a reply that ends when the peer closes, this call
    // is what completes it; for one that is cut short, it is what sets Truncated.
    if (eof) parser.finishInput();
    out.complete = parser.complete();
    out.error = parser.error();
    out.head = parser.head();
    out.body = std::string(parser.body());
    return out;
}

Outcome parseWhole(Mode mode, HttpLimits limits, std::string_view raw, bool eof)
{
    return parsePieces(mode, limits, {raw}, eof);
}

// Low enough for short inputs to cross each limit: a header value of 300 bytes against 256, a
// ninth header line against 8, and a body of 33 bytes against 32.
constexpr HttpLimits kSmallLimits{/*maxHeadBytes=*/256, /*maxHeaderCount=*/8, /*maxBodyBytes=*/32};

// One input and the full state expected after it. The same expectation is used for every way of
// cutting the input, so it may not depend on where a piece ends.
struct MessageCase {
    const char* name;
    Mode mode;
    HttpLimits limits;
    std::string raw;
    bool eof;  // the peer closes after `raw`
    // Expected:
    HttpParseError error;
    // Also given for failures. A rejected start line leaves its fields empty, while an error
    // further on leaves the parsed start line in place.
    const char* startLine;  // "METHOD target version" or "version status reason"
    // Compared in order and with the letter case as received. Repeated names stay separate
    // entries, and trailer lines after a chunked body are not added.
    Headers headers;
    // After a failure this is what was decoded before it. With a limit of 32, a chunk of 16 is
    // kept and the next one, hex 11 or 17 bytes, is refused as a whole because it would make 33. A
    // body that runs until close keeps its first 32 of 40 bytes, and a Content-Length of 33 fails
    // before any body is stored.
    std::string body;
};

// Turns the parsed fields back into one string for comparison. With empty fields a reply gives " 0
// " and a request gives two spaces, so the cases with a bad request line also check that
// `isRequest` is set despite the failure.
std::string startLineOf(const HttpHead& head)
{
    if (head.isRequest) return head.method + " " + head.target + " " + head.version;
    return head.version + " " + std::to_string(head.status) + " " + head.reason;
}

// Accepted messages come first, then rejected ones. Chunk sizes are hex: "5" and "A" give 5 + 10 =
// 15 bytes of "hello world, hi". The size of seventeen digits is refused though its value is only
// 1. An unknown coding is read until close in a reply, even next to a Content-Length, but is an
// error in a request. Equal Content-Length values are accepted, differing ones are not. A 204 is
// complete after its head, whatever length it states.
const MessageCase kCases[] = {
    {"reply with Content-Length",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: x\r\n\r\nhello",
     false,
     HttpParseError::None,
     "HTTP/1.1 200 OK",
     {{"Content-Length", "5"}, {"Server", "x"}},
     "hello"},
    {"chunked reply with extension and trailer",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\nA\r\n world, hi\r\n"
     "0\r\nX-Trailer: t\r\n\r\n",
     false,
     HttpParseError::None,
     "HTTP/1.1 200 OK",
     {{"Transfer-Encoding", "chunked"}},
     "hello world, hi"},
    {"chunked with bare LF and upper-case hex",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\nTransfer-Encoding: gzip, Chunked\n\nB\nhello world\n0\n\n",
     false,
     HttpParseError::None,
     "HTTP/1.1 200 OK",
     {{"Transfer-Encoding", "gzip, Chunked"}},
     "hello world"},
    {"bare LF, no space after colon, any case",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\nCONTENT-LENGTH:3\ncache-control:max-age=1800\n\nabc",
     false,
     HttpParseError::None,
     "HTTP/1.1 200 OK",
     {{"CONTENT-LENGTH", "3"}, {"cache-control", "max-age=1800"}},
     "abc"},
    {"reply framed by the end of input",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of this until close",
     true,
     HttpParseError::None,
     "HTTP/1.0 200 OK",
     {{"Server", "x"}},
     "all of this until close"},
    {"reply with unknown coding is read until close",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nabcd",
     true,
     HttpParseError::None,
     "HTTP/1.1 200 OK",
     {{"Transfer-Encoding", "gzip"}, {"Content-Length", "2"}},
     "abcd"},
    {"204 has no body",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n",
     false,
     HttpParseError::None,
     "HTTP/1.1 204 No Content",
     {{"Content-Length", "9"}},
     ""},
    {"100 Continue has no body",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 100 Continue\r\n\r\n",
     false,
     HttpParseError::None,
     "HTTP/1.1 100 Continue",
     {},
     ""},
    {"status without reason",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 412\r\nContent-Length: 0\r\n\r\n",
     false,
     HttpParseError::None,
     "HTTP/1.1 412 ",
     {{"Content-Length", "0"}},
     ""},
    {"reason with spaces",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 412 Host header mismatch\r\nContent-Length: 0\r\n\r\n",
     false,
     HttpParseError::None,
     "HTTP/1.1 412 Host header mismatch",
     {{"Content-Length", "0"}},
     ""},
    {"Content-Length list of equal values",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\ncontent-length: 2\r\n\r\nok",
     false,
     HttpParseError::None,
     "HTTP/1.1 200 OK",
     {{"Content-Length", "2, 2"}, {"content-length", "2"}},
     "ok"},
    {"malformed header lines are skipped",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\r\nno colon here\r\nBad Name: x\r\n: no name\r\nEXT:\r\nstray\rCR: y\r\nContent-Length: "
     "2\r\n\r\nok",
     false,
     HttpParseError::None,
     "HTTP/1.1 200 OK",
     {{"EXT", ""}, {"Content-Length", "2"}},
     "ok"},
    {"folded header line continues the value",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\r\nX-Long: first\r\n  second\r\nContent-Length: 0\r\n\r\n",
     false,
     HttpParseError::None,
     "HTTP/1.1 200 OK",
     {{"X-Long", "first second"}, {"Content-Length", "0"}},
     ""},
    {"request without body",
     Mode::Request,
     HttpLimits{},
     "GET /rootDesc.xml HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n",
     false,
     HttpParseError::None,
     "GET /rootDesc.xml HTTP/1.1",
     {{"Host", "10.0.0.1:80"}},
     ""},
    {"request after empty lines",
     Mode::Request,
     HttpLimits{},
     "\r\n\nNOTIFY /e HTTP/1.0\r\nContent-Length: 1\r\n\r\nx",
     false,
     HttpParseError::None,
     "NOTIFY /e HTTP/1.0",
     {{"Content-Length", "1"}},
     "x"},
    {"chunked request",
     Mode::Request,
     HttpLimits{},
     "NOTIFY /e HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n<a>\r\n4\r\n</a>\r\n0\r\n\r\n",
     false,
     HttpParseError::None,
     "NOTIFY /e HTTP/1.1",
     {{"Host", "h"}, {"Transfer-Encoding", "chunked"}},
     "<a></a>"},

    {"reply start line of another version",
     Mode::Reply,
     HttpLimits{},
     "HTTP/2 200 OK\r\n\r\n",
     false,
     HttpParseError::BadStartLine,
     " 0 ",
     {},
     ""},
    {"reply status of two digits",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 20 OK\r\n\r\n",
     false,
     HttpParseError::BadStartLine,
     " 0 ",
     {},
     ""},
    {"reply status glued to reason",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200OK\r\n\r\n",
     false,
     HttpParseError::BadStartLine,
     " 0 ",
     {},
     ""},
    {"request line without version",
     Mode::Request,
     HttpLimits{},
     "GET /\r\n\r\n",
     false,
     HttpParseError::BadStartLine,
     "  ",
     {},
     ""},
    {"request method with bad characters",
     Mode::Request,
     HttpLimits{},
     "G(T / HTTP/1.1\r\n\r\n",
     false,
     HttpParseError::BadStartLine,
     "  ",
     {},
     ""},
    {"head over its limit",
     Mode::Reply,
     kSmallLimits,
     "HTTP/1.1 200 OK\r\nX: " + std::string(300, 'a') + "\r\n\r\n",
     false,
     HttpParseError::HeadTooLarge,
     "HTTP/1.1 200 OK",
     {},
     ""},
    {"too many header lines",
     Mode::Reply,
     kSmallLimits,
     "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\nG: 7\r\nH: 8\r\nI: 9\r\n\r\n",
     false,
     HttpParseError::TooManyHeaders,
     "HTTP/1.1 200 OK",
     {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}, {"F", "6"}, {"G", "7"}, {"H", "8"}},
     ""},
    {"Content-Length not a number",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
     false,
     HttpParseError::BadContentLength,
     "HTTP/1.1 200 OK",
     {{"Content-Length", "-1"}},
     ""},
    {"Content-Length values disagree",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
     false,
     HttpParseError::BadContentLength,
     "HTTP/1.1 200 OK",
     {{"Content-Length", "5"}, {"Content-Length", "6"}},
     ""},
    {"Content-Length that overflows",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
     false,
     HttpParseError::BadContentLength,
     "HTTP/1.1 200 OK",
     {{"Content-Length", "99999999999999999999999"}},
     ""},
    {"request with a coding other than chunked",
     Mode::Request,
     HttpLimits{},
     "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
     false,
     HttpParseError::BadTransferEncoding,
     "POST / HTTP/1.1",
     {{"Transfer-Encoding", "gzip"}},
     ""},
    {"chunk size not hex",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     false,
     HttpParseError::BadChunk,
     "HTTP/1.1 200 OK",
     {{"Transfer-Encoding", "chunked"}},
     ""},
    {"chunk size with too many digits",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000001\r\nx\r\n0\r\n\r\n",
     false,
     HttpParseError::BadChunk,
     "HTTP/1.1 200 OK",
     {{"Transfer-Encoding", "chunked"}},
     ""},
    {"chunk data not followed by a line end",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
     false,
     HttpParseError::BadChunk,
     "HTTP/1.1 200 OK",
     {{"Transfer-Encoding", "chunked"}},
     "ab"},
    {"Content-Length over the body limit",
     Mode::Reply,
     kSmallLimits,
     "HTTP/1.1 200 OK\r\nContent-Length: 33\r\n\r\n" + std::string(33, 'b'),
     false,
     HttpParseError::BodyTooLarge,
     "HTTP/1.1 200 OK",
     {{"Content-Length", "33"}},
     ""},
    {"Content-Length at the body limit",
     Mode::Reply,
     kSmallLimits,
     "HTTP/1.1 200 OK\r\nContent-Length: 32\r\n\r\n" + std::string(32, 'b'),
     false,
     HttpParseError::None,
     "HTTP/1.1 200 OK",
     {{"Content-Length", "32"}},
     std::string(32, 'b')},
    {"chunks over the body limit",
     Mode::Reply,
     kSmallLimits,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'c') + "\r\n11\r\n" +
         std::string(17, 'c') + "\r\n0\r\n\r\n",
     false,
     HttpParseError::BodyTooLarge,
     "HTTP/1.1 200 OK",
     {{"Transfer-Encoding", "chunked"}},
     std::string(16, 'c')},
    {"body until close over the limit",
     Mode::Reply,
     kSmallLimits,
     "HTTP/1.1 200 OK\r\n\r\n" + std::string(40, 'd'),
     true,
     HttpParseError::BodyTooLarge,
     "HTTP/1.1 200 OK",
     {},
     std::string(32, 'd')},
    {"Content-Length body cut short",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
     true,
     HttpParseError::Truncated,
     "HTTP/1.1 200 OK",
     {{"Content-Length", "10"}},
     "short"},
    {"chunked body cut short",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
     true,
     HttpParseError::Truncated,
     "HTTP/1.1 200 OK",
     {{"Transfer-Encoding", "chunked"}},
     "hel"},
    {"head cut short",
     Mode::Reply,
     HttpLimits{},
     "HTTP/1.1 200 OK\r\nContent-Le",
     true,
     HttpParseError::Truncated,
     "HTTP/1.1 200 OK",
     {},
     ""},
};

// Makes GoogleTest print the case name on a failure. It is found through the namespace of
// MessageCase and has to stay beside that type.
void PrintTo(const MessageCase& c, std::ostream* os)
{
    *os << c.name;
}

class MessageTable : public ::testing::TestWithParam<MessageCase> {};

// The one place where an outcome is judged, shared by the three ways of feeding. `how` names the
// way, and the split position where there is one, so a failure can be traced to its input.
void expectOutcome(const MessageCase& c, const Outcome& out, const std::string& how)
{
    SCOPED_TRACE(std::string(c.name) + " / " + how);
    EXPECT_EQ(out.error, c.error) << toString(out.error);
    // Completion and error are tied together: a case is complete exactly when it expects no error.
    // The table therefore can't hold a message that is merely unfinished; such input needs `eof`
    // and ends as Truncated.
    EXPECT_EQ(out.complete, c.error == HttpParseError::None);
    EXPECT_EQ(startLineOf(out.head), c.startLine);
    EXPECT_EQ(out.head.headers, c.headers);
    EXPECT_EQ(out.body, c.body);
}

TEST_P(MessageTable, WholeInput)
{
    const MessageCase& c = GetParam();
    expectOutcome(c, parseWhole(c.mode, c.limits, c.raw, c.eof), "whole");
}

// The parser must give the same result wherever the input is cut.
TEST_P(MessageTable, EverySplitPoint)
{
    const MessageCase& c = GetParam();
    const std::string_view raw = c.raw;
    // Runs up to and including the size, so the first and last rounds have one empty piece. An
    // input of 20 bytes is parsed 21 times.
    for (std::size_t i = 0; i <= raw.size(); ++i) {
        const Outcome out = parsePieces(c.mode, c.limits, {raw.substr(0, i), raw.substr(i)}, c.eof);
        expectOutcome(c, out, "split at " + std::to_string(i));
        // Leaves at the first split that fails. One fault often breaks many positions, and each
        // would report again. HasFailure() also sees the EXPECT failures raised inside
        // expectOutcome().
        if (::testing::Test::HasFailure()) return;
    }
}

TEST_P(MessageTable, OneByteAtATime)
{
    const MessageCase& c = GetParam();
    std::vector<std::string_view> bytes;
    // The views point into the parameter's own string, which outlives the loop, so no byte is
    // copied. Each boundary falls between two calls here, including the one inside every CR LF.
    for (std::size_t i = 0; i < c.raw.size(); ++i) bytes.push_back(std::string_view(c.raw).substr(i, 1));
    expectOutcome(c, parsePieces(c.mode, c.limits, bytes, c.eof), "bytewise");
}

// Test names may hold only letters, digits and underscores: "reply with Content-Length" becomes
// "reply_with_Content_Length". Names must still differ after that change.
INSTANTIATE_TEST_SUITE_P(Messages, MessageTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MessageCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 // Without the cast, a char with a negative value would make
                                 // std::isalnum undefined.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// Bytes after a complete message belong to the next one and are left unused.
TEST(HttpMessageParser, StopsAtTheEndOfTheMessage)
{
    const std::string first = "NOTIFY /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
    const std::string second = "NOTIFY /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n";
    const std::string both = first + second;
    HttpMessageParser parser(Mode::Request, HttpLimits{});
    std::string_view rest = both;
    // The first call ends at the pause after the head and the second takes the body. What feed()
    // returns is cut from `rest`, so the next message begins exactly where the parser stopped.
    for (int guard = 0; guard < 4 && !parser.complete(); ++guard) rest.remove_prefix(parser.feed(rest));
    ASSERT_TRUE(parser.complete());
    EXPECT_EQ(parser.head().target, "/a");
    EXPECT_EQ(parser.body(), "abc");
    EXPECT_EQ(rest, second);

    // A complete parser takes no further input until it is reset. The mode and limits stay, and
    // the loop below goes on with the same `rest`, as on a connection that is kept open.
    parser.reset();
    EXPECT_TRUE(parser.idle());
    for (int guard = 0; guard < 4 && !parser.complete(); ++guard) rest.remove_prefix(parser.feed(rest));
    ASSERT_TRUE(parser.complete());
    EXPECT_EQ(parser.head().target, "/b");
    EXPECT_EQ(parser.body(), "z");
    EXPECT_TRUE(rest.empty());
}

// Found by fuzzing (fuzz/http_message): the chunked decoder went on past the empty line that
// ends a chunked body and read the first byte of the next message as framing, so a chunked
// request or reply failed whenever anything followed it in the same piece (a pipelined NOTIFY
// on a kept-alive connection, or a stray line end after a reply).
TEST(HttpMessageParser, StopsAtTheEndOfAChunkedMessage)
{
    const std::string second = "NOTIFY /b HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nq";
    // Two endings of a chunked body: the empty line right after the zero chunk with CR LF, and a
    // trailer line in between with bare LF. Either way the parser has to stop after the empty line
    // and leave the "N" of the next request alone.
    for (const std::string& first :
         {std::string("NOTIFY /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n"),
          std::string("NOTIFY /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\nz\n0\nX-T: 1\n\n")}) {
        const std::string both = first + second;
        HttpMessageParser parser(Mode::Request, HttpLimits{});
        std::string_view rest = both;
        // Also stops on a failure, so that the assertion below can report the parser's error.
        for (int guard = 0; guard < 4 && !parser.complete() && !parser.failed(); ++guard)
            rest.remove_prefix(parser.feed(rest));
        ASSERT_TRUE(parser.complete()) << first << ": " << toString(parser.error());
        EXPECT_EQ(parser.body(), "z");
        EXPECT_EQ(rest, second);
    }
}

// The parser pauses once after the head, so the caller can answer "Expect" before the body.
TEST(HttpMessageParser, PausesAfterTheHead)
{
    const std::string head = "NOTIFY /a HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n";
    const std::string raw = head + "body";
    HttpMessageParser parser(Mode::Request, HttpLimits{});
    // The whole message is offered, but only the bytes up to and including the empty line are
    // taken. The caller has to offer the rest again, as the parser doesn't keep it.
    EXPECT_EQ(parser.feed(raw), head.size());
    EXPECT_TRUE(parser.headComplete());
    EXPECT_TRUE(parser.awaitingBody());
    EXPECT_FALSE(parser.complete());
    // The second call takes the 4 body bytes and completes the message. There is no further pause
    // after the one at the head.
    EXPECT_EQ(parser.feed(std::string_view(raw).substr(head.size())), 4u);
    EXPECT_TRUE(parser.complete());
    EXPECT_FALSE(parser.awaitingBody());
}

// The limit counts every byte of the head, the empty line included, and a head that goes over
// it fails as soon as the byte over the limit arrives, without waiting for the line end.
TEST(HttpMessageParser, HeadLimitIsExact)
{
    const std::string start = "GET / HTTP/1.1\r\nX: ";
    const std::string end = "\r\n\r\n";
    const std::size_t limit = 100;
    // `start` has 19 bytes and `end` has 4, so 77 filler bytes make a head of exactly 100. The
    // assertion below guards this sum if either string is edited.
    const std::string atLimit = start + std::string(limit - start.size() - end.size(), 'a') + end;
    ASSERT_EQ(atLimit.size(), limit);

    HttpMessageParser fits(Mode::Request, HttpLimits{limit, 10, 10});
    EXPECT_EQ(fits.feed(atLimit), limit);
    // A GET without a length has no body, so the message is complete as soon as the head fits.
    EXPECT_TRUE(fits.complete());

    // One more filler byte makes 101, and the last LF is then the byte over the limit.
    const std::string overLimit = start + std::string(limit - start.size() - end.size() + 1, 'a') + end;
    HttpMessageParser over(Mode::Request, HttpLimits{limit, 10, 10});
    over.feed(overLimit);
    EXPECT_EQ(over.error(), HttpParseError::HeadTooLarge);

    HttpMessageParser early(Mode::Request, HttpLimits{limit, 10, 10});
    // 119 bytes without an end to the header line. A parser that measured only finished lines
    // would keep buffering this input instead of failing.
    early.feed(start + std::string(limit, 'a'));  // no line end anywhere
    EXPECT_EQ(early.error(), HttpParseError::HeadTooLarge);
}

TEST(HttpMessageParser, FailureIsSticky)
{
    HttpMessageParser parser(Mode::Reply, HttpLimits{});
    // The "q" stands where a hex chunk size is needed. The head itself is valid, so the failure
    // comes from the chunk decoder on a later call.
    const std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n";
    std::string_view rest = raw;
    for (int guard = 0; guard < 4 && !rest.empty(); ++guard) {
        const std::size_t n = parser.feed(rest);
        if (n == 0) break;
        rest.remove_prefix(n);
    }
    ASSERT_TRUE(parser.failed());
    EXPECT_EQ(parser.chunkState(), ChunkState::Failed);
    // A valid last chunk after the failure is refused with 0 bytes taken, so good input can't
    // bring the parser back.
    EXPECT_EQ(parser.feed("0\r\n\r\n"), 0u);
    // The end of input must not replace the first error: it stays BadChunk and doesn't turn into
    // Truncated.
    parser.finishInput();
    EXPECT_EQ(parser.error(), HttpParseError::BadChunk);
}

TEST(HttpMessageParser, ReplyToHeadHasNoBody)
{
    HttpMessageParser parser(Mode::Reply, HttpLimits{});
    // Nothing in the reply tells that it answers a HEAD, so the caller has to say so before the
    // head is parsed. Otherwise the parser would wait for 49027 body bytes.
    parser.setReplyToHead(true);
    const std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 49027\r\n\r\n";
    EXPECT_EQ(parser.feed(raw), raw.size());
    EXPECT_TRUE(parser.complete());
}

TEST(HttpMessageParser, EndOfInputBeforeAnythingLeavesItIdle)
{
    HttpMessageParser parser(Mode::Request, HttpLimits{});
    // A peer that closes between messages has cut nothing short, so this is no error. Input that
    // ends inside a head gives Truncated instead, as the table shows.
    parser.finishInput();
    EXPECT_FALSE(parser.failed());
    EXPECT_TRUE(parser.idle());
}

TEST(HttpHead, HeaderLookupIgnoresCaseAndTakesTheFirst)
{
    HttpHead head;
    head.headers = {{"SID", "uuid:1"}, {"sid", "uuid:2"}, {"NT", "upnp:event"}};
    EXPECT_EQ(head.header("Sid"), "uuid:1");
    EXPECT_EQ(head.header("nt"), "upnp:event");
    // An absent header gives an empty optional, which differs from a header that is present with
    // an empty value.
    EXPECT_FALSE(head.header("NTS").has_value());
}

// gerbera's file replies end with a line that lost its CR LF in the middle. The reply must
// still parse, framed by its Content-Length, and no Connection line is made up from it.
TEST(CapturedMessages, GerberaGluedHeaderLine)
{
    const std::string head = readFixture("gerbera-res-get.resp-head");
    ASSERT_FALSE(head.empty());
    const std::string body(49027, 'm');
    // The five bytes of "extra" lie past the announced length and must not be taken. The check on
    // `used` below would show it if they were.
    const std::string raw = head + body + "extra";
    // Besides no cut at all, the cuts fall inside the last header lines, just before the final CR
    // LF, and exactly between head and body.
    for (std::size_t split : {std::size_t{0}, head.size() - 30, head.size() - 2, head.size(), raw.size()}) {
        SCOPED_TRACE(split);
        const Outcome out =
            parsePieces(Mode::Reply, HttpLimits{},
                        {std::string_view(raw).substr(0, split), std::string_view(raw).substr(split)}, false);
        ASSERT_TRUE(out.complete) << toString(out.error);
        EXPECT_EQ(out.head.status, 200);
        EXPECT_EQ(out.head.header("content-length"), "49027");
        EXPECT_EQ(out.head.header("X-User-Agent"), "redsonic");
        // The glued text stays as it came, as part of the value of Accept-Ranges. The parser
        // doesn't try to split it, so a caller that asks for Connection finds none.
        EXPECT_EQ(out.head.headers.back(),
                  (std::pair<std::string, std::string>("Accept-Ranges", "bytesCONNECTION: close")));
        EXPECT_FALSE(out.head.header("Connection").has_value());
        EXPECT_EQ(out.body.size(), body.size());
        EXPECT_EQ(out.used, head.size() + body.size());
    }
}

// NOTIFYs arrive split over two or three TCP segments; any split must give the same request.
TEST(CapturedMessages, NotifiesAtEverySplit)
{
    for (const char* name : {"gerbera-notify.raw", "rygel-notify.raw"}) {
        SCOPED_TRACE(name);
        const std::string raw = readFixture(name);
        ASSERT_FALSE(raw.empty());
        // Position of the first body byte, four past the start of the empty line's CR LF CR LF.
        // The body is later compared with everything from here on, so each capture has to hold a
        // single message whose body isn't chunked.
        const std::size_t headEnd = raw.find("\r\n\r\n") + 4;
        for (std::size_t i = 0; i <= raw.size(); ++i) {
            const Outcome out =
                parsePieces(Mode::Request, HttpLimits{3072, 100, 256 * 1024},
                            {std::string_view(raw).substr(0, i), std::string_view(raw).substr(i)}, false);
            // The assertions leave the test at the first bad split, so a single fault doesn't
            // repeat for each position in the file.
            ASSERT_TRUE(out.complete) << "split " << i << ": " << toString(out.error);
            EXPECT_EQ(out.head.method, "NOTIFY");
            EXPECT_EQ(out.head.header("nts"), "upnp:propchange");
            ASSERT_EQ(out.body, raw.substr(headEnd)) << "split " << i;
        }
    }
}

TEST(CapturedMessages, MinidlnaDescriptionReply)
{
    const std::string raw = readFixture("minidlna-desc-amp.resp");
    // The end of input is signalled too, so the reply may be framed either by a length or by the
    // close.
    const Outcome out = parseWhole(Mode::Reply, HttpLimits{}, raw, true);
    ASSERT_TRUE(out.complete);
    // EXT is sent without a value. The lookup must give an empty string here, since an absent
    // header would not compare equal to "".
    EXPECT_EQ(out.head.header("EXT"), "");
    EXPECT_EQ(out.head.header("connection"), "close");
    EXPECT_EQ(out.body.size(), 2201u);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. It gives 0 if the body starts with the XML declaration and npos if not.
    EXPECT_EQ(out.body.rfind("<?xml", 0), 0u);
}

}  // namespace
}  // namespace kvx::platform
