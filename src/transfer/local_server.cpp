// The media server on this machine: RegisterLocalServer reads its description from the root
// path at 127.0.0.1 and the given port and enters it into the device table as discovery would;
// Browse, Search and GetSearchCapabilities go to its ContentDirectory at a fixed control path,
// over the same POST client and with the same envelopes and outputs as the remote ones.
//
// Threads: every entry point runs on the caller's thread under the component's action lock.
// RegisterLocalServer hands the description it read to the control-point thread, which enters
// the device and reports it to the sinks, and waits for that (bounded).
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "controlpoint/description.h"
#include "controlpoint/device_model.h"
#include "controlpoint/runtime.h"
#include "http/post_client.h"
#include "platform/log.h"
#include "platform/net_addresses.h"
#include "platform/transfer_client.h"
#include "soap/soap_request.h"
#include "soap/xml_response.h"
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

class ClientHandle {
public:
    ClientHandle() = default;
    ~ClientHandle()
    {
        if (handle_ != 0) platform::PHD_closeHttpClient(&handle_);
    }
    ClientHandle(const ClientHandle&) = delete;
    ClientHandle& operator=(const ClientHandle&) = delete;

    bool open()
    {
        const platform::PHD_ClientConfig config{0, 10};
        return platform::InitParvaHttpClient(&handle_, &config) > 0 && handle_ != 0;
    }
    uint32_t get() const { return handle_; }

private:
    uint32_t handle_ = 0;
};

// Reads the whole body at `url` into `text`. 0, or a kLocal... code.
int readDescription(const std::string& url, std::string& text)
{
    std::vector<char> buffer(kReceiveBufferBytes, 0);
    ClientHandle client;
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

// ---- the local ContentDirectory ----

struct PostContextDeleter {
    void operator()(http::HttpPostContext* context) const noexcept
    {
        if (context->socket != 0) http::HttpPostClose(context->socket);
        std::memset(static_cast<void*>(context), 0, sizeof *context);
        delete context;
    }
};
using PostContextPtr = std::unique_ptr<http::HttpPostContext, PostContextDeleter>;

// Posts `request` for `action` to the local control URL and opens the whole reply. S_OK with
// `root` set, or the failure's HRESULT.
HRESULT runLocal(int32_t port, const char* action, const soap::SoapRequest& request,
                 std::unique_ptr<soap::ResponseDocument>& document, pugi::xml_node& root)
{
    if (!request.valid()) return E_INVALIDARG;  // a text XML cannot carry; nothing is sent
    const std::string controlUrl = localUrl(port, "control/ContentDirectory");
    const std::string header = std::string("SOAPACTION: \"") + cp::kContentDirectory1 + "#" + action + "\"";
    const std::string body = request.body();
    PostContextPtr context(new (std::nothrow) http::HttpPostContext);
    if (!context) return E_OUTOFMEMORY;
    context->socket = 0;  // HttpPostSend zero-fills the rest
    if (http::HttpPostSend(context.get(), controlUrl.c_str(), header.c_str(), header.size(), body.data(),
                           body.size()) <= 0)
        return E_FAIL;
    // As for a remote server: a reply bigger than any document we would open is refused as it
    // arrives, so a misbehaving server cannot make us hold more than that. The body is received
    // straight into the buffer the document is then built in.
    http::HttpPostBody reply;
    if (http::HttpPostReadBody(context.get(), reply, soap::kMaxResponseDocumentBytes) != http::kPostOk) return E_FAIL;
    if (reply.size == 0) return E_FAIL;
    document = soap::CreateXmlDocument();
    if (!document) return E_POINTER;
    root = soap::OpenResponseDocumentInPlace(*document, std::move(reply.data), reply.size);
    return root ? S_OK : E_FAIL;
}

HRESULT runLocalList(int32_t port, const char* action, const soap::SoapRequest& request, BSTR* pResult,
                     ULONG* pulNumberReturned, ULONG* pulTotalMatches, ULONG* pulUpdateID)
{
    std::unique_ptr<soap::ResponseDocument> document;
    pugi::xml_node root;
    HRESULT hr = runLocal(port, action, request, document, root);
    if (SUCCEEDED(hr)) hr = soap::ReadOutputNumber(root, "//NumberReturned", pulNumberReturned);
    if (SUCCEEDED(hr)) hr = soap::ReadOutputNumber(root, "//TotalMatches", pulTotalMatches);
    if (SUCCEEDED(hr)) hr = soap::ReadOutputNumber(root, "//UpdateID", pulUpdateID);
    if (SUCCEEDED(hr)) hr = soap::ReadOutputText(root, "//Result", pResult);
    return hr;
}

// No exception leaves an entry point: the component's methods are a C-style boundary.
template <class F>
HRESULT guarded(F&& work)
{
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace

HRESULT RegisterLocalServer(int32_t port, const std::function<void()>& beforeHandOver)
{
    int code = kLocalNoBuffer;
    try {
        code = registerLocalServer(port, beforeHandOver);
    } catch (const std::bad_alloc&) {
        code = kLocalNoBuffer;
    } catch (...) {
        code = kLocalNoRequest;
    }
    if (code == 0) return S_OK;
    log::Printf(log::Level::debug, "\n>>> FAIL %d <<<\n", code);
    return E_FAIL;
}

HRESULT LocalBrowse(int32_t localServerPort, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter, ULONG ulStartingIndex,
                    ULONG ulRequestedCount, BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                    ULONG* pulTotalMatches, ULONG* pulUpdateID)
{
    return guarded([&] {
        soap::SoapRequest request(cp::kContentDirectory1, "Browse");
        request.text("ObjectID", ObjectID)
            .text("BrowseFlag", BrowseFlag)
            .text("Filter", Filter)
            .number("StartingIndex", ulStartingIndex)
            .number("RequestedCount", ulRequestedCount)
            .text("SortCriteria", SortCriteria);
        return runLocalList(localServerPort, "Browse", request, pResult, pulNumberReturned, pulTotalMatches,
                            pulUpdateID);
    });
}

HRESULT LocalSearch(int32_t localServerPort, BSTR containerID, BSTR SearchCriteria, BSTR Filter, ULONG ulStartingIndex,
                    ULONG ulRequestedCount, BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                    ULONG* pulTotalMatches, ULONG* pulUpdateID)
{
    return guarded([&] {
        soap::SoapRequest request(cp::kContentDirectory1, "Search");
        request.text("ContainerID", containerID)
            .text("SearchCriteria", SearchCriteria)
            .text("Filter", Filter)
            .number("StartingIndex", ulStartingIndex)
            .number("RequestedCount", ulRequestedCount)
            .text("SortCriteria", SortCriteria);
        return runLocalList(localServerPort, "Search", request, pResult, pulNumberReturned, pulTotalMatches,
                            pulUpdateID);
    });
}

HRESULT LocalGetSearchCapabilities(int32_t localServerPort, BSTR* SearchCapabilities)
{
    return guarded([&] {
        const soap::SoapRequest request(cp::kContentDirectory1, "GetSearchCapabilities");
        std::unique_ptr<soap::ResponseDocument> document;
        pugi::xml_node root;
        const HRESULT hr = runLocal(localServerPort, "GetSearchCapabilities", request, document, root);
        if (FAILED(hr)) return hr;
        return soap::ReadOutputText(root, "//SearchCaps", SearchCapabilities);
    });
}

}  // namespace kvx::xfer
