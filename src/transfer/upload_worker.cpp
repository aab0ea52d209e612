// The upload worker, on a thread of its own: it creates the item on the server, sends the file
// to the item's importUri with the transfer client, and reports the outcome to its host. It
// takes no lock of the component; the host was held for it by StartUpload and is dropped after
// the last report.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "http/failure.h"
#include "platform/log.h"
#include "transfer/transfer_failure.h"
#include "transfer/upload.h"
#include "transfer/upload_transfer.h"

namespace kvx::xfer {
namespace {

// The size of the regular file at `path` that this process can read, or -1. Checked before the
// item is created, so that a path that names no readable file leaves nothing on the server.
int64_t readableFileSize(const std::string& path)
{
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    if (access(path.c_str(), R_OK) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}

bool itemComplete(const UploadItem& item)
{
    return !item.upnpClass.empty() && !item.protocolInfo.empty() && !item.mimeType.empty() && !item.containerID.empty();
}

// Everything up to the report; the URL the events name is the importUri once it is known.
int32_t runUpload(const UploadJob& job, std::string& url)
{
    url = job.targetURL;
    if (job.targetURL.empty()) {
        NoteTransferFailure("the server has no ContentDirectory control URL");
        return kUploadNoTargetOrFile;
    }
    const int64_t size = readableFileSize(job.filePath);
    if (size < 0) {
        NoteTransferFailure(job.filePath + " is no regular file this process can read");
        return kUploadNoTargetOrFile;
    }
    if (!itemComplete(job.item)) {
        NoteTransferFailure("the item lacks its class, protocolInfo, MIME type or container");
        return kUploadNoItemText;
    }

    TransferClient client(job.host);
    if (!client.open()) {
        NoteTransferFailure("the transfer client could not be started");
        return kUploadClientInit;
    }
    const std::string didl = ComposeDidlItem(job.item);
    CreateObjectReply reply;
    if (const int created =
            CreateObjectOnDMS(job.item.containerID.c_str(), didl.c_str(), job.targetURL.c_str(), &reply);
        created <= 0) {
        // The exchange noted why when it failed (a fault, a status, the connect); else the reply.
        NoteTransferFailure("the CreateObject reply gives no usable item (code " + std::to_string(created) + ")");
        if (const auto& noted = http::CurrentFailure(); noted && noted->step.empty())
            http::NameFailedStep("CreateObject");
        return kUploadCreateFailed;
    }
    // The item was created: a wait its reply's read ended on (the XML was whole before the server
    // stalled) is no failure of this upload, and must not stand for a later one.
    http::ClearFailure();
    log::Printf(log::Level::debug, "GOT CreateObject method reply ...[%s] [%s] \n", reply.objectId.c_str(),
                reply.importUri.c_str());
    url = reply.importUri;

    log::Printf(log::Level::debug, ">>> MIME TYPE [%s] URI [%s]\n", job.item.mimeType.c_str(), reply.importUri.c_str());
    const auto progress = [&](uint64_t done, uint64_t total) {
        job.host->ReportProgress(TransferKind::Upload, job.udn, job.filePath, reply.importUri, done, total);
    };
    const int32_t sent = client.upload(reply.importUri, job.filePath, job.item.mimeType, job.item.protocolInfo,
                                       static_cast<uint64_t>(size), progress);
    return sent == kUploadOk ? kUploadOk : sent;
}

}  // namespace

int32_t UploadFileToDMS(std::unique_ptr<UploadJob> job)
{
    TransferHost* host = job->host;
    std::string url;
    int32_t result = kUploadCreateFailed;
    try {
        result = runUpload(*job, url);
    } catch (const std::bad_alloc&) {
        result = kUploadReplyRecord;
    } catch (...) {
        result = kUploadCreateFailed;
    }
    // The client hears of the outcome only through a transfer sink, if it advised one.
    if (result == kUploadOk) {
        log::Printf(log::Level::info, "upload of %s to %s done", job->filePath.c_str(), url.c_str());
    } else {
        log::Printf(log::Level::error, "upload of %s to %s failed (%d)", job->filePath.c_str(), url.c_str(), result);
    }
    host->ReportComplete(TransferKind::Upload, job->udn, job->filePath, OutcomeText(url, result), result);
    job.reset();
    host->Drop();
    return result;
}

}  // namespace kvx::xfer
