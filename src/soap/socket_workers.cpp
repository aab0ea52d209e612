// Browse, Search and GetSearchCapabilities: the three ContentDirectory actions that go over the
// blocking POST client instead of the general exchange.
//
// Each worker finds the device's ContentDirectory service, composes the envelope (every text
// argument XML-escaped once, so that client text such as an ObjectID with "&" or criteria with
// quotes stays one value; a text with a control character that XML cannot carry is refused
// with E_INVALIDARG before anything is sent), posts it to the control URL with the action's
// SOAPACTION line, reads the whole reply body (64 MiB at most for Browse and Search, the bound
// of the fourteen actions for GetSearchCapabilities) and takes the outputs from it. Any status but 200 and 206 fails in
// the client, so a SOAP fault (500) is never read as a result. The reply is collected whole before it is parsed, so a
// multibyte character cut by the 1023-byte pieces comes out intact.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "controlpoint/device_model.h"
#include "http/failure.h"
#include "http/post_client.h"
#include "platform/com/bstr.h"
#include "soap/action_table.h"
#include "soap/device_access.h"
#include "soap/soap_request.h"
#include "soap/workers.h"
#include "soap/xml_response.h"

namespace kvx::soap {
namespace {

// Closes a context's connection if it holds one, zero-fills it and frees it.
struct PostContextDeleter {
    void operator()(http::HttpPostContext* context) const noexcept
    {
        if (context->socket != 0) http::HttpPostClose(context->socket);
        std::memset(static_cast<void*>(context), 0, sizeof *context);
        delete context;
    }
};
using PostContextPtr = std::unique_ptr<http::HttpPostContext, PostContextDeleter>;

// "SOAPACTION: \"<service type>#<action>\"", without its line end (the client adds it).
std::string soapActionLine(const char* action)
{
    return std::string("SOAPACTION: \"") + cp::kContentDirectory1 + "#" + action + "\"";
}

// Why HttpPostSend failed, in words, for the codes the client does not note itself.
std::string postFailureText(int code, const std::string& controlUrl)
{
    switch (code) {
        case http::kPostUrlTooShort:
        case http::kPostNotHttp:
        case http::kPostBadUrl:
            return "the control URL " + controlUrl + " is no usable http URL";
        case http::kPostSendFailed:
            return "the request could not be sent";
        case http::kPostReceiveFailed:
            return "the connection broke before the reply head came";
        case http::kPostHeadTooLarge:
            return "the reply head is too large";
        case http::kPostNotHttpReply:
            return "the reply is not HTTP";
        case http::kPostBadFirstChunk:
            return "the reply's chunked coding is broken";
        default:
            return "the exchange failed (code " + std::to_string(code) + ")";
    }
}

// Posts `body` for `action` and collects the whole reply body into `reply`. False when the
// post fails (connection, time-out, a status other than 200 and 206), the body is empty or
// longer than `maxBytes`. The body is received straight into its buffer, sized once from the
// Content-Length, so a reply of megabytes is not copied on its way to the parser. With
// `roomForText`, a body of known length gets room before it for a text of its length to become
// a BSTR in the same block (com::bstrRoomBefore), so that a Result of megabytes is not held as
// a reply and a BSTR at once.
bool postAndCollect(const std::string& controlUrl, const char* action, const std::string& body, std::size_t maxBytes,
                    bool roomForText, http::HttpPostBody& reply)
{
    PostContextPtr context(new (std::nothrow) http::HttpPostContext);
    if (!context) {
        http::NoteFailure(http::OutOfMemoryFailure());
        return false;
    }
    context->socket = 0;  // HttpPostSend zero-fills the rest
    const std::string header = soapActionLine(action);
    const int sent =
        http::HttpPostSend(context.get(), controlUrl.c_str(), header.c_str(), header.size(), body.data(), body.size());
    if (sent <= 0) {
        // The connect, a wait that ran out and a status outside 200 and 206 were noted by the
        // client, with more detail.
        http::NoteFailure(http::ProtocolFailure(postFailureText(sent, controlUrl)));
        return false;
    }
    if (roomForText && context->contentLength > 0 && static_cast<uint64_t>(context->contentLength) <= maxBytes)
        reply.front = com::bstrRoomBefore(static_cast<std::size_t>(context->contentLength));
    // A reply bigger than the action's bound is refused as it arrives, so that a hostile
    // server cannot make us hold more than that.
    if (const int read = http::HttpPostReadBody(context.get(), reply, maxBytes); read != http::kPostOk) {
        http::NoteFailure(http::ProtocolFailure(read == http::kReadTooLarge
                                                    ? "the reply is larger than " + std::to_string(maxBytes) + " bytes"
                                                    : "the reply could not be read"));
        return false;
    }
    if (reply.size == 0) http::NoteFailure(http::ProtocolFailure("the reply has no body"));
    return reply.size > 0;
}

// The exchange and the document of one call at a control URL; the outputs are read by the
// caller.
class SocketCall {
public:
    // Runs the exchange and opens the reply, of at most `maxReplyBytes`. S_OK with root() set,
    // or the failure's HRESULT; E_INVALIDARG, with nothing sent, for a request that holds text
    // XML cannot carry. A `longText` output ("Result") is taken out of the reply before the
    // parse and decoded once (OpenResponseDocumentTakingText).
    HRESULT run(const std::string& controlUrl, const char* action, const SoapRequest& request,
                std::size_t maxReplyBytes, const char* longText = nullptr)
    {
        if (!request.valid()) {
            http::NoteFailure(http::ProtocolFailure(request.refusal()));
            return E_INVALIDARG;
        }
        http::HttpPostBody reply;
        if (!postAndCollect(controlUrl, action, request.body(), maxReplyBytes, longText != nullptr, reply))
            return E_FAIL;
        document_ = CreateXmlDocument();
        if (!document_) {
            http::NoteFailure(http::ProtocolFailure("no memory for the reply's document"));
            return E_POINTER;
        }
        root_ = longText ? OpenResponseDocumentTakingText(*document_, std::move(reply), longText)
                         : OpenResponseDocumentInPlace(*document_, std::move(reply));
        if (!root_) http::NoteFailure(http::ProtocolFailure("the reply is not an XML document"));
        return root_ ? S_OK : E_FAIL;
    }

    pugi::xml_node root() const { return root_; }
    ResponseDocument& document() { return *document_; }

private:
    std::unique_ptr<ResponseDocument> document_;
    pugi::xml_node root_;
};

// The four outputs of Browse and Search, in their order. A failure stops the reading; what was
// read before it stays written.
HRESULT readListOutputs(ResponseDocument& document, pugi::xml_node root, BSTR* pResult, ULONG* pulNumberReturned,
                        ULONG* pulTotalMatches, ULONG* pulUpdateID)
{
    HRESULT hr = ReadOutputNumber(document, root, "//NumberReturned", pulNumberReturned);
    if (SUCCEEDED(hr)) hr = ReadOutputNumber(document, root, "//TotalMatches", pulTotalMatches);
    if (SUCCEEDED(hr)) hr = ReadOutputNumber(document, root, "//UpdateID", pulUpdateID);
    if (SUCCEEDED(hr)) hr = ReadOutputText(document, root, "//Result", pResult);
    return hr;
}

// Runs Browse or Search at `controlUrl`: the exchange, then the four outputs of a list.
HRESULT runListAction(const std::string& controlUrl, const char* action, const SoapRequest& request, BSTR* result,
                      ULONG* returned, ULONG* total, ULONG* update)
{
    SocketCall call;
    const HRESULT hr = call.run(controlUrl, action, request, kMaxResponseDocumentBytes, "Result");
    if (FAILED(hr)) return hr;
    return readListOutputs(call.document(), call.root(), result, returned, total, update);
}

HRESULT browseAt(const std::string& controlUrl, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter, ULONG ulStartingIndex,
                 ULONG ulRequestedCount, BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                 ULONG* pulTotalMatches, ULONG* pulUpdateID)
{
    SoapRequest request(cp::kContentDirectory1, "Browse");
    request.text("ObjectID", ObjectID)
        .text("BrowseFlag", BrowseFlag)
        .text("Filter", Filter)
        .number("StartingIndex", ulStartingIndex)
        .number("RequestedCount", ulRequestedCount)
        .text("SortCriteria", SortCriteria);
    return runListAction(controlUrl, "Browse", request, pResult, pulNumberReturned, pulTotalMatches, pulUpdateID);
}

HRESULT searchAt(const std::string& controlUrl, BSTR containerID, BSTR SearchCriteria, BSTR Filter,
                 ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria, BSTR* pResult,
                 ULONG* pulNumberReturned, ULONG* pulTotalMatches, ULONG* pulUpdateID)
{
    // The criteria are escaped like every other text, once, in a buffer that grows with them.
    SoapRequest request(cp::kContentDirectory1, "Search");
    request.text("ContainerID", containerID)
        .text("SearchCriteria", SearchCriteria)
        .text("Filter", Filter)
        .number("StartingIndex", ulStartingIndex)
        .number("RequestedCount", ulRequestedCount)
        .text("SortCriteria", SortCriteria);
    return runListAction(controlUrl, "Search", request, pResult, pulNumberReturned, pulTotalMatches, pulUpdateID);
}

HRESULT getSearchCapabilitiesAt(const std::string& controlUrl, BSTR* SearchCapabilities)
{
    const SoapRequest request(cp::kContentDirectory1, "GetSearchCapabilities");
    SocketCall call;
    // Its reply is as short as those of the fourteen actions, and bounded as theirs.
    const HRESULT hr = call.run(controlUrl, "GetSearchCapabilities", request, kMaxActionReplyBytes);
    if (FAILED(hr)) return hr;
    return ReadOutputText(call.root(), "//SearchCaps", SearchCapabilities);
}

// Runs `work` with the control URL of the device's ContentDirectory, the device's record held
// for the length of the call; E_FAIL when it has none (the access noted why).
template <class F>
HRESULT atDevice(IKVXUpnpDevice* device, F&& work)
{
    const DeviceAccess access(device, cp::kContentDirectory1);
    if (!access.ok()) return E_FAIL;
    return work(access.service()->ControlURL.value_or(""));
}

// No exception leaves a worker: the component's methods are a C-style boundary.
template <class F>
HRESULT guarded(F&& work)
{
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        http::NoteReason("an unexpected error ended the exchange");
        return E_FAIL;
    }
}

}  // namespace

HRESULT DirectInvoke_ContentDirectory_Browse(IKVXUpnpDevice* pDevice, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter,
                                             ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria,
                                             BSTR* pResult, ULONG* pulNumberReturned, ULONG* pulTotalMatches,
                                             ULONG* pulUpdateID)
{
    return guarded([&] {
        return atDevice(pDevice, [&](const std::string& controlUrl) {
            return browseAt(controlUrl, ObjectID, BrowseFlag, Filter, ulStartingIndex, ulRequestedCount, SortCriteria,
                            pResult, pulNumberReturned, pulTotalMatches, pulUpdateID);
        });
    });
}

HRESULT DirectInvoke_ContentDirectory_Search(IKVXUpnpDevice* pDevice, BSTR containerID, BSTR SearchCriteria,
                                             BSTR Filter, ULONG ulStartingIndex, ULONG ulRequestedCount,
                                             BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                                             ULONG* pulTotalMatches, ULONG* pulUpdateID)
{
    return guarded([&] {
        return atDevice(pDevice, [&](const std::string& controlUrl) {
            return searchAt(controlUrl, containerID, SearchCriteria, Filter, ulStartingIndex, ulRequestedCount,
                            SortCriteria, pResult, pulNumberReturned, pulTotalMatches, pulUpdateID);
        });
    });
}

HRESULT DirectInvoke_ContentDirectory_GetSearchCapabilities(IKVXUpnpDevice* pDevice, BSTR* SearchCapabilities)
{
    return guarded([&] {
        return atDevice(pDevice, [&](const std::string& controlUrl) {
            return getSearchCapabilitiesAt(controlUrl, SearchCapabilities);
        });
    });
}

HRESULT BrowseAtControlUrl(const char* controlUrl, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter, ULONG ulStartingIndex,
                           ULONG ulRequestedCount, BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                           ULONG* pulTotalMatches, ULONG* pulUpdateID)
{
    return guarded([&] {
        return browseAt(controlUrl, ObjectID, BrowseFlag, Filter, ulStartingIndex, ulRequestedCount, SortCriteria,
                        pResult, pulNumberReturned, pulTotalMatches, pulUpdateID);
    });
}

HRESULT SearchAtControlUrl(const char* controlUrl, BSTR containerID, BSTR SearchCriteria, BSTR Filter,
                           ULONG ulStartingIndex, ULONG ulRequestedCount, BSTR SortCriteria, BSTR* pResult,
                           ULONG* pulNumberReturned, ULONG* pulTotalMatches, ULONG* pulUpdateID)
{
    return guarded([&] {
        return searchAt(controlUrl, containerID, SearchCriteria, Filter, ulStartingIndex, ulRequestedCount,
                        SortCriteria, pResult, pulNumberReturned, pulTotalMatches, pulUpdateID);
    });
}

HRESULT GetSearchCapabilitiesAtControlUrl(const char* controlUrl, BSTR* SearchCapabilities)
{
    return guarded([&] { return getSearchCapabilitiesAt(controlUrl, SearchCapabilities); });
}

}  // namespace kvx::soap
