// The body side of the POST client, shared by HttpPostSend (the body bytes that arrived with
// the reply head) and HttpPostRead: where decoded bytes go, and the chunked decoder over the
// context's receive buffer. Internal to http/.
#ifndef KVXCPS_HTTP_POST_BODY_H
#define KVXCPS_HTTP_POST_BODY_H

#include <cstddef>

#include "http/post_client.h"

namespace kvx::http::detail {

// The caller's piece being gathered: body bytes go here while there is room, the rest to the
// context's hold buffer. A piece without room sends everything to the hold buffer.
struct Piece {
    char* data = nullptr;
    std::size_t room = 0;
    std::size_t gathered = 0;
    bool held = false;  // bytes went to the hold buffer during this pass
};

// How decoding the receive buffer stopped.
enum class ChunkStep {
    NeedInput,  // what is buffered is incomplete; receive more after it
    Held,       // body bytes went to the hold buffer: the piece is done
    Ended,      // the chunk of size zero, or framing after which nothing more is read
    BadSize,    // a chunk-size line without a valid size
};

// Bytes in the receive buffer, from its start to the write position.
std::size_t ReceivedBytes(const HttpPostContext& context);

// Keeps `count` bytes starting at `from` of the receive buffer, moved to its start.
void KeepReceived(HttpPostContext& context, std::size_t from, std::size_t count);

// Hands `count` decoded body bytes to the piece, the overflow to the hold buffer.
void DeliverBody(HttpPostContext& context, Piece& piece, const char* bytes, std::size_t count);

// Decodes the chunked body bytes of the receive buffer into `piece` until the piece is full,
// the hold buffer received bytes, more input is needed or the body ends; whatever is left
// undecoded stays at the start of the receive buffer, and the buffered flag says whether it
// must be looked at again before the next receive.
ChunkStep DecodeChunks(HttpPostContext& context, Piece& piece);

}  // namespace kvx::http::detail

#endif  // KVXCPS_HTTP_POST_BODY_H
