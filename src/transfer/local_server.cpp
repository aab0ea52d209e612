// The media server on this machine: RegisterLocalServer reads its description from the root
// path at 127.0.0.1 and the given port and enters it into the device table as discovery would;
// Browse, Search and GetSearchCapabilities go to its ContentDirectory at a fixed control path,
// through the very workers of the remote ones, in their forms that take a control URL.
//
// Threads: every entry point runs on the caller's thread under the component's action lock.
// RegisterLocalServer hands the description it read to the control-point thread, which enters
// the device and reports it to the sinks, and waits for that (bounded).
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "controlpoint/description.h"
#include "controlpoint/device_model.h"
#include "controlpoint/runtime.h"
#include "http/failure.h"
#include "platform/log.h"
#include "platform/net_addresses.h"
#include "platform/transfer_client.h"
#include "soap/workers.h"
#include "transfer/transfer.h"
#include "transfer/transfer_failure.h"

namespace kvx::xfer {
namespace {

constexpr std::size_t kReceiveBufferBytes = 4096;

// RegisterLocalServer's codes, printed as "\n>>> FAIL %d <<<\n".
constexpr int kLocalNoBuffer = -20;
constexpr int kLocalTooLarge = -21;  // a description beyond cp::kMaxDescriptionBytes
constexpr int kLocalNoRequest = -100;
constexpr int kLocalNoClient = -200;
constexpr int kLocalStepFailed = -201;

std::string localUrl(int32_t port, const char* path)
{
    char url[64];
    std::snprintf(url, sizeof url, "http://%s:%d/%s", "127.0.0.1", static_cast<int>(port), path);
    return url;
}

// Reads the whole body at `url` into `text`. 0, or a kLocal... code.
int readDescription(const std::string& url, std::string& text)
{
    std::vector<char> buffer(kReceiveBufferBytes, 0);
    platform::TransferClientHandle client;
    if (!client.open()) return kLocalNoClient;
    platform::PHD_Request request{};
    request.kind = platform::kPhdKindDownload;
    request.url = platform::PHD_attachText(client.get(), url.c_str());
    request.timing = platform::kPhdDownloadTiming;
    request.buffer = platform::PHD_attachBuffer(client.get(), buffer.data());
    request.capacity = kReceiveBufferBytes;
    if (request.url == 0 || request.buffer == 0) return kLocalNoRequest;
    // Each step delivers bytes or ends the body, and the total is bounded, so this ends.
    while (request.finished != 1) {
        const int32_t result = platform::PHD_issueDownloadRequest(client.get(), &request);
        if (result <= 0) {
            log::Printf(log::Level::debug, ">>> PHD_issueDownloadRequest fail %d\n", result);
            NoteClientFailure(result, client.get());
            return kLocalStepFailed;
        }
        if (text.size() + request.delivered > cp::kMaxDescriptionBytes) {
            NoteTransferFailure("the description is larger than " + std::to_string(cp::kMaxDescriptionBytes) +
                                " bytes");
            return kLocalTooLarge;
        }
        text.append(buffer.data(), request.delivered);
        request.delivered = 0;
    }
    return 0;
}

int registerLocalServer(int32_t port, const std::function<void()>& beforeHandOver)
{
    const std::string url = localUrl(port, "");
    std::string description;
    try {
        description.reserve(kReceiveBufferBytes);
    } catch (const std::bad_alloc&) {
        return kLocalNoBuffer;
    }
    if (const int code = readDescription(url, description); code != 0) return code;
    log::Write(log::Level::debug, "\n>>> OK <<<\n");
    if (beforeHandOver) beforeHandOver();
    // Whether the description is taken does not change the outcome: it was read and handed on.
    cp::CPMSAddLocalDevice(platform::loopbackIPv4(), url, description);
    return 0;
}

// Why registerLocalServer failed with `code`, for a failure no step has noted yet.
const char* localFailureText(int code)
{
    switch (code) {
        case kLocalNoBuffer:
            return "out of memory";
        case kLocalNoClient:
            return "the transfer client could not be started";
        case kLocalNoRequest:
            return "the request could not be handed to the transfer client";
        default:
            return "the description could not be read";
    }
}

// The local ContentDirectory's control URL, in `url`.
void localControlUrl(int32_t port, char (&url)[64])
{
    std::snprintf(url, sizeof url, "http://%s:%d/%s", "127.0.0.1", static_cast<int>(port), "control/ContentDirectory");
}

}  // namespace

HRESULT RegisterLocalServer(int32_t port, const std::function<void()>& beforeHandOver)
{
    int code = kLocalNoBuffer;
    const char* unexpected = nullptr;
    try {
        code = registerLocalServer(port, beforeHandOver);
    } catch (const std::bad_alloc&) {
        code = kLocalNoBuffer;
    } catch (...) {
        code = kLocalNoRequest;
        unexpected = "an unexpected error ended the description's read";
    }
    if (code == 0) return S_OK;
    // A step that saw the failure noted it with more detail; this is for the ways out that could not.
    http::NoteReason(unexpected ? unexpected : localFailureText(code));
    log::Printf(log::Level::debug, "\n>>> FAIL %d <<<\n", code);
    return E_FAIL;
}

HRESULT LocalBrowse(int32_t localServerPort, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter, ULONG ulStartingIndex,
                    ULONG ulRequestedCount, BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                    ULONG* pulTotalMatches, ULONG* pulUpdateID)
{
    char url[64];
    localControlUrl(localServerPort, url);
    return soap::BrowseAtControlUrl(url, ObjectID, BrowseFlag, Filter, ulStartingIndex, ulRequestedCount, SortCriteria,
                                    pResult, pulNumberReturned, pulTotalMatches, pulUpdateID);
}

HRESULT LocalSearch(int32_t localServerPort, BSTR containerID, BSTR SearchCriteria, BSTR Filter, ULONG ulStartingIndex,
                    ULONG ulRequestedCount, BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                    ULONG* pulTotalMatches, ULONG* pulUpdateID)
{
    char url[64];
    localControlUrl(localServerPort, url);
    return soap::SearchAtControlUrl(url, containerID, SearchCriteria, Filter, ulStartingIndex, ulRequestedCount,
                                    SortCriteria, pResult, pulNumberReturned, pulTotalMatches, pulUpdateID);
}

HRESULT LocalGetSearchCapabilities(int32_t localServerPort, BSTR* SearchCapabilities)
{
    char url[64];
    localControlUrl(localServerPort, url);
    return soap::GetSearchCapabilitiesAtControlUrl(url, SearchCapabilities);
}

}  // namespace kvx::xfer
