/*
 * Describes each action as data and carries out any of them with one runner. runAction turns
 * exceptions into result codes around run, which checks the caller's values against the shape,
 * finds the service through DeviceAccess, composes the request, sends it and hands the reply to
 * readOutputs. The checks that need no reply come before the exchange, so a failure there sends
 * nothing. Failures of the lookup, the URL, the exchange and the reply's status are also noted
 * through http::NoteFailure, with the reason the result code cannot carry.
 */
#include "soap/action_table.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <string>

#include "controlpoint/device_model.h"
#include "http/failure.h"
#include "platform/net_addresses.h"
#include "platform/resolve.h"
#include "platform/text.h"
#include "soap/device_access.h"
#include "soap/soap_request.h"
#include "soap/xml_response.h"

namespace kvx::soap {
namespace {

using cp::kConnectionManager1;
using cp::kContentDirectory1;
constexpr ArgForm kText = ArgForm::Text;
constexpr ArgForm kNumber = ArgForm::Number;

// Arguments are paired with the caller's values by position, and only their forms are compared.
// Both rows here are Text, so swapping them would pass matches() and send each URI under the
// other's name.
constexpr InArgShape kSourceDestinationIn[] = {{"SourceURI", kText}, {"DestinationURI", kText}};
constexpr InArgShape kTransferIdIn[] = {{"TransferID", kNumber}};
constexpr InArgShape kObjectIdIn[] = {{"ObjectID", kText}};
constexpr InArgShape kResourceUriIn[] = {{"ResourceURI", kText}};
constexpr InArgShape kUpdateObjectIn[] = {{"ObjectID", kText}, {"CurrentTagValue", kText}, {"NewTagValue", kText}};
constexpr InArgShape kCreateObjectIn[] = {{"ContainerID", kText}, {"Elements", kText}};
constexpr InArgShape kCreateReferenceIn[] = {{"ContainerID", kText}, {"ObjectID", kText}};
constexpr InArgShape kConnectionIdIn[] = {{"ConnectionID", kNumber}};

constexpr OutArgShape kTransferIdOut[] = {{"TransferID", kNumber}};
// The length and the total are Text as well, so callers must pass BSTR slots for all three; a
// Number slot is turned down with E_INVALIDARG.
constexpr OutArgShape kTransferProgressOut[] = {
    {"TransferStatus", kText}, {"TransferLength", kText}, {"TransferTotal", kText}};
constexpr OutArgShape kCreateObjectOut[] = {{"ObjectID", kText}, {"Result", kText}};
constexpr OutArgShape kSortCapsOut[] = {{"SortCaps", kText}};
// The output argument is named Id in ContentDirectory:1, and minidlna, gerbera and rygel all
// answer <Id>; a server that names it after its state variable is still read.
constexpr OutArgShape kSystemUpdateIdOut[] = {{"Id", kNumber, "SystemUpdateID"}};
constexpr OutArgShape kNewIdOut[] = {{"NewID", kText}};
// The order is also the order of writing. If PeerConnectionID cannot be read, the four outputs
// before it are already written, and Direction and Status are left untouched.
constexpr OutArgShape kConnectionInfoOut[] = {{"RcsID", kNumber},
                                              {"AVTransportID", kNumber},
                                              {"ProtocolInfo", kText},
                                              {"PeerConnectionManager", kText},
                                              {"PeerConnectionID", kNumber},
                                              {"Direction", kText},
                                              {"Status", kText}};
constexpr OutArgShape kProtocolInfoOut[] = {{"Source", kText}, {"Sink", kText}};
// gerbera 1.1 answers <ConnectionID> although its service description declares ConnectionIDs.
constexpr OutArgShape kConnectionIdsOut[] = {{"ConnectionIDs", kText, "ConnectionID"}};

// Equal length and equal forms are what let composeRequest index the shape by the position of a
// value without checks of its own.
bool matches(std::span<const InArgShape> shapes, std::span<const InValue> values)
{
    if (shapes.size() != values.size()) return false;
    for (std::size_t i = 0; i < shapes.size(); ++i)
        if (shapes[i].form != values[i].form) return false;
    return true;
}

// Compares forms only. A slot with a null target passes, so the action is still sent and the null
// shows up only when the output is read.
bool matches(std::span<const OutArgShape> shapes, std::span<const OutSlot> slots)
{
    if (shapes.size() != slots.size()) return false;
    for (std::size_t i = 0; i < shapes.size(); ++i)
        if (shapes[i].form != slots[i].form) return false;
    return true;
}

// Relies on matches() having passed: `shape.in` is indexed by the positions of `in`. A text that
// cannot be sent does not stop the loop; the caller asks the finished request with valid().
SoapRequest composeRequest(const ActionShape& shape, std::span<const InValue> in)
{
    SoapRequest request(shape.serviceType, shape.action);
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i].form == ArgForm::Text)
            request.text(shape.in[i].element, in[i].text);
        else
            request.number(shape.in[i].element, in[i].number);
    }
    return request;
}

HRESULT readOne(pugi::xml_node root, const char* element, const OutSlot& slot)
{
    // The path "//Id" finds the element at any depth, so the name of the response element around
    // it need not be known.
    const std::string expression = std::string("//") + element;
    return slot.form == ArgForm::Text ? ReadOutputText(root, expression.c_str(), slot.text)
                                      : ReadOutputNumber(root, expression.c_str(), slot.number);
}

HRESULT readOutput(pugi::xml_node root, const OutArgShape& shape, const OutSlot& slot)
{
    const HRESULT hr = readOne(root, shape.element, slot);
    // Only E_FAIL leads to the second name; another error, such as a null out-parameter, is
    // returned at once. For GetSystemUpdateID, "Id" is tried first and "SystemUpdateID" after it.
    // A shape without a fallback keeps the first result.
    if (hr == E_FAIL && shape.fallbackElement) return readOne(root, shape.fallbackElement, slot);
    return hr;
}

HRESULT readOutputs(std::string_view reply, std::span<const OutArgShape> shapes, std::span<const OutSlot> slots)
{
    const std::unique_ptr<ResponseDocument> document = CreateXmlDocument();
    if (!document) {
        http::NoteFailure(http::ProtocolFailure("no memory for the reply's document"));
        return E_POINTER;
    }
    // `root` is a handle into `document`, which therefore has to stay alive until the last output
    // is read.
    const pugi::xml_node root = OpenResponseDocument(*document, reply);
    if (!root) return E_FAIL;
    // Stops at the first output that fails and returns its code; nothing already written is taken
    // back.
    for (std::size_t i = 0; i < shapes.size(); ++i)
        if (const HRESULT hr = readOutput(root, shapes[i], slots[i]); FAILED(hr)) return hr;
    return S_OK;
}

// The reason of an exchange that got no reply, or a reply outside 2xx, for the thread's record.
// A time-out says which wait ran out, with its bound: the exchange reports the idle and the
// whole-exchange bound alike, so the time it took (`took`) tells them apart.
http::Failure exchangeFailure(const platform::HttpExchangeResult& reply, const platform::HttpExchangeLimits& limits,
                              platform::Duration took)
{
    using platform::HttpExchangeError;
    // The connect wait is cut short by whichever bound is smaller: with 5 s to connect and 3 s in
    // total, the failure names 3 s.
    if (reply.error == HttpExchangeError::ConnectTimeout)
        return http::ConnectTimeoutFailure(std::min(limits.connectTimeout, limits.totalTimeout));
    if (reply.error == HttpExchangeError::Timeout) {
        // With an idle bound of 10 s and a total of 30 s, a time-out after 12 s is reported as 10
        // s of silence, and one after 30 s as the total running out.
        return took >= limits.totalTimeout ? http::TotalTimeFailure(limits.totalTimeout)
                                           : http::SilenceFailure(limits.idleTimeout);
    }
    if (!reply.ok()) {
        // The system's error code is preferred because it is more specific; without one, the name
        // of the exchange error has to do.
        if (reply.systemError != 0) return http::SystemFailure(reply.systemError);
        return http::ProtocolFailure(platform::toString(reply.error));
    }
    // A SOAP fault (500) says why in its UPnPError; any other status by its reason phrase.
    if (std::optional<http::Failure> fault = http::ReadSoapFault(reply.body)) {
        // The fault is read from the body alone, so the status and reason phrase are added from
        // the reply's head.
        fault->httpStatus = reply.status();
        fault->httpReason = reply.head.reason;
        return *fault;
    }
    return http::HttpStatusFailure(reply.status(), reply.head.reason);
}

// The step an exchange failed in: the connect, or the exchange as a whole; none (the action)
// when the server answered.
std::string exchangeStep(const platform::HttpExchangeResult& reply, const std::string& host, uint16_t port)
{
    using platform::HttpExchangeError;
    // A reply with status 500 still counts as ok() here, since the exchange itself worked; the
    // status is judged separately in run.
    if (reply.ok()) return {};
    const bool connecting = reply.error == HttpExchangeError::ConnectFailed ||
                            reply.error == HttpExchangeError::ConnectTimeout ||
                            reply.error == HttpExchangeError::SocketFailed;
    return (connecting ? "connect to " : "exchange with ") + host + ":" + std::to_string(port);
}

// The failure of a step before anything was sent, noted with its reason; E_FAIL.
HRESULT refused(std::string reason)
{
    // Returns E_FAIL so that a caller can note the reason and leave in one statement.
    http::NoteFailure(http::ProtocolFailure(std::move(reason)));
    return E_FAIL;
}

HRESULT run(IKVXUpnpDevice* device, const ActionShape& shape, std::span<const InValue> in, std::span<const OutSlot> out,
            const platform::HttpExchangeLimits& limits)
{
    // Must come first, as the later steps index shape and values together. No reason is noted for
    // this mismatch.
    if (!matches(shape.in, in) || !matches(shape.out, out)) return E_INVALIDARG;
    // Stays in scope to the end of the function: its destructor releases the interface the record
    // was taken from, and `controlUrl` below refers into that record's service.
    DeviceAccess access(device, shape.serviceType);
    if (!access.ok()) return E_FAIL;  // the access noted why
    if (!access.service()->ControlURL) return refused("the service has no control URL");
    const SoapRequest soap = composeRequest(shape, in);
    if (!soap.valid()) {
        // Called only to note the reason; its E_FAIL is dropped because a text that cannot be sent
        // is the caller's argument error.
        refused(soap.refusal());
        return E_INVALIDARG;
    }
    const std::string& controlUrl = *access.service()->ControlURL;
    const auto url = platform::splitHttpUrl(controlUrl);
    if (!url) return refused("the control URL " + controlUrl + " is no http URL");
    // A name is looked up with a bounded wait on the caller's thread, as the other blocking
    // clients do; a dotted address needs no lookup.
    const auto address = platform::resolveIPv4(url->address);
    if (!address) return refused("the control URL " + controlUrl + " names no host that resolves to an IPv4 address");

    // The header text is composed from the host and port as the URL gives them, while the
    // connection goes to the resolved address.
    const std::string header = composeHeaderText(url->address, url->port, shape.serviceType, shape.action);
    const std::string body = soap.body();
    platform::HttpExchangeRequest request;
    request.address = *address;
    request.port = url->port;
    request.target = url->path;
    request.headerText = header;
    request.body = body;
    platform::HttpExchangeLimits bounded = limits;
    // The cap only ever lowers the limit: 64 MiB becomes 256 KiB, but a caller's 1 KiB stays 1
    // KiB.
    bounded.maxBodyBytes = std::min(bounded.maxBodyBytes, kMaxActionReplyBytes);
    // The steady clock is used so that a change of the system time cannot distort `took`, on which
    // the choice between the two time-out reasons depends.
    const auto start = std::chrono::steady_clock::now();
    const platform::HttpExchangeResult reply = platform::httpExchange(request, bounded);
    // ok() is tested first, so the status is looked at only when there is a reply.
    if (!reply.ok() || reply.status() < 200 || reply.status() > 299) {
        const auto took = std::chrono::duration_cast<platform::Duration>(std::chrono::steady_clock::now() - start);
        http::NoteFailure(exchangeFailure(reply, bounded, took), exchangeStep(reply, url->address, url->port));
        return E_FAIL;
    }
    // Applies to actions without outputs too: DestroyObject answered with 200 and no body is a
    // failure.
    if (reply.body.empty()) return refused("the reply has no body");
    // Without outputs the body is not parsed, so its content does not affect the result.
    if (shape.out.empty()) return S_OK;
    return readOutputs(reply.body, shape.out, out);
}

}  // namespace

// The spans refer to the constexpr arrays above, which live as long as the program. An empty {}
// means no arguments on that side, and the caller then passes an empty span. The extern
// declarations in the header give these const objects external linkage.
const ActionShape kExportResource{kContentDirectory1, "ExportResource", kSourceDestinationIn, kTransferIdOut};
const ActionShape kStopTransferResource{kContentDirectory1, "StopTransferResource", kTransferIdIn, {}};
const ActionShape kDestroyObject{kContentDirectory1, "DestroyObject", kObjectIdIn, {}};
const ActionShape kDeleteResource{kContentDirectory1, "DeleteResource", kResourceUriIn, {}};
const ActionShape kUpdateObject{kContentDirectory1, "UpdateObject", kUpdateObjectIn, {}};
const ActionShape kGetTransferProgress{kContentDirectory1, "GetTransferProgress", kTransferIdIn, kTransferProgressOut};
const ActionShape kCreateObject{kContentDirectory1, "CreateObject", kCreateObjectIn, kCreateObjectOut};
const ActionShape kGetSortCapabilities{kContentDirectory1, "GetSortCapabilities", {}, kSortCapsOut};
const ActionShape kGetSystemUpdateID{kContentDirectory1, "GetSystemUpdateID", {}, kSystemUpdateIdOut};
const ActionShape kImportResource{kContentDirectory1, "ImportResource", kSourceDestinationIn, kTransferIdOut};
const ActionShape kCreateReference{kContentDirectory1, "CreateReference", kCreateReferenceIn, kNewIdOut};
const ActionShape kGetCurrentConnectionInfo{kConnectionManager1, "GetCurrentConnectionInfo", kConnectionIdIn,
                                            kConnectionInfoOut};
const ActionShape kGetProtocolInfo{kConnectionManager1, "GetProtocolInfo", {}, kProtocolInfoOut};
const ActionShape kGetCurrentConnectionIDs{kConnectionManager1, "GetCurrentConnectionIDs", {}, kConnectionIdsOut};

std::span<const ActionShape* const> exchangeActions()
{
    // Static because the returned span does not own the array. The list is kept by hand, so a new
    // shape has to be added here as well as declared in the header.
    static const ActionShape* const all[] = {&kExportResource,  &kStopTransferResource,   &kDestroyObject,
                                             &kDeleteResource,  &kUpdateObject,           &kGetTransferProgress,
                                             &kCreateObject,    &kGetSortCapabilities,    &kGetSystemUpdateID,
                                             &kImportResource,  &kCreateReference,        &kGetCurrentConnectionInfo,
                                             &kGetProtocolInfo, &kGetCurrentConnectionIDs};
    return all;
}

HRESULT runAction(IKVXUpnpDevice* device, const ActionShape& shape, std::span<const InValue> in,
                  std::span<const OutSlot> out, const platform::HttpExchangeLimits& limits) noexcept
{
    // The function is noexcept, so an exception that got past these handlers would end the
    // process. Neither handler notes a reason, and outputs written before the throw stay written.
    try {
        return run(device, shape, in, out, limits);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace kvx::soap
