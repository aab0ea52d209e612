// An incremental HTTP/1.x message parser for the async HTTP client (replies) and the event
// server (requests).
//
// The parser accepts its input in pieces of any size: a head split over several TCP segments,
// a chunk-size line cut in the middle, one byte at a time. It owns the parsed head and the body
// bytes, both bounded by limits given at construction, and it stops at the end of one message
// so that the bytes after it (a pipelined request) can be fed to the next one after reset().
//
// Framing: Content-Length; chunked transfer coding (trailers read and dropped); for replies
// with neither, everything until the peer closes (finishInput()). A request with neither has
// no body. Replies with status 1xx, 204 or 304, and replies to HEAD (setReplyToHead()), have
// no body.
//
// Leniencies, each needed by a server seen in the field: header names in any case; with or
// without white space after the colon; a bare LF as line end; a malformed header line is
// skipped instead of failing the message (see kSkipMalformedHeaderLines). Errors are sticky:
// once failed, the parser consumes nothing until reset().
#ifndef KVXCPS_PLATFORM_HTTP_MESSAGE_H
#define KVXCPS_PLATFORM_HTTP_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvx::platform {

// A parsed start line and header lines, in the order received.
struct HttpHead {
    bool isRequest = false;
    std::string method;                                        // requests only
    std::string target;                                        // requests only
    std::string version;                                       // "HTTP/1.1"
    int status = 0;                                            // replies only
    std::string reason;                                        // replies only; may be empty
    std::vector<std::pair<std::string, std::string>> headers;  // names as written, values trimmed

    // The value of the first header line whose name matches `name` case-insensitively.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Limits of one message; exceeding one is an error of its own, never a silent truncation.
struct HttpLimits {
    std::size_t maxHeadBytes = 16 * 1024;  // start line, header lines and the empty line
    std::size_t maxHeaderCount = 100;
    std::size_t maxBodyBytes = 1024 * 1024;  // decoded body bytes
};

enum class HttpParseError {
    None,
    BadStartLine,
    HeadTooLarge,
    TooManyHeaders,
    BadContentLength,     // not a decimal number, or several that disagree
    BadTransferEncoding,  // a request with a transfer coding other than chunked
    BadChunk,             // malformed chunked framing
    BodyTooLarge,
    Truncated,  // the input ended before the message did
};

const char* toString(HttpParseError error);

enum class HttpParseState {
    StartLine,     // request or status line; empty lines before it are skipped
    HeaderLines,   // header lines up to the empty line that ends the head
    FixedBody,     // Content-Length bytes
    ChunkedBody,   // chunked framing, see ChunkState
    BodyUntilEof,  // a reply without framing: every byte until finishInput()
    Complete,
    Failed,
};

// The chunked decoder's states. Each line end may be CR LF or a bare LF.
enum class ChunkState {
    Size,       // hex digits of the next chunk's size; goes to Extension, SizeLf or (at LF) Data
    Extension,  // ";name=value" or white space after the size, ignored up to the line end
    SizeLf,     // CR seen after the size line, waiting for its LF
    Data,       // the chunk's bytes; then DataCr
    DataCr,     // the CR (or bare LF) that must follow the chunk's bytes
    DataLf,     // the LF after that CR; then Size again
    Trailer,    // header lines after the zero-size chunk, dropped; an empty line ends them
    Done,       // the chunked body is complete
    Failed,     // sticky
};

// More hex digits than a 64-bit size needs can only be garbage or an attempt to overflow the
// size; such a line fails the body.
inline constexpr std::size_t kMaxChunkSizeDigits = 16;
// Chunk extensions carry nothing we use; bound what is skipped of them per chunk.
inline constexpr std::size_t kMaxChunkExtensionBytes = 1024;

// Media servers send sloppy header lines. A line that is no header at all (no colon, an empty
// name, a name with white space or other characters a name cannot hold, a stray CR) is dropped
// and parsing goes on, because the rest of the message is still good and a strict parser would
// lose the whole reply. gerbera's file replies end with "Accept-Ranges: bytesCONNECTION: close"
// (a missing CR LF glued two lines): that line is well formed as such and is kept as it reads,
// an Accept-Ranges line with an odd value; no Connection line is guessed out of it. Always on;
// named so that the places that rely on it can say so.
inline constexpr bool kSkipMalformedHeaderLines = true;

class HttpMessageParser {
public:
    enum class Mode { Request, Reply };

    HttpMessageParser(Mode mode, HttpLimits limits);

    // Consumes bytes of `data` and returns how many it used. Returns early, without having
    // used all of `data`, at two points: once right after the head is complete (so that the
    // caller can act on the head before the body, for example answer "Expect: 100-continue"),
    // and at the end of the message (the rest belongs to the next message). Uses nothing once
    // complete or failed. A call with non-empty data in any other state uses at least one byte.
    std::size_t feed(std::string_view data);

    // The peer closed its side: completes a body framed by the end of input, else fails a
    // message that has started (Truncated). Without any input it leaves the parser idle.
    void finishInput();

    // The reply being parsed answers a HEAD request and has no body whatever its headers say.
    // Call before the head completes.
    void setReplyToHead(bool replyToHead) { replyToHead_ = replyToHead; }

    // Back to StartLine for the next message on the same connection; keeps mode and limits.
    void reset();

    HttpParseState state() const { return state_; }
    ChunkState chunkState() const { return chunk_; }
    HttpParseError error() const { return error_; }
    bool headComplete() const { return headComplete_; }
    bool complete() const { return state_ == HttpParseState::Complete; }
    bool failed() const { return state_ == HttpParseState::Failed; }
    // True when nothing of a message has been received since construction or reset().
    bool idle() const { return state_ == HttpParseState::StartLine && headBytes_ == 0; }
    // After the head: whether body bytes are still awaited.
    bool awaitingBody() const;

    const HttpHead& head() const { return head_; }
    std::string_view body() const { return body_; }

private:
    std::size_t feedHead(std::string_view data);
    bool onHeadLine(std::string_view line);
    bool onStartLine(std::string_view line);
    void onHeaderLine(std::string_view line);
    void startBody();
    bool startFixedBody();
    std::size_t feedFixed(std::string_view data);
    std::size_t feedUntilEof(std::string_view data);
    std::size_t feedChunked(std::string_view data);
    bool chunkByte(char c);
    bool endOfSizeLine();
    void fail(HttpParseError error);

    Mode mode_;
    HttpLimits limits_;
    HttpParseState state_ = HttpParseState::StartLine;
    ChunkState chunk_ = ChunkState::Size;
    HttpParseError error_ = HttpParseError::None;
    bool headComplete_ = false;
    bool replyToHead_ = false;
    bool lastLineKept_ = false;  // the previous header line was stored (for folded lines)
    std::size_t headBytes_ = 0;
    std::string line_;
    HttpHead head_;
    std::string body_;
    uint64_t remaining_ = 0;  // of a Content-Length body or of the current chunk
    std::size_t chunkDigits_ = 0;
    std::size_t extensionBytes_ = 0;
    std::size_t trailerBytes_ = 0;
    std::size_t trailerLineBytes_ = 0;
};

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_HTTP_MESSAGE_H
