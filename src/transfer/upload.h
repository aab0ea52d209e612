// Upload of one local file into a media server's content: the pieces of StartUpload and of its
// worker, apart so that each can be tested on its own.
//
// The flow: StartUpload checks the arguments and the server's DLNA upload capability on the
// client's thread, then hands an UploadJob to a detached worker, UploadFileToDMS. The worker
// creates the item with a ContentDirectory CreateObject request to the server's control URL
// (the server picks the container), takes the item's importUri from the reply and has the
// transfer client send the file there. It reports progress and the outcome to the job's host.
//
// Texts: every text here is UTF-8. Client texts are bounded (kMax...): a longer one is refused
// at the step that takes it, never cut.
#ifndef KVXCPS_TRANSFER_UPLOAD_H
#define KVXCPS_TRANSFER_UPLOAD_H

#include <kvxcps/kvxcps.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transfer/transfer.h"

namespace kvx::xfer {

// Bounds of the texts of one upload. A title longer than a DIDL-Lite field should ever be, a
// path longer than PATH_MAX, a URL longer than servers and proxies commonly accept.
inline constexpr std::size_t kMaxTitleBytes = 1024;
inline constexpr std::size_t kMaxFilePathBytes = 4096;
inline constexpr std::size_t kMaxUrlBytes = 2048;
// The importUri is a URL; an ObjectID of a kilobyte is far beyond what any server hands out.
inline constexpr std::size_t kMaxImportUriBytes = kMaxUrlBytes;
inline constexpr std::size_t kMaxObjectIdBytes = 1024;
// A CreateObject reply holds one item; rygel's is about 1.3 kB.
inline constexpr std::size_t kMaxCreateReplyBytes = 64 * 1024;

inline constexpr char kAnyContainer[] = "DLNA.ORG_AnyContainer";

// Refusal messages of StartUpload (standard error).
inline constexpr char kMsgInvalidArg[] = " *UploadFile Error_INVALIDARG !!\n";
inline constexpr char kMsgNoUpload[] = " *UploadFile can not Upload !!\n";
inline constexpr char kMsgUnknownKind[] = " *UploadFile Unknown upload case!\n";
inline constexpr char kMsgOutOfMemory[] = " *DMCManager->UploadFileToDMS DMC_Error_OUTOFMEMORY !!\n";

// Result codes of the worker, as the outcome event carries them.
inline constexpr int32_t kUploadOk = 0;
inline constexpr int32_t kUploadNoTargetOrFile = -1;  // no control URL, or the file is not readable
inline constexpr int32_t kUploadNoItemText = -2;
inline constexpr int32_t kUploadReplyRecord = -30;
inline constexpr int32_t kUploadReplyBuffer = -31;
inline constexpr int32_t kUploadItemArea = -32;
inline constexpr int32_t kUploadCreateFailed = -50;
inline constexpr int32_t kUploadRequestRecord = -100;
inline constexpr int32_t kUploadClientInit = -200;
inline constexpr int32_t kUploadTransferFailed = -201;

// Codes of CreateObjectOnDMS besides 1 (success).
inline constexpr int kCreateMissingArgument = -1;
inline constexpr int kCreateNoReplyBuffer = -2;
inline constexpr int kCreateNoContext = -20;
inline constexpr int kCreateSendFailed = -21;  // also every status other than 200 and 206
inline constexpr int kCreateEmptyReply = -30;
inline constexpr int kCreateNoMemory = -40;
inline constexpr int kCreateReplyTooLong = -41;  // more than kMaxCreateReplyBytes
inline constexpr int kCreateNoObjectId = -50;
inline constexpr int kCreateNoImportUri = -51;

// The DLNA upload flags a server declares in its X_DLNACAP value.
struct UploadCapabilities {
    bool av = false;
    bool audio = false;
    bool image = false;
    bool any() const { return av || audio || image; }
};

// Scans an X_DLNACAP value for "av-upload", "audio-upload" and "image-upload". The scan stops at
// the end, at a line feed or at a "<"; matching is case-sensitive and needs no separator, so a
// token inside a longer word counts too.
UploadCapabilities ScanUploadCapabilities(std::string_view dlnaCap);

// What an upload of one media kind declares.
struct MediaKindInfo {
    int kind;  // the mediaKind argument: 1 image, 2 audio, 3 video
    const char* mimeType;
    const char* protocolInfo;
    const char* upnpClass;
    const char* refusal;  // printed when the server lacks the kind's capability
};
// The kind's entry, or null for any other value.
const MediaKindInfo* FindMediaKind(int mediaKind);
// Whether `caps` admits `mediaKind`. A kind outside 1..3 is admitted here and refused later.
bool CapabilityAdmits(const UploadCapabilities& caps, int mediaKind);

// The item to be created.
struct UploadItem {
    std::string title;
    std::string upnpClass;
    std::string protocolInfo;
    std::string mimeType;
    std::string containerID = kAnyContainer;
};

// The DIDL-Lite text of the item, on one line, with the title XML-escaped.
std::string ComposeDidlItem(const UploadItem& item);
// The CreateObject envelope: the container ID and `elements` (the DIDL-Lite text) each travel as
// XML-escaped text.
std::string ComposeCreateObjectBody(std::string_view containerId, std::string_view elements);
// "SOAPACTION: ..." for CreateObject, without its line end.
std::string CreateObjectActionLine();

// What CreateObjectOnDMS found in the reply.
struct CreateObjectReply {
    std::string objectId;
    std::string importUri;  // its XML escaping fully undone
};

// Creates the item on the server at `targetUrl` (the ContentDirectory control URL). 1 when an
// ObjectID and an importUri were found, else a negative kCreate... code (printed).
int CreateObjectOnDMS(const char* containerId, const char* elements, const char* targetUrl, CreateObjectReply* reply);

// The content of the first element whose name holds "ObjectID": its length (1 to
// kMaxObjectIdBytes) with `out` set, else -1 (null text), -2 (no "ObjectID"), -3 (no ">"),
// -4 (no "<"), -5 (empty or too long).
int FindObjectID(const char* text, std::string& out);
// The value of the first importUri attribute of a reply that holds "Result": its length (1 to
// kMaxImportUriBytes) with `out` set, else -1 (null text), -2 (no "Result" or no "importUri"),
// -3 (no opening quote), -4 (no closing quote), -5 (empty or too long). The value is as it
// stands in the text; the caller undoes its escaping.
int FindImportUri(const char* text, std::string& out);

// Replaces "&quot;", "&apos;", "&amp;", "&lt;" and "&gt;" by their characters in one pass from
// left to right (an entity produced by the pass is not decoded again). Returns the new length.
std::size_t XmlUnescapeInPlace(std::string& text);

// What StartUpload hands to its worker. The worker owns it; `host` is held for the worker.
struct UploadJob {
    TransferHost* host = nullptr;
    std::string udn;        // the server's, for the events
    std::string targetURL;  // the ContentDirectory control URL
    std::string filePath;
    UploadItem item;
};

// The worker: CreateObject, then the transfer, then ReportComplete and Drop on the job's host.
// Returns the result code it reported.
int32_t UploadFileToDMS(std::unique_ptr<UploadJob> job);

}  // namespace kvx::xfer

#endif  // KVXCPS_TRANSFER_UPLOAD_H
