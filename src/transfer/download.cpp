// DownloadFile: copies the resource at a media server's URL into a local file on a worker
// thread of its own, through a small window of the transfer client, so that memory does not
// grow with the resource. The worker reports progress and its outcome to the host that
// started it. The file is opened (created, or cut to zero length) only once the reply's head
// said 2xx, and then keeps whatever arrived before a failure.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/log.h"
#include "platform/transfer_client.h"
#include "transfer/transfer.h"
#include "transfer/transfer_failure.h"
#include "transfer/upload_transfer.h"

namespace kvx::xfer {
namespace {

// The worker's buffer, of which it announces the window to the client.
constexpr std::size_t kDownloadBufferBytes = 333;
constexpr uint32_t kDownloadWindow = 330;
// The output stream's buffer. Each step's bytes go to the stream at once; the stream passes them
// to the file in blocks of this size. Small writes are what a download spends most of its time
// on (the file system pays per write call and per page it adds), and stdio's own buffer is one
// page. The buffer is fixed: memory still does not grow with the resource.
constexpr std::size_t kFileBlockBytes = 256 * 1024;
// While steps come back full, the progress throttle (which reads the clock, as costly as a step)
// is consulted once per this many bytes; at loopback speed that is every few tens of microseconds.
constexpr uint64_t kProgressCheckBytes = 64 * 1024;
// A path longer than PATH_MAX, a URL longer than servers commonly accept, are refused.
constexpr std::size_t kMaxDownloadPathBytes = 4096;
constexpr std::size_t kMaxDownloadUrlBytes = 8 * 1024;
// Steps in a row that deliver nothing before the download counts as stuck. The client's steps
// deliver bytes or end; this only bounds the loop against a client that would not.
constexpr int kMaxEmptySteps = 1000;

constexpr int32_t kDownloadOk = 0;
constexpr int32_t kDownloadFailed = -1;

constexpr char kMsgInitFailed[] = "  *DMCManager->DownloadFileFromDMS->InitParvaHttpClient Error !!\n";
constexpr char kMsgStepFailed[] = "  *DMCManager->DownloadFileFromDMS->PHD_issueDownloadRequest Error !!\n";
constexpr char kMsgDone[] = "  DMCManager->DownloadFileFromDMS OK.\n";
constexpr char kMsgOutOfMemory[] = " *DownloadFile Error_OUTOFMEMORY !!\n";

struct DownloadJob {
    TransferHost* host = nullptr;  // held by the worker
    std::string sourceURL;
    std::string filePath;
};

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The target file, opened "wb", with a stream buffer of kFileBlockBytes that outlives the stream.
// It is opened only once the server has answered with the resource, so that a download that
// fails before (no server, a 404, a URL that is none) leaves an existing file as it was and
// creates none.
class TargetFile {
public:
    // False when the file cannot be opened. The stream keeps stdio's own buffer if the larger one
    // cannot be set: slower, not wrong.
    bool open(const std::string& path)
    {
        file_.reset(std::fopen(path.c_str(), "wb"));
        if (!file_) return false;
        block_.reset(new (std::nothrow) char[kFileBlockBytes]);
        if (block_ && std::setvbuf(file_.get(), block_.get(), _IOFBF, kFileBlockBytes) != 0) block_.reset();
        return true;
    }
    bool isOpen() const { return file_ != nullptr; }
    std::FILE* get() const { return file_.get(); }
    // Writes out what is buffered and closes the file; false when some of it could not be written.
    bool close() { return std::fclose(file_.release()) == 0; }

private:
    std::unique_ptr<char[]> block_;  // declared first: destroyed after the stream that uses it
    FilePtr file_;
};

// One transfer client, closed when the download ends.
class ClientHandle {
public:
    // `host`, when given, may abort the client while it is open.
    explicit ClientHandle(TransferHost* host = nullptr) : host_(host) {}
    ~ClientHandle()
    {
        if (host_ && client_.get() != 0) host_->Detach(client_.get());
    }
    ClientHandle(const ClientHandle&) = delete;
    ClientHandle& operator=(const ClientHandle&) = delete;

    bool open()
    {
        if (!client_.open()) return false;
        if (host_) host_->Attach(client_.get());
        return true;
    }
    uint32_t get() const { return client_.get(); }

private:
    TransferHost* host_;
    platform::TransferClientHandle client_;  // closed after the host let go of it
};

// Which steps pass their count to the progress throttle: the first, the last, a short one (the
// client had no more without waiting, so the transfer is not racing), and otherwise one after
// every kProgressCheckBytes.
class ProgressSampler {
public:
    bool due(uint64_t done, uint32_t delivered, bool last)
    {
        if (checked_ && !last && delivered == kDownloadWindow && done - lastDone_ < kProgressCheckBytes) return false;
        checked_ = true;
        lastDone_ = done;
        return true;
    }

private:
    bool checked_ = false;
    uint64_t lastDone_ = 0;
};

// The steps of one download into `file`, which is opened after the first step: that step has
// read the reply head, and succeeds only when its status is 2xx. `done` counts the bytes
// written. kDownloadOk or kDownloadFailed (with its message printed).
int32_t copyResource(const DownloadJob& job, TargetFile& file, uint64_t& done, ProgressThrottle& progress)
{
    ClientHandle client(job.host);
    if (!client.open()) {
        log::Write(log::Level::debug, kMsgInitFailed);
        NoteTransferFailure("the transfer client could not be started");
        return kDownloadFailed;
    }
    std::vector<char> buffer(kDownloadBufferBytes, 0);
    platform::PHD_Request request{};
    request.kind = platform::kPhdKindDownload;
    request.url = platform::PHD_attachText(client.get(), job.sourceURL.c_str());
    request.finished = 0;
    request.timing = platform::kPhdDownloadTiming;
    request.buffer = platform::PHD_attachBuffer(client.get(), buffer.data());
    request.capacity = kDownloadWindow;
    request.delivered = 0;
    if (request.url == 0 || request.buffer == 0) {
        NoteTransferFailure("the transfer client could not take the request");
        return kDownloadFailed;
    }

    int emptySteps = 0;
    ProgressSampler sampler;
    // The size the reply head announced; known from the first step on, and fixed.
    std::optional<uint64_t> total;
    while (request.finished != 1) {
        if (const int32_t step = platform::PHD_issueDownloadRequest(client.get(), &request); step <= 0) {
            log::Write(log::Level::debug, kMsgStepFailed);
            NoteClientFailure(step, client.get());
            return kDownloadFailed;
        }
        if (!total) total = platform::PHD_downloadTotalBytes(client.get());
        if (!file.isOpen() && !file.open(job.filePath)) {
            NoteSystemFailure("open " + job.filePath, errno);
            return kDownloadFailed;
        }
        if (request.delivered == 0) {
            if (++emptySteps > kMaxEmptySteps) {
                NoteTransferFailure("the transfer client delivered nothing for too long");
                return kDownloadFailed;
            }
            continue;
        }
        emptySteps = 0;
        // A short write (a full disk) fails the download: the file would not be the resource.
        if (std::fwrite(buffer.data(), 1, request.delivered, file.get()) != request.delivered) {
            NoteSystemFailure("write " + job.filePath, errno);
            return kDownloadFailed;
        }
        done += request.delivered;
        if (sampler.due(done, request.delivered, request.finished == 1)) progress.update(done, *total);
        request.delivered = 0;
    }
    return kDownloadOk;
}

// The worker: runs the download, reports its end, then lets the host go.
int32_t DownloadFileFromDMS(std::unique_ptr<DownloadJob> job)
{
    TransferHost& host = *job->host;
    uint64_t done = 0;
    uint64_t total = 0;
    ProgressThrottle progress([&](uint64_t bytes, uint64_t size) {
        total = size;
        host.ReportProgress(TransferKind::Download, "", job->filePath, job->sourceURL, bytes, size);
    });
    int32_t result = kDownloadFailed;
    try {
        if (!job->sourceURL.empty() && !job->filePath.empty()) {
            TargetFile file;
            result = copyResource(*job, file, done, progress);
            // Buffered bytes that cannot be written make a failure, not a short file.
            if (file.isOpen() && !file.close()) {
                if (result == kDownloadOk) NoteSystemFailure("write " + job->filePath, errno);
                result = kDownloadFailed;
            }
        }
    } catch (const std::exception&) {
        result = kDownloadFailed;
    }
    if (result == kDownloadOk) {
        log::Write(log::Level::debug, kMsgDone);
        log::Printf(log::Level::info, "download of %s into %s done (%llu bytes)", job->sourceURL.c_str(),
                    job->filePath.c_str(), static_cast<unsigned long long>(done));
    } else {
        // The client hears of it only through a transfer sink, if it advised one.
        log::Printf(log::Level::error, "download of %s into %s failed after %llu bytes", job->sourceURL.c_str(),
                    job->filePath.c_str(), static_cast<unsigned long long>(done));
    }
    progress.finish(done, result == kDownloadOk && total == 0 ? done : total);
    host.ReportComplete(TransferKind::Download, "", job->filePath, OutcomeText(job->sourceURL, result), result);
    job.reset();
    host.Drop();
    return result;
}

// A BSTR argument as UTF-8, or false when it is null, empty, holds a NUL or is too long.
bool argumentText(BSTR value, std::size_t maxBytes, std::string& out)
{
    if (!value) return false;
    out = com::utf8FromBstr(value);
    return !out.empty() && out.find('\0') == std::string::npos && out.size() <= maxBytes;
}

}  // namespace

HRESULT StartDownload(TransferHost& host, BSTR url, BSTR filePath)
{
    try {
        auto job = std::make_unique<DownloadJob>();
        // An empty URL or path can only fail in the worker; refusing it here tells the client.
        if (!argumentText(url, kMaxDownloadUrlBytes, job->sourceURL)) {
            NoteTransferFailure("the URL is missing, empty, or longer than " + std::to_string(kMaxDownloadUrlBytes) +
                                " bytes");
            return E_FAIL;
        }
        if (!argumentText(filePath, kMaxDownloadPathBytes, job->filePath)) {
            NoteTransferFailure("the file path is missing, empty, or longer than " +
                                std::to_string(kMaxDownloadPathBytes) + " bytes");
            return E_FAIL;
        }
        job->host = &host;
        // Held before the thread exists, so the component cannot go while the job is on its way.
        host.Hold();
        try {
            std::thread(DownloadFileFromDMS, std::move(job)).detach();
        } catch (const std::exception&) {
            host.Drop();
            throw;
        }
        return S_OK;
    } catch (const std::exception&) {
        log::Write(log::Level::debug, kMsgOutOfMemory);
        return E_FAIL;
    }
}

}  // namespace kvx::xfer
