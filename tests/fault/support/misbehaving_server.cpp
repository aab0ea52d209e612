/*
 * Serves each connection one scripted reply, whole or broken in a chosen way. The chooser given to
 * the peer takes a fault from the queue, or the default one, and serve() reads the request, has
 * replyFor() build the framing and then sends as much of it as the fault allows. Connections run
 * on threads of their own, so the queue, the bodies, the default fault and the byte count are
 * shared under lock_, which is not held while sending.
 */
#include "fault/support/misbehaving_server.h"

#include <algorithm>
#include <cstdio>

namespace kvx::test {
namespace {

// The fault suite's requests are small; a request that takes longer than this is a fault of
// the client under test.
constexpr auto kRequestReadLimit = std::chrono::milliseconds(3000);
constexpr int kBacklog = 64;
// A stalled connection is let go after this long even if the client never closes: longer than
// the longest documented wait of a client (60 s for an action).
constexpr auto kMaxHold = std::chrono::milliseconds(150'000);
constexpr std::size_t kStreamBlockBytes = 64 * 1024;
// An endless chunk-size line ends here all the same, so the server cannot run for ever.
constexpr uint64_t kMaxEndlessBytes = 200ull * 1024 * 1024;

// Streams `total` bytes made by `fill` (offset, block) in blocks; the count of whole blocks sent.
template <class Fill>
uint64_t stream(PeerConnection& connection, uint64_t total, Fill fill)
{
    std::string block(kStreamBlockBytes, '\0');
    uint64_t offset = 0;
    while (offset < total) {
        // The last block may be short: a total of 100000 goes out as 65536 and then 34464 bytes.
        // The block is resized before fill sees it, so fill must keep its size.
        const std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(kStreamBlockBytes, total - offset));
        block.resize(size);
        fill(offset, block);
        if (!connection.send(block)) break;
        offset += size;
    }
    // This is a number of bytes. A block whose send failed adds nothing, so a failure on the third
    // block returns 131072.
    return offset;
}

std::string hex(std::size_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%zx", value);
    return text;
}

}  // namespace

const std::vector<Fault>& AllFaults()
{
    // Good and StallAfterBody are left out, so tests that run over this table never meet them. The
    // static keeps the returned reference valid.
    static const std::vector<Fault> faults = {Fault::Silent,     Fault::HalfHead,    Fault::CloseMidBody,
                                              Fault::LongerBody, Fault::ShorterBody, Fault::EndlessChunkLine,
                                              Fault::Reset,      Fault::Huge};
    return faults;
}

const char* FaultName(Fault fault)
{
    switch (fault) {
        case Fault::Good:
            return "good";
        case Fault::Silent:
            return "accepts and never answers";
        case Fault::HalfHead:
            return "half a head, then stalls";
        case Fault::CloseMidBody:
            return "closes mid-body";
        case Fault::LongerBody:
            return "body longer than its Content-Length";
        case Fault::ShorterBody:
            return "body shorter than its Content-Length, then close";
        case Fault::EndlessChunkLine:
            return "a chunk-size line that never ends";
        case Fault::Reset:
            return "resets the connection";
        case Fault::Huge:
            return "100 MB body";
        case Fault::StallAfterBody:
            return "the body whole, then a stall before the last chunk";
    }
    return "?";
}

// Test names are built from these, and gtest takes only letters, digits and underscores there, so
// FaultName's phrases would not do.
const char* FaultId(Fault fault)
{
    switch (fault) {
        case Fault::Good:
            return "Good";
        case Fault::Silent:
            return "Silent";
        case Fault::HalfHead:
            return "HalfHead";
        case Fault::CloseMidBody:
            return "CloseMidBody";
        case Fault::LongerBody:
            return "LongerBody";
        case Fault::ShorterBody:
            return "ShorterBody";
        case Fault::EndlessChunkLine:
            return "EndlessChunkLine";
        case Fault::Reset:
            return "Reset";
        case Fault::Huge:
            return "Huge";
        case Fault::StallAfterBody:
            return "StallAfterBody";
    }
    return "Unknown";
}

bool EndsByItself(Fault fault)
{
    // LongerBody counts as ending by itself although serve() holds its connection open: the client
    // has a complete reply once Content-Length bytes are in.
    return fault != Fault::Silent && fault != Fault::HalfHead && fault != Fault::StallAfterBody;
}

std::vector<Fault> SelfEndingFaults()
{
    std::vector<Fault> faults;
    for (Fault fault : AllFaults())
        if (EndsByItself(fault)) faults.push_back(fault);
    return faults;
}

char HugeBodyByte(uint64_t offset)
{
    // The byte depends on the offset alone, so any range can be checked without regard to blocks:
    // offset 25 gives 'z' and 26 gives 'a' again.
    return static_cast<char>('a' + offset % 26);
}

MisbehavingServer::MisbehavingServer(std::string body, std::string headers)
    : body_(std::move(body)),
      headers_(std::move(headers)),
      peer_(ScriptedPeer::Chooser([this] {
                // The fault is taken when the chooser runs, not when the handler does, so the
                // timing of the handler threads can't reorder the queue.
                return [this, fault = nextFault()](PeerConnection& connection) { serve(connection, fault); };
            }),
            PeerOptions{
                .threads = PeerOptions::Threads::PerConnection, .backlog = kBacklog, .readLimit = kRequestReadLimit})
{}

MisbehavingServer::~MisbehavingServer()
{
    // The handlers use lock_, bodies_ and the counters through this, so the peer is stopped while
    // those members still exist.
    peer_.stop();
}

std::string MisbehavingServer::url(const std::string& path) const
{
    return peer_.url(path);
}

void MisbehavingServer::setFault(Fault fault)
{
    // A connection whose fault is already chosen keeps it, and queued faults are still used up
    // first.
    std::lock_guard lock(lock_);
    fault_ = fault;
}

void MisbehavingServer::queue(std::vector<Fault> faults)
{
    std::lock_guard lock(lock_);
    // Faults are appended, so repeated calls add up. After queue({Good}) and setFault(Reset), one
    // connection gets the good reply and the later ones are reset.
    queue_.insert(queue_.end(), faults.begin(), faults.end());
}

void MisbehavingServer::setBody(const std::string& path, std::string body)
{
    std::lock_guard lock(lock_);
    bodies_[path] = std::move(body);
}

std::size_t MisbehavingServer::accepted() const
{
    return peer_.accepted();
}

bool MisbehavingServer::waitIdle(std::chrono::milliseconds limit) const
{
    return peer_.waitIdle(limit);
}

uint64_t MisbehavingServer::hugeBytesSent() const
{
    // The sum covers all Huge replies and grows only when a stream has ended, so call waitIdle()
    // before reading it.
    std::lock_guard lock(lock_);
    return hugeBytesSent_;
}

std::vector<std::string> MisbehavingServer::requests() const
{
    return peer_.requests();
}

Fault MisbehavingServer::nextFault()
{
    std::lock_guard lock(lock_);
    if (queue_.empty()) return fault_;
    const Fault fault = queue_.front();
    queue_.pop_front();
    return fault;
}

MisbehavingServer::Reply MisbehavingServer::replyFor(Fault fault, const std::string& request) const
{
    // The reply gets its own copy of the body, so setBody() can replace the stored one while this
    // reply is being sent.
    std::lock_guard lock(lock_);
    const auto found = bodies_.find(RequestPath(request));
    Reply reply{"", found == bodies_.end() ? body_ : found->second};
    const std::string status = "HTTP/1.1 200 OK\r\n" + headers_;
    // Only the framing is chosen here. ShorterBody and LongerBody declare the body's true size,
    // and serve() creates the mismatch by sending less or more.
    switch (fault) {
        case Fault::CloseMidBody:
        case Fault::EndlessChunkLine:
        case Fault::StallAfterBody:
            reply.head = status + "Transfer-Encoding: chunked\r\n\r\n";
            break;
        case Fault::Huge:
            reply.head = status + "Content-Length: " + std::to_string(kHugeBodyBytes) + "\r\n\r\n";
            break;
        default:
            reply.head = status + "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
            break;
    }
    return reply;
}

void MisbehavingServer::serve(PeerConnection& connection, Fault fault)
{
    connection.noDelay();
    // Silent must leave the request unread. The others read it first, also because closing a TCP
    // socket with unread input can reset the connection and lose the reply.
    const std::string request = fault == Fault::Silent ? "" : connection.readRequest();
    const Reply reply = replyFor(fault, request);
    const std::string& body = reply.body;
    // A body of 41 bytes gives 20. The cut replies need a non-empty body: with an empty one,
    // ShorterBody would be a complete reply.
    const std::size_t half = body.size() / 2;
    switch (fault) {
        case Fault::Good:
            connection.send(reply.head + body);
            break;
        case Fault::Silent:
            connection.hold(true, kMaxHold);
            break;
        case Fault::HalfHead:
            // The empty line stands at the very end of the head, so half of it never completes the
            // head.
            if (connection.send(reply.head.substr(0, reply.head.size() / 2))) connection.hold(true, kMaxHold);
            break;
        case Fault::CloseMidBody:
            // The chunk size promises the whole body but half follows: for 41 bytes, "29" and then
            // 20 bytes.
            connection.send(reply.head + hex(body.size()) + "\r\n" + body.substr(0, half));
            break;
        case Fault::StallAfterBody:
            // The chunk is closed by its CR LF, so all the data is there and only the final
            // zero-size chunk is lacking.
            if (connection.send(reply.head + hex(body.size()) + "\r\n" + body + "\r\n"))
                connection.hold(true, kMaxHold);
            break;
        case Fault::LongerBody:
            // The added 4096 keeps the junk from being empty when the body is; a 41-byte body is
            // followed by 4137 bytes of it.
            if (connection.send(reply.head + body + std::string(body.size() + 4096, 'J')))
                connection.hold(true, kMaxHold);
            break;
        case Fault::ShorterBody:
            connection.send(reply.head + body.substr(0, half));
            break;
        case Fault::EndlessChunkLine:
            // Zeros are valid hex digits that keep the size at 0, so a client can't stop on a
            // number too large, only on the length of the line.
            if (connection.send(reply.head))
                stream(connection, kMaxEndlessBytes,
                       [](uint64_t, std::string& block) { block.assign(block.size(), '0'); });
            break;
        case Fault::Reset:
            connection.send(reply.head + body.substr(0, half));
            // This must be set before the connection closes, which happens after serve() returns;
            // the close then resets it.
            connection.resetOnClose();
            break;
        case Fault::Huge:
            if (connection.send(reply.head)) {
                const uint64_t sent = stream(connection, kHugeBodyBytes, [](uint64_t offset, std::string& block) {
                    for (std::size_t i = 0; i < block.size(); ++i) block[i] = HugeBodyByte(offset + i);
                });
                // The lock is taken only after streaming, so a slow download doesn't hold up other
                // connections or the accessors.
                std::lock_guard lock(lock_);
                hugeBytesSent_ += sent;
            }
            break;
    }
}

}  // namespace kvx::test
