#include "http/post_body.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kvx::http::detail {
namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size at the start of a chunk-size line: its hexadecimal digits, whatever follows them (a
// chunk extension, white space) ignored. -1 when the line starts with no digit or the size does
// not fit a signed 32-bit count; such a size is never a real chunk.
int64_t chunkSize(std::string_view line)
{
    int64_t size = 0;
    std::size_t digits = 0;
    for (; digits < line.size(); ++digits) {
        const int value = hexDigit(line[digits]);
        if (value < 0) break;
        size = size * 16 + value;
        if (size > INT32_MAX) return -1;
    }
    return digits == 0 ? -1 : size;
}

}  // namespace

std::size_t ReceivedBytes(const HttpPostContext& context)
{
    return static_cast<std::size_t>(context.writePosition - context.receiveBuffer);
}

void KeepReceived(HttpPostContext& context, std::size_t from, std::size_t count)
{
    if (count > 0 && from > 0) std::memmove(context.receiveBuffer, context.receiveBuffer + from, count);
    context.writePosition = context.receiveBuffer + count;
    context.freeSpace = static_cast<uint32_t>(kReceiveBufferBytes - count);
}

void DeliverBody(HttpPostContext& context, Piece& piece, const char* bytes, std::size_t count)
{
    const std::size_t direct = std::min(count, piece.room - piece.gathered);
    if (direct > 0) std::memcpy(piece.data + piece.gathered, bytes, direct);
    piece.gathered += direct;
    const std::size_t rest = count - direct;
    if (rest == 0) return;
    // The hold buffer is empty whenever bytes are decoded (the reader empties it first) and a
    // pass ends as soon as it receives some, so at most one receive buffer's worth lands here.
    std::memcpy(context.holdBuffer + context.heldCount, bytes + direct, rest);
    context.heldCount += static_cast<uint32_t>(rest);
    piece.held = true;
}

// Works through the receive buffer from its start. A chunk moves through three stages: its
// size line (inChunk 0), its data (inChunk 1, chunkLeft > 0), and the CR LF after the data
// (inChunk 1, chunkLeft 0), after which the next size line is due.
ChunkStep DecodeChunks(HttpPostContext& context, Piece& piece)
{
    const std::size_t used = ReceivedBytes(context);
    const std::string_view buffer(context.receiveBuffer, used);
    std::size_t pos = 0;
    ChunkStep step = ChunkStep::NeedInput;
    for (;;) {
        if (context.inChunk == 0) {
            const std::size_t lineEnd = buffer.find("\r\n", pos);
            if (lineEnd == std::string_view::npos) {
                // A size line longer than the whole buffer can never be completed.
                step = (pos == 0 && used == kReceiveBufferBytes) ? ChunkStep::Ended : ChunkStep::NeedInput;
                break;
            }
            const int64_t size = chunkSize(buffer.substr(pos, lineEnd - pos));
            if (size < 0) {
                step = ChunkStep::BadSize;
                break;
            }
            if (size == 0) {
                pos = lineEnd + 2;
                context.endOfChunks = 1;  // trailer lines after it are not read
                step = ChunkStep::Ended;
                break;
            }
            pos = lineEnd + 2;
            context.inChunk = 1;
            context.chunkLeft = static_cast<int32_t>(size);
        }
        if (context.chunkLeft > 0) {
            const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(context.chunkLeft), used - pos);
            if (take == 0) break;  // NeedInput
            DeliverBody(context, piece, context.receiveBuffer + pos, take);
            pos += take;
            context.chunkLeft -= static_cast<int32_t>(take);
            if (piece.held) {
                step = ChunkStep::Held;
                break;
            }
            continue;
        }
        // The chunk's data is complete: CR LF must follow, else the body ends here.
        if (used - pos < 2) {
            if (used - pos == 1 && buffer[pos] != '\r') step = ChunkStep::Ended;
            break;
        }
        if (buffer[pos] != '\r' || buffer[pos + 1] != '\n') {
            step = ChunkStep::Ended;
            break;
        }
        pos += 2;
        context.inChunk = 0;
    }
    KeepReceived(context, pos, used - pos);
    // What stays must be looked at again before receiving more, unless it is an incomplete
    // line or CR LF that only more input can complete.
    context.buffered = (step != ChunkStep::NeedInput && used > pos) ? 1 : 0;
    return step;
}

}  // namespace kvx::http::detail
