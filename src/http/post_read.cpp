// HttpPostRead: the reply body, piece by piece, with chunked coding undone.
#include <algorithm>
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
    const detail::WaitBounds bounds{context.deadlineMs, context.idleTimeoutMs};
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

}  // namespace kvx::http
