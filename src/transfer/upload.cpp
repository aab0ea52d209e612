// StartUpload, on the client's thread under the component's action lock: the checks of the
// arguments and of the server's upload capability, the job for the worker, and the worker's
// start. Nothing of the transfer itself happens here.
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "controlpoint/device_model.h"
#include "controlpoint/device_record.h"
#include "platform/com/bstr.h"
#include "platform/log.h"
#include "platform/text.h"
#include "transfer/transfer.h"
#include "transfer/transfer_failure.h"
#include "transfer/upload.h"

namespace kvx::xfer {
namespace {

constexpr MediaKindInfo kKinds[] = {
    {1, "image/jpeg", "*:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG", "object.item.imageItem",
     " *UploadFile can not Upload image!!\n"},
    {2, "audio/mpeg", "*:*:audio/mpeg:DLNA.ORG_PN=MP3", "object.item.audioItem",
     " *UploadFile can not Upload audio!!\n"},
    {3, "video/mpeg", "*:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC", "object.item.videoItem",
     " *UploadFile can not Upload video!!\n"},
};

// The record behind the device object the client handed in, held for the length of the call:
// null when the object is null or foreign. The record stays valid while the interface is held.
class RecordAccess {
public:
    explicit RecordAccess(IKVXUpnpDevice* device)
    {
        if (!device || FAILED(device->QueryInterface(IID_IKVXUpnpDeviceRecord, reinterpret_cast<void**>(&access_)))) {
            access_ = nullptr;
            return;
        }
        if (FAILED(access_->GetRecord(&record_))) record_ = nullptr;
    }
    ~RecordAccess()
    {
        if (access_) access_->Release();
    }
    RecordAccess(const RecordAccess&) = delete;
    RecordAccess& operator=(const RecordAccess&) = delete;

    cp::CPMSDevice* device() const { return record_; }
    // The ContentDirectory control URL, or null when the server has left or has no such service.
    const std::string* controlUrl() const
    {
        if (!record_ || cp::CPMSRoot(record_)->Removed.load()) return nullptr;
        const cp::CPMSService* service =
            cp::CPMSGetService(record_, cp::kContentDirectory1, sizeof cp::kContentDirectory1 - 1);
        return service && service->ControlURL ? &*service->ControlURL : nullptr;
    }

private:
    IKVXUpnpDeviceRecord* access_ = nullptr;
    cp::CPMSDevice* record_ = nullptr;
};

// The message is a trace line: a host sees the refusal in the result, and `reason` in the
// calling thread's error record.
HRESULT refuse(const char* message, const std::string& reason)
{
    log::Write(log::Level::debug, message);
    NoteTransferFailure(reason);
    return E_FAIL;
}

const char* kindName(int mediaKind)
{
    switch (mediaKind) {
        case 1:
            return "images";
        case 2:
            return "audio";
        default:
            return "video";
    }
}

// A BSTR argument as UTF-8, or false when it is null, holds a NUL or is longer than `maxBytes`.
bool narrowText(BSTR value, std::size_t maxBytes, std::string& out)
{
    if (!value) return false;
    out = com::utf8FromBstr(value);
    return out.find('\0') == std::string::npos && out.size() <= maxBytes;
}

// Starts the worker on a thread of its own that nobody joins. The host is held before the
// thread exists, so the component cannot go while the job is on its way to the worker.
HRESULT startWorker(std::unique_ptr<UploadJob> job)
{
    TransferHost& host = *job->host;
    host.Hold();
    try {
        std::thread(UploadFileToDMS, std::move(job)).detach();
    } catch (const std::exception&) {
        host.Drop();
        return refuse(kMsgOutOfMemory, "no worker thread could be started");
    }
    return S_OK;
}

HRESULT startUpload(TransferHost& host, IKVXUpnpDevice* device, BSTR filePath, BSTR title, int mediaKind)
{
    const RecordAccess access(device);
    if (!access.device()) return refuse(kMsgInvalidArg, "the device object is not one of this component's");
    std::string path, titleText;
    // A title with a control character XML cannot carry would make a CreateObject no server can
    // parse: it is refused as an invalid argument, like a missing one.
    if (!narrowText(filePath, kMaxFilePathBytes, path) || !narrowText(title, kMaxTitleBytes, titleText) ||
        !platform::isXmlText(titleText) || mediaKind == 0)
        return refuse(kMsgInvalidArg,
                      "the file path or the title is missing, too long or not XML text, or no media kind was given");

    const std::string* dlnaCap = cp::CPMSGetCustomTag(access.device(), "X_DLNACAP");
    const UploadCapabilities caps = ScanUploadCapabilities(dlnaCap ? std::string_view(*dlnaCap) : std::string_view());
    if (!caps.any()) return refuse(kMsgNoUpload, "the server declares no DLNA upload (X_DLNACAP)");
    if (!CapabilityAdmits(caps, mediaKind))
        return refuse(FindMediaKind(mediaKind)->refusal,
                      std::string("the server's DLNA upload capability admits no ") + kindName(mediaKind));

    // The CreateObject goes to the control URL the description gives for ContentDirectory; a
    // server without that service (or one that has left) cannot take it.
    const std::string* controlUrl = access.controlUrl();
    if (!controlUrl || controlUrl->empty() || controlUrl->size() > kMaxUrlBytes)
        return refuse(kMsgInvalidArg, "the server has left, or has no usable ContentDirectory control URL");
    const std::string& target = *controlUrl;
    log::Printf(log::Level::debug, "  DMCManager->UploadFileToDMS Target URL [%s].., upload file [%s] ..\n",
                target.c_str(), path.c_str());

    const MediaKindInfo* kind = FindMediaKind(mediaKind);
    if (!kind)
        return refuse(kMsgUnknownKind,
                      "media kind " + std::to_string(mediaKind) + " is none of 1 image, 2 audio, 3 video");
    auto job = std::make_unique<UploadJob>();
    job->host = &host;
    job->udn = access.device()->UDN.value_or("");
    job->targetURL = target;
    job->filePath = std::move(path);
    job->item.title = std::move(titleText);
    job->item.mimeType = kind->mimeType;
    job->item.protocolInfo = kind->protocolInfo;
    job->item.upnpClass = kind->upnpClass;
    return startWorker(std::move(job));
}

}  // namespace

UploadCapabilities ScanUploadCapabilities(std::string_view value)
{
    constexpr std::string_view kAv = "av-upload", kAudio = "audio-upload", kImage = "image-upload";
    UploadCapabilities caps;
    for (std::size_t at = 0; at < value.size() && value[at] != '\n' && value[at] != '<';) {
        const std::string_view rest = value.substr(at);
        if (rest.starts_with(kAv)) {
            caps.av = true;
            at += kAv.size();
        } else if (rest.starts_with(kAudio)) {
            caps.audio = true;
            at += kAudio.size();
        } else if (rest.starts_with(kImage)) {
            caps.image = true;
            at += kImage.size();
        } else {
            ++at;
        }
    }
    return caps;
}

const MediaKindInfo* FindMediaKind(int mediaKind)
{
    for (const MediaKindInfo& kind : kKinds)
        if (kind.kind == mediaKind) return &kind;
    return nullptr;
}

bool CapabilityAdmits(const UploadCapabilities& caps, int mediaKind)
{
    switch (mediaKind) {
        case 1:
            return caps.image;
        case 2:
            return caps.audio;
        case 3:
            return caps.av;
        default:
            return true;
    }
}

HRESULT StartUpload(TransferHost& host, IKVXUpnpDevice* device, BSTR filePath, BSTR title, int mediaKind)
{
    try {
        return startUpload(host, device, filePath, title, mediaKind);
    } catch (const std::bad_alloc&) {
        return refuse(kMsgOutOfMemory, "out of memory");
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace kvx::xfer
