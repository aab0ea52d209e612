// The server side of the stream targets: a TCP server on 127.0.0.1, started once per process
// and kept across inputs, that answers one connection per input with the input's reply bytes.
//
// A reply comes in pieces, and each piece goes out only once the client has received and read
// everything before it, so that every piece reaches the client in a receive of its own (or in
// several, when the client's buffer is smaller), the same way for every run of an input. The
// server reads the whole request before it answers and everything still readable before it
// closes, so that the close is a clean end of stream and never a reset. After the last piece
// it shuts its side down and closes.
//
// Threads: one server thread for the life of the process; ServedReply is used by one fuzzing
// thread at a time. Every wait of the server is bounded and ends early when the reply is
// finished, so an input whose client gave up never holds the next one.
#ifndef KVXCPS_FUZZ_SUPPORT_STREAM_SERVER_H
#define KVXCPS_FUZZ_SUPPORT_STREAM_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace kvx::fuzz {

class StreamReplyServer {
public:
    // The process's server, started on first use; aborts the process when it cannot listen.
    static StreamReplyServer& Instance();

    ~StreamReplyServer();
    StreamReplyServer(const StreamReplyServer&) = delete;
    StreamReplyServer& operator=(const StreamReplyServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const;

private:
    friend class ServedReply;
    StreamReplyServer();

    void arm(const std::vector<std::string_view>& pieces);
    void finish();

    void run();
    void serveOne(const std::vector<std::string>& pieces);
    int acceptOne();
    void closeBacklog();
    bool readRequest(int conn);
    bool sendPiece(int conn, std::string_view piece);
    void waitTaken(int conn, int clientFd, uint64_t sentTotal);
    bool waitReady(int fd, short events, int limitMs);
    int findClientFd(int conn) const;

    platform::UniqueFd listener_;
    platform::UniqueFd wake_;  // eventfd: written when a reply is finished or the server stops
    uint16_t port_ = 0;

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> pieces_;
    bool armed_ = false;
    bool busy_ = false;
    bool stopping_ = false;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

// One input's reply: from construction, the next connection to the server is answered with
// `pieces` in order. finish() (and the destructor) stops what is left of the answer, drops
// connections nobody read, and returns once the server is idle again.
class ServedReply {
public:
    ServedReply(StreamReplyServer& server, const std::vector<std::string_view>& pieces);
    ~ServedReply();
    ServedReply(const ServedReply&) = delete;
    ServedReply& operator=(const ServedReply&) = delete;

    void finish();

private:
    StreamReplyServer& server_;
    bool finished_ = false;
};

}  // namespace kvx::fuzz

#endif  // KVXCPS_FUZZ_SUPPORT_STREAM_SERVER_H
