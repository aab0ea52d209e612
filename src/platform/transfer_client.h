// The HTTP transfer client: downloads of a URL in steps and uploads of a local file, behind the
// four operations the transfer code calls (InitParvaHttpClient, PHD_closeHttpClient,
// PHD_issueDownloadRequest, PHD_issueUploadRequest) and the 44-byte PHD_Request record.
//
// The wire: plain HTTP/1.1 over IPv4 to a dotted address or a host name (looked up within
// kResolveWait, platform/resolve.h), one connection per request with
// "Connection: close"; replies framed by Content-Length, chunked coding or the peer's close;
// redirects are not followed (a 3xx is a failure like any status outside 2xx). A download GET
// carries no transferMode.dlna.org header: the mode a server admits depends on the kind of
// media (minidlna answers 406 to "Interactive" on audio, while images are meant to be fetched
// as "Interactive"), the URL does not tell the kind, and servers send the resource without
// one. An upload is an HTTP POST of the file with its Content-Length and the MIME type as
// Content-Type (the importUri of rygel, the one server here that accepts uploads, answers 404
// to PUT).
//
// Waits: every connect, send and receive is bounded. The connect bound is the second
// configuration word in seconds (kDefaultConnectSeconds when 0); the longest single wait for
// the peer is the request's timing value in tenths of a second (kDefaultIdleTenths when 0), so
// the usual 1200 allows a silent peer two minutes. There is no bound on the whole transfer: a
// large file over a slow link may take as long as it takes while bytes keep moving.
//
// Threads: the client table is shared and locked; one client serves one thread at a time
// (each transfer worker creates its own). Closing a client while another thread is inside one
// of its operations is not allowed; aborting it is (PHD_abortHttpClient).
#ifndef KVXCPS_PLATFORM_TRANSFER_CLIENT_H
#define KVXCPS_PLATFORM_TRANSFER_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kvx::platform {

// The configuration handed to InitParvaHttpClient. The transfer code passes {0, 10}.
struct PHD_ClientConfig {
    uint32_t flags;           // no flag is defined; 0
    uint32_t connectSeconds;  // bound of a connect; 0 gives kDefaultConnectSeconds
};
static_assert(sizeof(PHD_ClientConfig) == 8);

inline constexpr uint32_t kPhdKindDownload = 1001;
inline constexpr uint32_t kPhdKindUpload = 1002;
inline constexpr uint32_t kPhdDownloadTiming = 1200;

// The request record: eleven 32-bit little-endian words, 44 bytes, at fixed offsets.
//
// Four fields name texts and one names the receive buffer. On this 64-bit platform a 32-bit
// word cannot hold an address, so these fields hold handles instead: the caller attaches each
// text or buffer to the client (PHD_attachText / PHD_attachBuffer) and stores the handle it gets.
// The client owns the table of attached addresses, not what they point to; the caller keeps
// each text and buffer alive and unchanged (apart from the buffer, which the client writes)
// while a request uses it. A handle is valid until it is detached or the client is closed.
// Handle 0 means "no pointer", as a null pointer would.
struct PHD_Request {
    uint32_t kind;          // 0: kPhdKindDownload or kPhdKindUpload
    uint32_t url;           // 4: text handle, the URL
    uint32_t filePath;      // 8: text handle, the file to upload
    uint32_t mimeType;      // 12: text handle, the upload's Content-Type
    uint32_t protocolInfo;  // 16: text handle, the upload's protocolInfo
    uint32_t reserved;      // 20: 0 from the caller; a download step marks it with its download
    uint32_t finished;      // 24: set to 1 by the client once the whole body has been delivered
    uint32_t timing;        // 28: longest single wait in tenths of a second; 0 for the default
    uint32_t buffer;        // 32: buffer handle, where a download step puts its bytes
    uint32_t capacity;      // 36: bytes a download step may put there
    uint32_t delivered;     // 40: bytes the last download step put there
};
static_assert(sizeof(PHD_Request) == 44);
static_assert(offsetof(PHD_Request, url) == 4 && offsetof(PHD_Request, filePath) == 8);
static_assert(offsetof(PHD_Request, mimeType) == 12 && offsetof(PHD_Request, protocolInfo) == 16);
static_assert(offsetof(PHD_Request, reserved) == 20 && offsetof(PHD_Request, finished) == 24);
static_assert(offsetof(PHD_Request, timing) == 28 && offsetof(PHD_Request, buffer) == 32);
static_assert(offsetof(PHD_Request, capacity) == 36 && offsetof(PHD_Request, delivered) == 40);

inline constexpr uint32_t kDefaultConnectSeconds = 10;
inline constexpr uint32_t kDefaultIdleTenths = 600;
// The socket is read in blocks of this size, whatever capacity a step hands out.
inline constexpr std::size_t kPhdReceiveBlockBytes = 256 * 1024;
// Addresses one client can hold at once; a transfer needs at most five.
inline constexpr std::size_t kMaxPhdAttachments = 64;
// A request URL longer than this is refused.
inline constexpr std::size_t kMaxPhdUrlBytes = 8 * 1024;

// Results: 1 for success, else one of these.
inline constexpr int32_t kPhdOk = 1;
inline constexpr int32_t kPhdBadArgument = -1;  // null pointer, wrong kind, missing field
inline constexpr int32_t kPhdNoClient = -2;     // the handle names no open client
inline constexpr int32_t kPhdBadUrl = -3;       // not http://host[:port]/..., or too long
inline constexpr int32_t kPhdConnectFailed = -4;
inline constexpr int32_t kPhdSendFailed = -5;
inline constexpr int32_t kPhdReceiveFailed = -6;  // reset, or no byte within the idle bound
inline constexpr int32_t kPhdBadReply = -7;       // malformed head or chunked framing
inline constexpr int32_t kPhdHttpStatus = -8;     // a status outside 2xx (redirects included)
inline constexpr int32_t kPhdTruncated = -9;      // the peer closed before the body's end
inline constexpr int32_t kPhdFileFailed = -10;    // the upload's file cannot be opened or read
inline constexpr int32_t kPhdAborted = -11;       // PHD_abortHttpClient ended it

// Creates a client and sets `*handle` (which the caller set to 0) to its non-zero handle.
// Returns kPhdOk, or kPhdBadArgument for a null argument.
int32_t InitParvaHttpClient(uint32_t* handle, const PHD_ClientConfig* config);
// Closes the client `*handle` names (its connection and attachments) and sets `*handle` to 0.
// kPhdOk, or kPhdNoClient.
int32_t PHD_closeHttpClient(uint32_t* handle);

// Attaches a NUL-terminated text or a writable buffer to the client for use in a request
// field. The handle (> 0), or 0 when the client is unknown, the address is null or the table is
// full. The client never frees what it points to.
uint32_t PHD_attachText(uint32_t client, const char* text);
uint32_t PHD_attachBuffer(uint32_t client, void* buffer);
// Forgets one attachment. Unknown handles are ignored.
void PHD_detach(uint32_t client, uint32_t attachment);

// One step of a download (kind kPhdKindDownload). A request whose reserved word is 0 starts a
// new download: the step connects, sends the GET, reads the reply head and marks the reserved
// word; the following steps with that mark go on with it (one download per client at a time;
// a mark of an earlier download is refused). Each step puts between 1 and `capacity` body bytes
// into the buffer, as many as it has up to `capacity` without waiting once it has some, stores
// their count in `delivered`, and sets `finished` to 1 with the step that ends the body (an
// empty body: the first step, with 0 bytes). A step after the end delivers 0 bytes.
// kPhdOk, or a negative code; a failure is sticky for that download and ends its connection.
// The bytes delivered before a failure are the body's bytes in order.
int32_t PHD_issueDownloadRequest(uint32_t client, PHD_Request* request);

// Ends the client's work from any thread: a wait of an operation under way ends at once (the
// operation fails), and every later download step or upload fails with kPhdAborted. The client
// stays open until its owner closes it. kPhdOk, or kPhdNoClient.
int32_t PHD_abortHttpClient(uint32_t client);

// What the peer or the system said when a transfer of the client failed: the status and reason
// phrase of a reply outside 2xx (kPhdHttpStatus), the errno value of a connect that failed
// (kPhdConnectFailed; ETIMEDOUT for one that did not come within the bound) or of a send that
// failed (kPhdSendFailed), or the idle bound of a send that the peer took nothing of for that
// long (kPhdSendFailed). Zero and empty for what the failure did not have.
struct PhdFailureDetail {
    int status = 0;
    std::string reason;
    int systemError = 0;
    int sendIdleMs = 0;
};
PhdFailureDetail PHD_failureDetail(uint32_t client);

// The body size the reply head of the client's current download announced (Content-Length),
// or 0 when unknown (chunked, until close, or before the first step).
uint64_t PHD_downloadTotalBytes(uint32_t client);

// The whole upload (kind kPhdKindUpload) of the file at `filePath` to `url`, streamed from the
// file (sendfile), never held in memory. kPhdOk when the server answered 2xx.
int32_t PHD_issueUploadRequest(uint32_t client, PHD_Request* request);

// Called during an upload with the bytes sent so far and the file's size, after every block
// and once at the end; the callee decides how often to pass it on. Runs on the uploading thread.
using PhdProgress = std::function<void(uint64_t done, uint64_t total)>;
// Sets (or with an empty function clears) the client's upload progress callback.
int32_t PHD_setUploadProgress(uint32_t client, PhdProgress progress);

// One client, opened with the configuration the transfer code uses and closed when its owner
// goes away.
class TransferClientHandle {
public:
    TransferClientHandle() = default;
    ~TransferClientHandle()
    {
        if (handle_ != 0) PHD_closeHttpClient(&handle_);
    }
    TransferClientHandle(const TransferClientHandle&) = delete;
    TransferClientHandle& operator=(const TransferClientHandle&) = delete;

    bool open()
    {
        const PHD_ClientConfig config{0, 10};
        return InitParvaHttpClient(&handle_, &config) > 0 && handle_ != 0;
    }
    uint32_t get() const { return handle_; }

private:
    uint32_t handle_ = 0;
};

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_TRANSFER_CLIENT_H
