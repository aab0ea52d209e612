// HttpPostRead: the reply body, piece by piece, with chunked coding undone.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/post_body.h"
#include "http/post_client.h"
#include "http/post_socket.h"

namespace kvx::http {
namespace {

// Moves held bytes to the front of the piece: all of them when they fit, else a full piece.
void takeHeld(HttpPostContext& context, detail::Piece& piece)
{
    const std::size_t take = std::min<std::size_t>(context.heldCount, piece.room);
    std::memcpy(piece.data, context.holdBuffer, take);
    const std::size_t rest = context.heldCount - take;
    if (rest > 0) std::memmove(context.holdBuffer, context.holdBuffer + take, rest);
    context.heldCount = static_cast<uint32_t>(rest);
    piece.gathered = take;
}

bool bodyComplete(const HttpPostContext& context, const detail::Piece& piece)
{
    if (context.contentLength > 0 && context.delivered + piece.gathered >= static_cast<uint64_t>(context.contentLength))
        return true;
    return context.chunked != 0 && context.endOfChunks != 0;
}

enum class Gather { More, Done, Failed };

// One receive into the free part of the receive buffer, and what it gave.
Gather receiveInto(HttpPostContext& context, detail::Piece& piece)
{
    if (context.freeSpace == 0) return Gather::Done;  // the decoder ends a body whose line fills it
    std::memset(context.writePosition, 0, context.freeSpace);
    const detail::WaitBounds bounds{context.deadlineMs, context.idleTimeoutMs, context.totalTimeoutMs};
    const ssize_t n = detail::ReceiveSome(context.socket, context.writePosition, context.freeSpace, bounds);
    if (n == 0) return Gather::Done;
    if (n < 0) return Gather::Failed;
    const auto count = static_cast<std::size_t>(n);
    if (context.chunked == 0) {
        detail::DeliverBody(context, piece, context.writePosition, count);
        detail::KeepReceived(context, 0, 0);
        return Gather::More;
    }
    context.writePosition += count;
    context.freeSpace -= static_cast<uint32_t>(count);
    const detail::ChunkStep step = detail::DecodeChunks(context, piece);
    return step == detail::ChunkStep::Ended || step == detail::ChunkStep::BadSize ? Gather::Done : Gather::More;
}

// Room for `more` bytes after the body's end: grown by doubling, so a body of unknown length is
// copied a bounded number of times. The room before the body is kept (not copied) while memory
// allows; it only spares a later copy, so when it cannot be had it is given up. False when
// memory runs out.
bool reserveMore(HttpPostBody& body, std::size_t more)
{
    if (body.capacity - body.size >= more) return true;
    const std::size_t capacity = std::max(body.size + more, body.capacity * 2);
    const auto allocate = [&] {
        return platform::MallocBlock(
            capacity > SIZE_MAX - body.front ? nullptr : static_cast<char*>(std::malloc(body.front + capacity)));
    };
    const char* const held = body.size > 0 ? body.data() : nullptr;
    platform::MallocBlock grown = allocate();
    if (!grown && body.front > 0) {
        body.front = 0;
        grown = allocate();
    }
    if (!grown) return false;
    if (held) std::memcpy(grown.get() + body.front, held, body.size);
    body.block = std::move(grown);
    body.capacity = capacity;
    return true;
}

bool append(HttpPostBody& body, const char* bytes, std::size_t count)
{
    if (count == 0) return true;
    if (!reserveMore(body, count)) return false;
    std::memcpy(body.data() + body.size, bytes, count);
    body.size += count;
    return true;
}

// The piece reader's way, for chunked bodies.
int readPieces(HttpPostContext& context, HttpPostBody& body, std::size_t maxBytes)
{
    char piece[kReadBufferBytes];
    for (;;) {
        std::size_t count = 0;
        if (HttpPostRead(&context, piece, &count) <= 0 || count == 0) return kPostOk;
        if (body.size + count > maxBytes) return kReadTooLarge;
        if (!append(body, piece, count)) return kReadTooLarge;
    }
}

// Received bytes without a content length come in blocks of this size at most.
constexpr std::size_t kBodyBlockBytes = 64 * 1024;

}  // namespace

int HttpPostRead(HttpPostContext* context, char* buffer, std::size_t* count) noexcept
{
    if (count) *count = 0;
    if (!buffer || !context || !count) return kReadMissingArgument;
    if (context->active == 0 || context->socket == 0) return kReadNotActive;

    detail::Piece piece{buffer, kPieceBytes, 0, false};
    takeHeld(*context, piece);
    if (context->heldCount > 0) {  // a full piece came from the hold buffer alone
        context->delivered += piece.gathered;
        *count = piece.gathered;
        return kPostOk;
    }
    while (piece.gathered < piece.room && !piece.held && !bodyComplete(*context, piece)) {
        Gather outcome = Gather::More;
        if (context->chunked != 0 && context->buffered != 0) {
            const detail::ChunkStep step = detail::DecodeChunks(*context, piece);
            if (step == detail::ChunkStep::Ended || step == detail::ChunkStep::BadSize) outcome = Gather::Done;
        } else {
            outcome = receiveInto(*context, piece);
        }
        if (outcome == Gather::Done) break;
        if (outcome == Gather::Failed) {
            if (piece.gathered > 0) break;
            return kReadReceiveFailed;
        }
    }
    context->delivered += piece.gathered;
    *count = piece.gathered;
    return kPostOk;
}

int HttpPostReadBody(HttpPostContext* context, HttpPostBody& body, std::size_t maxBytes) noexcept
{
    if (!context) return kReadMissingArgument;
    if (context->active == 0 || context->socket == 0) return kReadNotActive;
    if (context->chunked != 0) return readPieces(*context, body, maxBytes);

    if (body.size + context->heldCount > maxBytes) return kReadTooLarge;
    const bool known = context->contentLength > 0;
    const auto length = static_cast<uint64_t>(context->contentLength);
    // With a known length the buffer is sized once for all of it (or for the bound, which the
    // body then passes).
    if (known) {
        const uint64_t rest = length > context->delivered ? length - context->delivered : 0;
        const std::size_t room = std::max<std::size_t>(context->heldCount, std::min<uint64_t>(rest, maxBytes + 1));
        if (!reserveMore(body, room)) return kReadTooLarge;
    }
    if (!append(body, context->holdBuffer, context->heldCount)) return kReadTooLarge;
    context->delivered += context->heldCount;
    context->heldCount = 0;

    const detail::WaitBounds bounds{context->deadlineMs, context->idleTimeoutMs, context->totalTimeoutMs};
    for (;;) {
        if (known && context->delivered >= length) return kPostOk;
        std::size_t want = known ? static_cast<std::size_t>(std::min<uint64_t>(length - context->delivered, SIZE_MAX))
                                 : kBodyBlockBytes;
        if (body.size + want > maxBytes) {
            if (body.size >= maxBytes + 1) return kReadTooLarge;
            want = maxBytes + 1 - body.size;  // one byte past the bound tells that it is passed
        }
        if (!reserveMore(body, want)) return kReadTooLarge;
        const ssize_t n = detail::ReceiveSome(context->socket, body.data() + body.size, want, bounds);
        if (n <= 0) return kPostOk;  // closed, broken or silent: the body is what came
        body.size += static_cast<std::size_t>(n);
        context->delivered += static_cast<uint64_t>(n);
        if (body.size > maxBytes) return kReadTooLarge;
    }
}

}  // namespace kvx::http
