/*
 * Turns a few input bytes into a ReplyShape and frames a body as an HTTP reply of that shape.
 * ReadReplyShape() takes its bytes off the front of the spec, and FrameReply() then writes the
 * status line, headers and body. Chunk sizes come from a generator seeded by the shape, so the
 * same shape and body give the same bytes and a crash can be replayed.
 */
#include "support/stream_reply.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

namespace kvx::fuzz {
namespace {

// Chunks go up to 64 x 128 bytes: past the POST client's 5000-byte buffers.
constexpr std::size_t kChunkUnitSteps = 64;
constexpr std::size_t kChunkUnitBytes = 128;
constexpr std::string_view kExtension = ";name=value";

std::string header(const ReplyShape& shape, std::string name, std::string_view value)
{
    // Header names are case-insensitive in HTTP, so lower-casing them must not change the outcome;
    // the value is left alone.
    if (shape.lowerCaseNames)
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name + ": " + std::string(value) + "\r\n";
}

// A small deterministic generator for the chunk sizes (a 32-bit xorshift).
uint32_t next(uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

std::string chunkSizeLine(const ReplyShape& shape, std::size_t size, bool extension)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, shape.upperHexDigits ? "%zX" : "%zx", size);
    return std::string(digits) + (extension ? std::string(kExtension) : "") + "\r\n";
}

std::string chunked(const ReplyShape& shape, std::string_view body)
{
    std::string out;
    // Setting the low bit makes seeds 6 and 7 draw the same sizes.
    uint32_t state = shape.seed | 1;  // xorshift never leaves 0
    std::size_t budget = shape.extensionBudget;
    // Whether the next size line carries an extension, within the budget.
    const auto extension = [&](bool wanted) {
        // The budget counts the extension without its semicolon, 10 bytes each: a budget of 25
        // allows two and leaves 5. An unwanted extension costs nothing.
        if (!shape.chunkExtensions || !wanted || budget < kExtension.size() - 1) return false;
        budget -= kExtension.size() - 1;
        return true;
    };
    while (!body.empty()) {
        const uint32_t draw = next(state);
        // The size is at least 1, because a zero-size chunk would end the body early. With a
        // maximum of 64, a draw of 130 gives 1 + 2 = 3 bytes, or fewer if less is left.
        const std::size_t size = std::min<std::size_t>(body.size(), 1 + draw % shape.maxChunkBytes);
        out += chunkSizeLine(shape, size, extension((draw & 0x100) != 0));
        out.append(body.substr(0, size));
        out += "\r\n";
        body.remove_prefix(size);
    }
    // The final zero-size chunk is written even for an empty body. It asks for an extension
    // without a draw, but the budget may refuse.
    out += chunkSizeLine(shape, 0, extension(true));
    if (shape.trailers) out += "X-Checksum: none\r\n";
    // This blank line ends the trailer section, whether or not it has a field.
    out += "\r\n";
    return out;
}

}  // namespace

ReplyShape ReadReplyShape(std::string_view& spec)
{
    uint8_t bytes[kReplyShapeBytes] = {};
    // A spec that is too short leaves the remaining bytes zero, so any input gives a shape.
    for (std::size_t i = 0; i < kReplyShapeBytes && i < spec.size(); ++i) bytes[i] = static_cast<uint8_t>(spec[i]);
    spec.remove_prefix(std::min(spec.size(), kReplyShapeBytes));
    ReplyShape shape;
    // The whole byte is reduced, flags included, so setting a flag can change the framing. For any
    // flags, the two low bits still reach all three framings.
    shape.framing = static_cast<ReplyFraming>(bytes[0] % 3);
    shape.lowerCaseNames = (bytes[0] & 0x04) != 0;
    shape.extraHeaders = (bytes[0] & 0x08) != 0;
    shape.chunkExtensions = (bytes[0] & 0x10) != 0;
    shape.trailers = (bytes[0] & 0x20) != 0;
    shape.partialContent = (bytes[0] & 0x40) != 0;
    shape.upperHexDigits = (bytes[0] & 0x80) != 0;
    // Between 1 and 64 * 128 = 8192. Bytes 3 and 15 give 4 * 16 = 64, and the seed becomes 0x030F.
    shape.maxChunkBytes = (bytes[1] % kChunkUnitSteps + 1) * (1 + bytes[2] % kChunkUnitBytes);
    shape.seed = static_cast<uint32_t>(bytes[1]) << 8 | bytes[2];
    return shape;
}

std::string FrameReply(const ReplyShape& shape, std::string_view body)
{
    std::string out = shape.partialContent ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (shape.extraHeaders) {
        out += header(shape, "Server", "Linux/6.1 UPnP/1.0 Lab/1.0");
        out += header(shape, "Date", "Tue, 22 Dec 2026 17:27:21 GMT");
        out += header(shape, "Content-Type", "text/xml; charset=\"utf-8\"");
        out += header(shape, "EXT", "");
    }
    switch (shape.framing) {
        case ReplyFraming::Length:
            out += header(shape, "Content-Length", std::to_string(body.size()));
            break;
        case ReplyFraming::Chunked:
            out += header(shape, "Transfer-Encoding", "chunked");
            break;
        // No header gives the length; the end of the connection marks the end of the body.
        case ReplyFraming::UntilClose:
            break;
    }
    out += header(shape, "Connection", "close");
    out += "\r\n";
    if (shape.framing == ReplyFraming::Chunked)
        out += chunked(shape, body);
    else
        out.append(body);
    return out;
}

}  // namespace kvx::fuzz
