// The CreateObject exchange of an upload: the request composed, posted to the server's
// ContentDirectory control URL, and the ObjectID and importUri taken from the reply.
//
// The reply is read as text rather than parsed: the item inside Result stands there escaped
// once, so one unescape pass over the whole reply turns it into markup in which the ObjectID
// element and the importUri attribute are found by name.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "controlpoint/device_model.h"
#include "http/post_client.h"
#include "platform/log.h"
#include "platform/text.h"
#include "transfer/upload.h"

namespace kvx::xfer {
namespace {

constexpr std::string_view kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
    "<s:Body><u:CreateObject xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">\r\n<ContainerID>";
constexpr std::string_view kEnvelopeMiddle = "</ContainerID>\r\n<Elements>";
constexpr std::string_view kEnvelopeTail = "</Elements>\r\n</u:CreateObject>\r\n</s:Body></s:Envelope>";

constexpr std::string_view kDidlOpen =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">";

using platform::xmlEscape;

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

int failed(int code)
{
    log::Printf(log::Level::debug, ">>> ERROR >> %d\n", code);
    return code;
}

// Posts the request and collects the whole reply body. 1, or a kCreate... code.
int exchange(const char* targetUrl, const std::string& body, std::string& reply)
{
    PostContextPtr context(new (std::nothrow) http::HttpPostContext{});
    if (!context) return kCreateNoContext;
    const std::string header = CreateObjectActionLine();
    const int sent =
        http::HttpPostSend(context.get(), targetUrl, header.c_str(), header.size(), body.data(), body.size());
    if (sent <= 0) {
        log::Printf(log::Level::debug, ">>> HTTP POST CONNECT >> ERR >> %d\n", sent);
        return kCreateSendFailed;
    }
    char piece[http::kReadBufferBytes];
    for (;;) {
        std::size_t count = 0;
        if (http::HttpPostRead(context.get(), piece, &count) <= 0 || count == 0) break;
        if (reply.size() + count > kMaxCreateReplyBytes) return kCreateReplyTooLong;
        reply.append(piece, count);
    }
    return 1;
}

// The bytes between `open` (searched from `from`) and the next `close` after it, as the two
// Find functions take them. Codes -3 and -4 when either is missing.
int between(const std::string& text, std::size_t from, char open, char close, std::size_t maxBytes, std::string& out)
{
    const std::size_t start = text.find(open, from);
    if (start == std::string::npos) return -3;
    const std::size_t end = text.find(close, start + 1);
    if (end == std::string::npos) return -4;
    const std::size_t length = end - start - 1;
    if (length == 0 || length > maxBytes) return -5;
    out.assign(text, start + 1, length);
    return static_cast<int>(length);
}

}  // namespace

std::string ComposeDidlItem(const UploadItem& item)
{
    std::string out(kDidlOpen);
    out.append("<item id=\"\" parentID=\"").append(xmlEscape(item.containerID)).append("\" restricted=\"0\">");
    out.append("<dc:title>").append(xmlEscape(item.title)).append("</dc:title>");
    out.append("<upnp:class>").append(xmlEscape(item.upnpClass)).append("</upnp:class>");
    out.append("<res protocolInfo=\"").append(xmlEscape(item.protocolInfo)).append("\"></res>");
    out.append("</item></DIDL-Lite>");
    return out;
}

std::string ComposeCreateObjectBody(std::string_view containerId, std::string_view elements)
{
    std::string out(kEnvelopeHead);
    out.append(xmlEscape(containerId)).append(kEnvelopeMiddle);
    out.append(xmlEscape(elements)).append(kEnvelopeTail);
    return out;
}

std::string CreateObjectActionLine()
{
    return std::string("SOAPACTION: \"") + cp::kContentDirectory1 + "#CreateObject\"";
}

int FindObjectID(const char* text, std::string& out)
{
    if (!text) return -1;
    const std::string copy(text);
    const std::size_t name = copy.find("ObjectID");
    if (name == std::string::npos) return -2;
    return between(copy, name, '>', '<', kMaxObjectIdBytes, out);
}

int FindImportUri(const char* text, std::string& out)
{
    if (!text) return -1;
    const std::string copy(text);
    if (copy.find("Result") == std::string::npos) return -2;
    const std::size_t name = copy.find("importUri");
    if (name == std::string::npos) return -2;
    return between(copy, name, '"', '"', kMaxImportUriBytes, out);
}

std::size_t XmlUnescapeInPlace(std::string& text)
{
    static constexpr struct {
        std::string_view entity;
        char character;
    } kEntities[] = {{"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::size_t write = 0;
    for (std::size_t read = 0; read < text.size();) {
        char c = text[read];
        std::size_t used = 1;
        if (c == '&') {
            const std::string_view rest = std::string_view(text).substr(read);
            for (const auto& [entity, character] : kEntities) {
                if (rest.substr(0, entity.size()) == entity) {
                    c = character;
                    used = entity.size();
                    break;
                }
            }
        }
        text[write++] = c;
        read += used;
    }
    text.resize(write);
    return write;
}

int CreateObjectOnDMS(const char* containerId, const char* elements, const char* targetUrl, CreateObjectReply* reply)
{
    if (!containerId || !elements || !targetUrl || !reply) return failed(kCreateMissingArgument);
    std::string text;
    try {
        const std::string body = ComposeCreateObjectBody(containerId, elements);
        if (const int code = exchange(targetUrl, body, text); code <= 0) return failed(code);
    } catch (const std::bad_alloc&) {
        return failed(kCreateNoMemory);
    }
    if (text.empty()) return failed(kCreateEmptyReply);
    log::Write(log::Level::debug, text);
    // The text is UTF-8 as it came; here that is already the form the transfer client takes.
    XmlUnescapeInPlace(text);
    std::string objectId, importUri;
    if (FindObjectID(text.c_str(), objectId) <= 0) return failed(kCreateNoObjectId);
    log::Printf(log::Level::debug, ">> Container ID %s\n", objectId.c_str());
    if (FindImportUri(text.c_str(), importUri) <= 0) return failed(kCreateNoImportUri);
    // The value stood escaped as an attribute inside the escaped Result: undo its own level too.
    XmlUnescapeInPlace(importUri);
    log::Printf(log::Level::debug, ">> import URI %s\n", importUri.c_str());
    reply->objectId = std::move(objectId);
    reply->importUri = std::move(importUri);
    return 1;
}

}  // namespace kvx::xfer
