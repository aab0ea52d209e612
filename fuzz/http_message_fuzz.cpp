// The HTTP/1.x message parser (platform/http_message.h) and the packet builder
// (platform/http_packet.h).
//
// Byte 0, bit 7 clear: the rest is a byte stream parsed as a sequence of messages (pipelined:
// reset after each complete one), once in one piece and once cut where the following bytes
// say; bit 0 chooses requests or replies, bit 1 replies to HEAD, bit 2 ends the input
// (finishInput), bit 3 small limits, bits 4-5 the number of cuts (two bytes each, little
// endian, modulo the stream's size). Checks: the messages, their heads and bodies, the final
// state and error do not depend on the cuts; the limits hold; every feed makes progress.
//
// Byte 0, bit 7 set: the rest, cut at line feeds, is a method (or a reason), a path, then
// "name:value" header pieces, built into a request (bit 0 clear) or a status packet. Checks:
// a packet that serialises parses back as one whole message with the same start line (the
// target as the request-target encoding makes it) and the same headers (values trimmed), so
// nothing taken from outside adds a line or a message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_message.h"
#include "platform/http_packet.h"
#include "platform/text.h"
#include "support/memory_check.h"

namespace {

using kvx::fuzz::Check;
namespace platform = kvx::platform;
using Mode = platform::HttpMessageParser::Mode;

constexpr platform::HttpLimits kSmallLimits{256, 8, 512};
constexpr std::size_t kMaxMessages = 64;

std::string describe(const platform::HttpHead& head, std::string_view body)
{
    std::string out = head.method + "|" + head.target + "|" + head.version + "|" + std::to_string(head.status) + "|" +
                      head.reason + "\n";
    for (const auto& [name, value] : head.headers) out += name + ": " + value + "\n";
    out += "body " + std::to_string(body.size()) + ":";
    out.append(body);
    return out + "\n";
}

struct Run {
    Mode mode;
    platform::HttpLimits limits;
    bool replyToHead;
    bool finish;
};

// Parses `pieces` in order as one stream; the outcome as text.
std::string parse(const Run& run, const std::vector<std::string_view>& pieces)
{
    platform::HttpMessageParser parser(run.mode, run.limits);
    parser.setReplyToHead(run.replyToHead);
    std::string outcome;
    std::size_t messages = 0;
    auto complete = [&] {
        const platform::HttpHead& head = parser.head();
        Check(head.headers.size() <= run.limits.maxHeaderCount, "no more headers than the limit");
        Check(parser.body().size() <= run.limits.maxBodyBytes, "no body over the limit");
        outcome += describe(head, parser.body());
        ++messages;
        parser.reset();
        parser.setReplyToHead(run.replyToHead);
    };
    for (std::string_view piece : pieces) {
        std::size_t calls = 0;
        const std::size_t maxCalls = 3 * piece.size() + 3;
        while (!piece.empty() && !parser.failed() && messages < kMaxMessages) {
            Check(++calls <= maxCalls, "every feed makes progress");
            const bool headBefore = parser.headComplete();
            const std::size_t used = parser.feed(piece);
            Check(used <= piece.size(), "a feed uses no more than it is given");
            Check(used > 0 || parser.complete() || parser.failed() || parser.headComplete() != headBefore ||
                      parser.headComplete(),
                  "a feed without progress stops at a message boundary");
            piece.remove_prefix(used);
            if (parser.complete()) complete();
        }
    }
    if (run.finish && !parser.failed() && messages < kMaxMessages) {
        parser.finishInput();
        if (parser.complete()) complete();
    }
    outcome +=
        "state " + std::to_string(static_cast<int>(parser.state())) + " error " + platform::toString(parser.error());
    return outcome;
}

void stream(uint8_t flags, std::string_view rest)
{
    const std::size_t cutCount = (flags >> 4) & 3;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < cutCount && rest.size() >= 2; ++i) {
        cuts.push_back(static_cast<uint8_t>(rest[0]) | (static_cast<std::size_t>(static_cast<uint8_t>(rest[1])) << 8));
        rest.remove_prefix(2);
    }
    const Run run{flags & 1 ? Mode::Reply : Mode::Request, flags & 8 ? kSmallLimits : platform::HttpLimits{},
                  (flags & 2) != 0, (flags & 4) != 0};
    const std::string whole = parse(run, {rest});
    if (rest.empty() || cuts.empty()) return;
    std::vector<std::size_t> at;
    for (std::size_t cut : cuts) at.push_back(cut % rest.size());
    std::sort(at.begin(), at.end());
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (std::size_t cut : at) {
        if (cut <= from) continue;
        pieces.push_back(rest.substr(from, cut - from));
        from = cut;
    }
    pieces.push_back(rest.substr(from));
    Check(parse(run, pieces) == whole, "the outcome does not depend on how the bytes were cut");
}

void packet(uint8_t flags, std::string_view rest)
{
    std::vector<std::string_view> lines = platform::split(rest, "\n");
    if (lines.size() < 2 || lines.size() > 40) return;
    const bool request = (flags & 1) == 0;
    platform::HttpPacket built = request ? platform::HttpPacket::request(lines[0], lines[1])
                                         : platform::HttpPacket::status(200 + (flags >> 1 & 63), lines[0]);
    std::vector<std::pair<std::string_view, std::string_view>> added;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = lines[i].substr(0, colon), value = lines[i].substr(colon + 1);
        // Framing headers change how the bytes after the head are read; they are the caller's.
        if (platform::iequals(name, "Content-Length") || platform::iequals(name, "Transfer-Encoding")) continue;
        if (built.addHeader(name, value)) added.emplace_back(name, value);
    }
    const std::optional<std::string> bytes = built.serialize();
    if (!bytes) return;
    platform::HttpMessageParser parser(request ? Mode::Request : Mode::Reply, {});
    parser.setReplyToHead(true);  // a status packet here has no body
    const std::size_t used = parser.feed(*bytes);
    Check(parser.complete() && used == bytes->size(), "a serialised packet is one whole message");
    const platform::HttpHead& head = parser.head();
    if (request)
        Check(head.method == lines[0] && head.target == platform::requestTarget(lines[1]),
              "the request line reads back, its target encoded");
    else
        Check(head.status == 200 + (flags >> 1 & 63), "the status reads back");
    Check(head.headers.size() == added.size(), "every header reads back, and no other");
    for (std::size_t i = 0; i < added.size(); ++i) {
        Check(head.headers[i].first == added[i].first, "a header name reads back");
        Check(head.headers[i].second == platform::trim(added[i].second), "a header value reads back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 0x80)
        packet(data[0], rest);
    else
        stream(data[0], rest);
    return 0;
}
