#include "platform/transfer_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/http_message.h"
#include "platform/net_addresses.h"
#include "platform/resolve.h"
#include "platform/text.h"

namespace kvx::platform {
namespace {

constexpr char kUserAgent[] = "Parva http client DLNADOC/1.50";
// The reply head of a transfer; servers send a few hundred bytes.
constexpr std::size_t kMaxReplyHeadBytes = 64 * 1024;
// Chunk extensions and trailer lines carry nothing we use; bound what is skipped of each chunk's
// extension and of the trailer section.
constexpr std::size_t kMaxChunkExtensionBytes = 1024;
constexpr std::size_t kMaxTrailerBytes = 16 * 1024;
// Interim replies ("100 Continue") skipped before the final one.
constexpr int kMaxInterimReplies = 8;
// One sendfile call moves at most this much, so that progress is reported as it goes.
constexpr std::size_t kUploadBlockBytes = 1024 * 1024;

// ---- the client table ----

struct Attachment {
    void* address = nullptr;
    bool writable = false;
};

// A reader of a reply body that hands out the decoded bytes in place, without copying them into
// a buffer of its own: take() walks the framing of the raw bytes it is shown and points at the
// body bytes among them.
class BodyReader {
public:
    enum class Framing { Empty, Length, Chunked, UntilClose };

    void start(Framing framing, uint64_t length)
    {
        framing_ = framing;
        state_ = State::Data;
        remaining_ = length;
        if (framing == Framing::Empty || (framing == Framing::Length && length == 0)) state_ = State::Done;
    }

    // Consumes bytes of `data` and returns how many; `body` is set to the body bytes among them
    // (at most `max`, and then the call stops right after them).
    std::size_t take(std::string_view data, std::size_t max, std::string_view& body)
    {
        body = {};
        std::size_t used = 0;
        while (used < data.size() && state_ != State::Done && state_ != State::Failed) {
            if (state_ == State::Data) {
                std::size_t n = std::min(data.size() - used, max);
                if (framing_ != Framing::UntilClose && n > remaining_) n = static_cast<std::size_t>(remaining_);
                body = data.substr(used, n);
                used += n;
                if (framing_ != Framing::UntilClose) remaining_ -= n;
                if (framing_ != Framing::UntilClose && remaining_ == 0) {
                    state_ = framing_ == Framing::Length ? State::Done : State::DataCr;
                }
                return used;
            }
            framingByte(data[used++]);
        }
        return used;
    }

    void startChunked()
    {
        framing_ = Framing::Chunked;
        state_ = State::Size;
        remaining_ = 0;
    }

    // The peer closed: the end of an until-close body, a truncation of any other.
    void endOfInput()
    {
        if (framing_ == Framing::UntilClose && state_ != State::Failed) state_ = State::Done;
    }

    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }

private:
    // Data: body bytes (of the Content-Length, of the chunk, or up to the close). The other
    // states walk chunked framing: Size (hex digits) -> Extension (ignored) -> SizeLf -> Data ->
    // DataCr -> DataLf -> Size; a zero size goes to Trailer, whose empty line ends the body.
    enum class State {
        Data,
        Size,
        Extension,
        SizeLf,
        DataCr,
        DataLf,
        TrailerStart,
        TrailerLine,
        TrailerLf,
        Done,
        Failed
    };

    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        const char l = asciiLower(c);
        return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
    }

    bool skipped(std::size_t limit) { return ++skipped_ <= limit; }

    void endOfSizeLine()
    {
        state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
        skipped_ = 0;  // the trailer's bound starts afresh
    }

    void framingByte(char c)
    {
        switch (state_) {
            case State::Size: {
                const int digit = hexValue(c);
                if (digit >= 0) {
                    if (++digits_ > kMaxChunkSizeDigits) return fail();
                    remaining_ = remaining_ * 16 + static_cast<uint64_t>(digit);
                    return;
                }
                if (digits_ == 0) return fail();
                digits_ = 0;
                if (c == ';' || c == ' ' || c == '\t') {
                    state_ = State::Extension;
                    skipped_ = 0;
                } else if (c == '\r') {
                    state_ = State::SizeLf;
                } else if (c == '\n') {
                    endOfSizeLine();
                } else {
                    fail();
                }
                return;
            }
            case State::Extension:
                if (c == '\r') {
                    state_ = State::SizeLf;
                } else if (c == '\n') {
                    endOfSizeLine();
                } else if (!skipped(kMaxChunkExtensionBytes)) {
                    fail();
                }
                return;
            case State::SizeLf:
                return c == '\n' ? endOfSizeLine() : fail();
            case State::DataCr:
                if (c == '\r') {
                    state_ = State::DataLf;
                } else if (c == '\n') {
                    state_ = State::Size;
                } else {
                    fail();
                }
                return;
            case State::DataLf:
                if (c != '\n') return fail();
                state_ = State::Size;
                return;
            case State::TrailerStart:
                if (c == '\r') {
                    state_ = State::TrailerLf;
                } else if (c == '\n') {
                    state_ = State::Done;
                } else {
                    state_ = State::TrailerLine;
                    if (!skipped(kMaxTrailerBytes)) fail();
                }
                return;
            case State::TrailerLine:
                if (c == '\n') {
                    state_ = State::TrailerStart;
                } else if (!skipped(kMaxTrailerBytes)) {
                    fail();
                }
                return;
            case State::TrailerLf:
                return c == '\n' ? void(state_ = State::Done) : fail();
            case State::Data:
            case State::Done:
            case State::Failed:
                return;
        }
    }

    void fail() { state_ = State::Failed; }

    Framing framing_ = Framing::Empty;
    State state_ = State::Done;
    uint64_t remaining_ = 0;
    std::size_t digits_ = 0;
    std::size_t skipped_ = 0;
};

// Where one connection stands: the socket and the received bytes not yet used.
struct Connection {
    UniqueFd socket;
    std::vector<char> received = std::vector<char>(kPhdReceiveBlockBytes);
    std::size_t begin = 0;  // first unused byte
    std::size_t end = 0;    // one past the last received byte
    int idleMs = 0;

    std::string_view unused() const { return {received.data() + begin, end - begin}; }
};

struct Download {
    uint32_t mark = 0;  // in the reserved word of the request this state belongs to
    Connection connection;
    BodyReader body;
    uint64_t total = 0;
    bool started = false;
    int32_t failure = 0;  // sticky
};

struct Client {
    Client() : abortFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    PHD_ClientConfig config{};
    // Readable once PHD_abortHttpClient was called: every wait of the client's operations
    // watches it, so an abort ends the wait at once.
    UniqueFd abortFd;
    std::atomic<bool> aborted{false};
    std::mutex lock;  // guards attachments
    std::vector<Attachment> attachments = std::vector<Attachment>(kMaxPhdAttachments);
    std::unique_ptr<Download> download;
    uint32_t lastMark = 0;
    PhdProgress progress;
    PhdFailureDetail detail;  // of the last transfer that failed; used by its one thread

    int connectMs() const
    {
        const uint32_t seconds = config.connectSeconds != 0 ? config.connectSeconds : kDefaultConnectSeconds;
        return static_cast<int>(std::min<uint32_t>(seconds, 3600) * 1000);
    }

    std::optional<Attachment> find(uint32_t handle)
    {
        std::lock_guard guard(lock);
        if (handle == 0 || handle > attachments.size() || attachments[handle - 1].address == nullptr) {
            return std::nullopt;
        }
        return attachments[handle - 1];
    }
};

struct ClientTable {
    std::mutex lock;
    std::map<uint32_t, std::shared_ptr<Client>> clients;
    uint32_t next = 1;
};

ClientTable& table()
{
    // Never destroyed: detached transfer workers may still call in after the host's main returned.
    static ClientTable* instance = new ClientTable;
    return *instance;
}

std::shared_ptr<Client> findClient(uint32_t handle)
{
    ClientTable& t = table();
    std::lock_guard guard(t.lock);
    const auto it = t.clients.find(handle);
    return it == t.clients.end() ? nullptr : it->second;
}

uint32_t attach(uint32_t clientHandle, void* address, bool writable)
{
    const std::shared_ptr<Client> client = findClient(clientHandle);
    if (!client || address == nullptr) return 0;
    std::lock_guard guard(client->lock);
    for (std::size_t i = 0; i < client->attachments.size(); ++i) {
        if (client->attachments[i].address == nullptr) {
            client->attachments[i] = Attachment{address, writable};
            return static_cast<uint32_t>(i + 1);
        }
    }
    return 0;
}

// ---- sockets ----

// sendfile has no MSG_NOSIGNAL: a peer that closed early would raise SIGPIPE in the process.
// While one of these lives, SIGPIPE is blocked on this thread; one that became pending is taken
// before the mask is restored.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeBlock()
    {
        sigset_t pending;
        sigemptyset(&pending);
        if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec zero{0, 0};
            sigtimedwait(&pipe_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool wasPending_ = false;
};

// The abort descriptor of the client whose operation runs on this thread (-1: none).
thread_local int currentAbortFd = -1;

// While one lives, the waits of this thread also end when `client` is aborted.
class AbortScope {
public:
    explicit AbortScope(const Client& client) : previous_(currentAbortFd) { currentAbortFd = client.abortFd.get(); }
    ~AbortScope() { currentAbortFd = previous_; }
    AbortScope(const AbortScope&) = delete;
    AbortScope& operator=(const AbortScope&) = delete;

private:
    int previous_;
};

// False when the time passed or the client was aborted.
bool waitFor(int socket, short events, int timeoutMs)
{
    pollfd p[2] = {{socket, events, 0}, {currentAbortFd, POLLIN, 0}};
    const nfds_t count = currentAbortFd >= 0 ? 2 : 1;
    for (;;) {
        const int n = ::poll(p, count, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (count == 2 && p[1].revents != 0) return false;
        return n > 0;
    }
}

// The connection to `url`, or none with the errno value of the failure in `error` (ETIMEDOUT
// when no connection came within the bound).
UniqueFd connectWithin(const HttpUrl& url, int timeoutMs, int& error)
{
    error = 0;
    // A name costs at most kResolveWait before the connect's own bound; a dotted address nothing.
    const std::optional<uint32_t> address = resolveIPv4(url.address);
    if (!address) return {};
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) {
        error = errno;
        return {};
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(url.port);
    peer.sin_addr.s_addr = *address;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return socket;
    if (errno != EINPROGRESS) {
        error = errno;
        return {};
    }
    if (!waitFor(socket.get(), POLLOUT, timeoutMs)) {
        error = ETIMEDOUT;
        return {};
    }
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return {};
    return socket;
}

// Why a send failed goes into `detail`: the system's error, or the idle bound that ran out while
// the peer took nothing (an abort, which also ends the wait, is told by its own code).
bool sendAll(int socket, std::string_view data, int idleMs, PhdFailureDetail& detail)
{
    while (!data.empty()) {
        const ssize_t n = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(socket, POLLOUT, idleMs)) {
                detail.sendIdleMs = idleMs;
                return false;
            }
        } else {
            detail.systemError = n < 0 ? errno : 0;
            return false;
        }
    }
    return true;
}

constexpr ssize_t kNothingYet = -2;

// Reads one block into the connection's buffer (after moving the unused bytes to its front):
// the count, 0 when the peer closed, -1 on an error or when nothing came within the idle bound.
// With `wait` false it does not wait: kNothingYet when no byte is there.
ssize_t receiveBlock(Connection& c, bool wait = true)
{
    if (c.begin > 0) {
        std::memmove(c.received.data(), c.received.data() + c.begin, c.end - c.begin);
        c.end -= c.begin;
        c.begin = 0;
    }
    if (c.end == c.received.size()) return -1;
    for (;;) {
        const ssize_t n = ::recv(c.socket.get(), c.received.data() + c.end, c.received.size() - c.end, 0);
        if (n >= 0) {
            c.end += static_cast<std::size_t>(n);
            return n;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!wait) return kNothingYet;
        if (!waitFor(c.socket.get(), POLLIN, c.idleMs)) return -1;
    }
}

// ---- requests ----

// A header value (the upload's MIME type) that could split a header: control bytes, spaces.
bool safeForRequest(std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    return true;
}

std::optional<HttpUrl> requestUrl(Client& client, uint32_t handle)
{
    const std::optional<Attachment> text = client.find(handle);
    if (!text) return std::nullopt;
    const std::string_view url(static_cast<const char*>(text->address));
    if (url.size() > kMaxPhdUrlBytes) return std::nullopt;
    std::optional<HttpUrl> parts = splitHttpUrl(url);
    // A dotted address or a host name (looked up with a bound when connecting): either keeps
    // every byte that could break the Host line out of it; the path is encoded into the request
    // line.
    if (parts && !parseIPv4(parts->address) && !validHostName(parts->address)) return std::nullopt;
    return parts;
}

std::string requestHead(std::string_view method, const HttpUrl& url, std::string_view extraLines)
{
    std::string head;
    head.append(method).append(" ");
    appendRequestTarget(head, url.path);
    head.append(" HTTP/1.1\r\n");
    head.append("Host: ").append(url.address).append(":").append(std::to_string(url.port)).append("\r\n");
    head.append("User-Agent: ").append(kUserAgent).append("\r\n");
    head.append(extraLines);
    head.append("Connection: close\r\n\r\n");
    return head;
}

int idleMsOf(const PHD_Request& request)
{
    const uint32_t tenths = request.timing != 0 ? request.timing : kDefaultIdleTenths;
    return static_cast<int>(std::min<uint32_t>(tenths, 36000) * 100);
}

// Reads the final reply head (interim 1xx replies skipped); the connection's unused bytes are
// then the first bytes of the body. kPhdOk with `head` set, or a negative code.
int32_t readReplyHead(Connection& c, HttpHead& head)
{
    // The parser reads the head only; the body is framed here, as it streams. Parsing as if the
    // reply answered a HEAD makes the parser stop at the end of the head whatever it announces.
    HttpMessageParser parser(HttpMessageParser::Mode::Reply, HttpLimits{kMaxReplyHeadBytes, 100, 0});
    parser.setReplyToHead(true);
    int interim = 0;
    for (;;) {
        while (c.begin < c.end) {
            c.begin += parser.feed(c.unused());
            if (parser.failed()) return kPhdBadReply;
            if (!parser.headComplete()) continue;
            if (parser.head().status >= 200) {
                head = parser.head();
                return kPhdOk;
            }
            if (++interim > kMaxInterimReplies) return kPhdBadReply;
            parser.reset();
            parser.setReplyToHead(true);
        }
        const ssize_t n = receiveBlock(c);
        if (n < 0) return kPhdReceiveFailed;
        if (n == 0) return parser.idle() ? kPhdReceiveFailed : kPhdTruncated;
    }
}

// How the body of `head` is framed. False for a malformed Content-Length.
bool startBody(const HttpHead& head, BodyReader& body, uint64_t& total)
{
    total = 0;
    if (head.status == 204 || head.status == 304) {
        body.start(BodyReader::Framing::Empty, 0);
        return true;
    }
    if (const auto coding = head.header("Transfer-Encoding")) {
        const std::size_t comma = coding->rfind(',');
        const std::string_view last = comma == std::string_view::npos ? *coding : coding->substr(comma + 1);
        if (iequals(trim(last), "chunked")) {
            body.startChunked();
            return true;
        }
    }
    if (const auto length = head.header("Content-Length")) {
        const std::optional<uint64_t> value = parseDecimal<uint64_t>(trim(*length));
        if (!value) return false;
        total = *value;
        body.start(BodyReader::Framing::Length, *value);
        return true;
    }
    body.start(BodyReader::Framing::UntilClose, 0);
    return true;
}

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

int32_t startDownload(Client& client, const PHD_Request& request, Download& d)
{
    client.detail = {};
    const std::optional<HttpUrl> url = requestUrl(client, request.url);
    if (!url) return kPhdBadUrl;
    d.connection.idleMs = idleMsOf(request);
    d.connection.socket = connectWithin(*url, client.connectMs(), client.detail.systemError);
    if (!d.connection.socket) return kPhdConnectFailed;
    if (!sendAll(d.connection.socket.get(), requestHead("GET", *url, "Accept: */*\r\n"), d.connection.idleMs,
                 client.detail)) {
        return kPhdSendFailed;
    }
    HttpHead head;
    if (const int32_t result = readReplyHead(d.connection, head); result != kPhdOk) return result;
    if (!isSuccess(head.status)) {
        client.detail.status = head.status;
        client.detail.reason = head.reason;
        return kPhdHttpStatus;
    }
    if (!startBody(head, d.body, d.total)) return kPhdBadReply;
    return kPhdOk;
}

// One step: at most `capacity` body bytes into `out`, as many as there are without waiting
// once some are there. kPhdOk or a negative code; `delivered` counts the bytes put into `out`
// in both cases.
int32_t downloadStep(Download& d, char* out, std::size_t capacity, PHD_Request& request)
{
    Connection& c = d.connection;
    std::size_t filled = 0;
    int32_t result = kPhdOk;
    while (filled < capacity && !d.body.done()) {
        if (c.begin < c.end) {
            std::string_view bytes;
            c.begin += d.body.take(c.unused(), capacity - filled, bytes);
            if (!bytes.empty()) std::memcpy(out + filled, bytes.data(), bytes.size());
            filled += bytes.size();
            if (d.body.failed()) {
                result = kPhdBadReply;
                break;
            }
            continue;
        }
        const ssize_t n = receiveBlock(c, filled == 0);
        if (n == kNothingYet) break;
        if (n < 0) {
            result = kPhdReceiveFailed;
            break;
        }
        if (n == 0) {
            d.body.endOfInput();
            if (!d.body.done()) result = kPhdTruncated;
            break;
        }
    }
    request.delivered = static_cast<uint32_t>(filled);
    if (result == kPhdOk && d.body.done()) {
        request.finished = 1;
        c.socket.reset();
    }
    return result;
}

// Sends the file's bytes: sendfile, or read and send where sendfile does not serve.
int32_t sendFile(Client& client, int socket, int file, uint64_t size, int idleMs)
{
    SigpipeBlock noSigpipe;
    off_t offset = 0;
    bool useSendfile = true;
    std::vector<char> block;
    while (static_cast<uint64_t>(offset) < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(size - offset, kUploadBlockBytes));
        if (useSendfile) {
            const ssize_t n = ::sendfile(socket, file, &offset, want);
            if (n > 0) {
                if (client.progress) client.progress(static_cast<uint64_t>(offset), size);
                continue;
            }
            if (n == 0) return kPhdFileFailed;  // the file became shorter
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitFor(socket, POLLOUT, idleMs)) {
                    client.detail.sendIdleMs = idleMs;
                    return kPhdSendFailed;
                }
                continue;
            }
            if (errno != EINVAL && errno != ENOSYS) {
                client.detail.systemError = errno;
                return kPhdSendFailed;
            }
            useSendfile = false;
            block.resize(kUploadBlockBytes);
        }
        const ssize_t n = ::pread(file, block.data(), want, offset);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return kPhdFileFailed;
        }
        if (!sendAll(socket, {block.data(), static_cast<std::size_t>(n)}, idleMs, client.detail)) return kPhdSendFailed;
        offset += n;
        if (client.progress) client.progress(static_cast<uint64_t>(offset), size);
    }
    return kPhdOk;
}

int32_t upload(Client& client, const PHD_Request& request)
{
    client.detail = {};
    const std::optional<HttpUrl> url = requestUrl(client, request.url);
    if (!url) return kPhdBadUrl;
    const std::optional<Attachment> path = client.find(request.filePath);
    if (!path) return kPhdBadArgument;
    std::string extra;
    if (const std::optional<Attachment> mime = client.find(request.mimeType)) {
        const std::string_view type(static_cast<const char*>(mime->address));
        if (!type.empty()) {
            if (!safeForRequest(type)) return kPhdBadArgument;
            extra.append("Content-Type: ").append(type).append("\r\n");
        }
    }
    UniqueFd file(::open(static_cast<const char*>(path->address), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return kPhdFileFailed;
    const auto size = static_cast<uint64_t>(info.st_size);
    extra.append("Content-Length: ").append(std::to_string(size)).append("\r\n");

    Connection c;
    c.idleMs = idleMsOf(request);
    c.socket = connectWithin(*url, client.connectMs(), client.detail.systemError);
    if (!c.socket) return kPhdConnectFailed;
    int32_t sent =
        sendAll(c.socket.get(), requestHead("POST", *url, extra), c.idleMs, client.detail) ? kPhdOk : kPhdSendFailed;
    if (sent == kPhdOk) sent = sendFile(client, c.socket.get(), file.get(), size, c.idleMs);
    if (sent == kPhdFileFailed) return sent;
    // A server that refuses the file may answer and close before taking all of it; its answer
    // says more than the broken send.
    HttpHead head;
    const int32_t replied = readReplyHead(c, head);
    if (replied != kPhdOk) return sent != kPhdOk ? sent : replied;
    if (!isSuccess(head.status)) {
        client.detail.status = head.status;
        client.detail.reason = head.reason;
        return kPhdHttpStatus;
    }
    if (sent != kPhdOk) return sent;
    if (client.progress && size == 0) client.progress(0, 0);
    return kPhdOk;
}

}  // namespace

int32_t InitParvaHttpClient(uint32_t* handle, const PHD_ClientConfig* config)
{
    if (handle == nullptr || config == nullptr) return kPhdBadArgument;
    auto client = std::make_shared<Client>();
    client->config = *config;
    ClientTable& t = table();
    std::lock_guard guard(t.lock);
    while (t.next == 0 || t.clients.count(t.next) != 0) ++t.next;
    *handle = t.next++;
    t.clients.emplace(*handle, std::move(client));
    return kPhdOk;
}

int32_t PHD_closeHttpClient(uint32_t* handle)
{
    if (handle == nullptr) return kPhdBadArgument;
    std::shared_ptr<Client> client;
    {
        ClientTable& t = table();
        std::lock_guard guard(t.lock);
        const auto it = t.clients.find(*handle);
        if (it == t.clients.end()) return kPhdNoClient;
        client = std::move(it->second);
        t.clients.erase(it);
    }
    *handle = 0;
    return kPhdOk;
}

uint32_t PHD_attachText(uint32_t client, const char* text)
{
    return attach(client, const_cast<char*>(text), false);
}

uint32_t PHD_attachBuffer(uint32_t client, void* buffer)
{
    return attach(client, buffer, true);
}

void PHD_detach(uint32_t clientHandle, uint32_t attachment)
{
    const std::shared_ptr<Client> client = findClient(clientHandle);
    if (!client) return;
    std::lock_guard guard(client->lock);
    if (attachment != 0 && attachment <= client->attachments.size()) client->attachments[attachment - 1] = {};
}

int32_t PHD_abortHttpClient(uint32_t clientHandle)
{
    const std::shared_ptr<Client> client = findClient(clientHandle);
    if (!client) return kPhdNoClient;
    client->aborted = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(client->abortFd.get(), &one, sizeof one);
    return kPhdOk;
}

int32_t PHD_issueDownloadRequest(uint32_t clientHandle, PHD_Request* request)
{
    if (request == nullptr || request->kind != kPhdKindDownload || request->capacity == 0) return kPhdBadArgument;
    const std::shared_ptr<Client> client = findClient(clientHandle);
    if (!client) return kPhdNoClient;
    if (client->aborted) return kPhdAborted;
    const AbortScope abortable(*client);
    const std::optional<Attachment> buffer = client->find(request->buffer);
    if (!buffer || !buffer->writable) return kPhdBadArgument;
    if (request->reserved == 0) {
        client->download = std::make_unique<Download>();
        if (++client->lastMark == 0) ++client->lastMark;
        client->download->mark = client->lastMark;
        request->reserved = client->lastMark;
    } else if (!client->download || client->download->mark != request->reserved) {
        return kPhdBadArgument;
    }
    Download& d = *client->download;
    request->delivered = 0;
    if (d.failure != 0) return d.failure;
    if (request->finished == 1 && d.started) return kPhdOk;
    int32_t result = kPhdOk;
    if (!d.started) {
        d.started = true;
        result = startDownload(*client, *request, d);
    }
    if (result == kPhdOk) result = downloadStep(d, static_cast<char*>(buffer->address), request->capacity, *request);
    if (result != kPhdOk && client->aborted) result = kPhdAborted;
    if (result != kPhdOk) {
        d.failure = result;
        d.connection.socket.reset();
        // The bytes that came before the failure are delivered first; the next step fails.
        if (request->delivered > 0) return kPhdOk;
    }
    return result;
}

PhdFailureDetail PHD_failureDetail(uint32_t clientHandle)
{
    const std::shared_ptr<Client> client = findClient(clientHandle);
    return client ? client->detail : PhdFailureDetail{};
}

uint64_t PHD_downloadTotalBytes(uint32_t clientHandle)
{
    const std::shared_ptr<Client> client = findClient(clientHandle);
    return client && client->download ? client->download->total : 0;
}

int32_t PHD_issueUploadRequest(uint32_t clientHandle, PHD_Request* request)
{
    if (request == nullptr || request->kind != kPhdKindUpload) return kPhdBadArgument;
    const std::shared_ptr<Client> client = findClient(clientHandle);
    if (!client) return kPhdNoClient;
    if (client->aborted) return kPhdAborted;
    const AbortScope abortable(*client);
    int32_t result = upload(*client, *request);
    if (result != kPhdOk && client->aborted) result = kPhdAborted;
    if (result == kPhdOk) request->finished = 1;
    return result;
}

int32_t PHD_setUploadProgress(uint32_t clientHandle, PhdProgress progress)
{
    const std::shared_ptr<Client> client = findClient(clientHandle);
    if (!client) return kPhdNoClient;
    client->progress = std::move(progress);
    return kPhdOk;
}

}  // namespace kvx::platform
