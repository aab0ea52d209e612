// Well-formed replies made from fuzz input, for the checks that need to know the right answer:
// a status 200 (or 206) reply whose body the target chose, framed by Content-Length, by chunked
// coding with chunk sizes drawn from the input, or by the server's close, and dressed in the
// variations servers use (header case, extra headers, chunk extensions, trailer lines). Any
// correct client reads back exactly the body, however the reply is cut on the way.
#ifndef KVXCPS_FUZZ_SUPPORT_STREAM_REPLY_H
#define KVXCPS_FUZZ_SUPPORT_STREAM_REPLY_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace kvx::fuzz {

enum class ReplyFraming { Length, Chunked, UntilClose };

struct ReplyShape {
    ReplyFraming framing = ReplyFraming::Length;
    bool lowerCaseNames = false;   // "content-length" instead of "Content-Length"
    bool extraHeaders = false;     // Server, Date, Content-Type and an EXT line before the framing
    bool chunkExtensions = false;  // ";name=value" after some chunk sizes
    bool trailers = false;         // a trailer line after the last chunk
    bool partialContent = false;   // "206 Partial Content" instead of "200 OK"
    bool upperHexDigits = false;   // chunk sizes in upper-case hexadecimal
    // Extension bytes (after the ";") the whole body may carry; chunks past it carry none.
    std::size_t extensionBudget = std::numeric_limits<std::size_t>::max();
    std::size_t maxChunkBytes = 1;
    uint32_t seed = 0;  // draws the chunk sizes
};

// The bytes a shape is read from.
inline constexpr std::size_t kReplyShapeBytes = 3;

// Reads a shape from the first kReplyShapeBytes of `spec` (missing bytes read as 0) and drops
// them from `spec`; what is left is for the caller's body.
ReplyShape ReadReplyShape(std::string_view& spec);

// The whole reply, head and framed body, for `body`.
std::string FrameReply(const ReplyShape& shape, std::string_view body);

}  // namespace kvx::fuzz

#endif  // KVXCPS_FUZZ_SUPPORT_STREAM_REPLY_H
