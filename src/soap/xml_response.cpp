#include "soap/xml_response.h"

#include <cstring>
#include <new>
#include <string>

#include "http/failure.h"
#include "platform/com/bstr.h"

namespace kvx::soap {
namespace {

// The element that `expression` selects, or a null node. pugixml reports an invalid
// expression (and a failed allocation while evaluating) by throwing; neither leaves here.
pugi::xml_node selectElement(pugi::xml_node documentElement, const char* expression) noexcept
{
    if (!documentElement || !expression) return {};
    try {
        const pugi::xpath_node selected = documentElement.select_node(expression);
        const pugi::xml_node node = selected.node();
        return node.type() == pugi::node_element ? node : pugi::xml_node{};
    } catch (...) {
        return {};
    }
}

bool isText(const pugi::xml_node& node)
{
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// Calls `sink` with every text and CDATA piece below `element`, in document order. Walks
// without recursion, so the depth of the reply does not matter.
template <typename Sink>
void forEachTextPiece(const pugi::xml_node& element, Sink&& sink)
{
    pugi::xml_node node = element.first_child();
    while (node && node != element) {
        if (isText(node)) sink(std::string_view(node.value()));
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node != element && !node.next_sibling()) node = node.parent();
        if (node != element) node = node.next_sibling();
    }
}

// The element's text content. The usual output element holds one text node, which is viewed
// in place (a Browse Result of megabytes is not copied here); only mixed content is joined
// into `storage`.
std::string_view textContent(const pugi::xml_node& element, std::string& storage)
{
    std::string_view single;
    std::size_t pieces = 0;
    forEachTextPiece(element, [&](std::string_view piece) {
        if (pieces++ == 0) single = piece;
    });
    if (pieces <= 1) return single;
    forEachTextPiece(element, [&](std::string_view piece) { storage.append(piece); });
    return storage;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A reply without the output element `expression` ("//Result") selects: noted, E_FAIL.
HRESULT missingOutput(const char* expression) noexcept
{
    std::string_view name(expression ? expression : "");
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    http::NoteFailure(http::ProtocolFailure("the reply has no " + std::string(name) + " element"));
    return E_FAIL;
}

}  // namespace

std::unique_ptr<ResponseDocument> CreateXmlDocument() noexcept
{
    return std::unique_ptr<ResponseDocument>(new (std::nothrow) ResponseDocument());
}

std::size_t ResponseNodeBound(std::string_view reply, std::size_t limit) noexcept
{
    const char* p = reply.data();
    const char* const end = p + reply.size();
    std::size_t count = 1;  // a text run after the last markup
    // The end of a construct that starts at `p`: just past the first `terminator`, or the end.
    const auto skipPast = [&](std::string_view terminator) {
        const std::string_view rest(p, static_cast<std::size_t>(end - p));
        const std::size_t at = rest.find(terminator);
        p = at == std::string_view::npos ? end : p + at + terminator.size();
    };
    const auto startsWith = [&](std::string_view prefix) {
        return static_cast<std::size_t>(end - p) >= prefix.size() && std::string_view(p, prefix.size()) == prefix;
    };
    while (p < end && count <= limit) {
        // Text is skipped whole: an escaped Result of megabytes holds no markup.
        const auto* open = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)));
        if (!open) break;
        p = open + 1;
        count += 2;  // this markup and the text run before it
        if (startsWith("!--")) {
            skipPast("-->");
        } else if (startsWith("![CDATA[")) {
            skipPast("]]>");
        } else if (startsWith("?")) {
            skipPast("?>");
        } else {
            // A tag: each "=" outside a quoted value starts an attribute.
            while (p < end && *p != '>') {
                if (*p == '"' || *p == '\'') {
                    const auto* close =
                        static_cast<const char*>(std::memchr(p + 1, *p, static_cast<std::size_t>(end - p - 1)));
                    p = close ? close + 1 : end;
                    continue;
                }
                if (*p == '=') ++count;
                ++p;
            }
        }
    }
    return count;
}

pugi::xml_node OpenResponseDocumentInPlace(ResponseDocument& document, std::unique_ptr<char[]> reply,
                                           std::size_t size) noexcept
{
    document.parsed_.reset();
    document.buffer_ = std::move(reply);
    if (ResponseNodeBound(std::string_view(document.buffer_.get(), size), kMaxResponseNodes) > kMaxResponseNodes)
        return {};
    try {
        platform::XmlOptions options;
        options.maxBytes = kMaxResponseDocumentBytes;
        document.parsed_ = platform::parseXmlInPlace(document.buffer_.get(), size, nullptr, options);
    } catch (...) {
        document.parsed_.reset();
    }
    return document.parsed_ ? document.parsed_->documentElement() : pugi::xml_node{};
}

pugi::xml_node OpenResponseDocument(ResponseDocument& document, std::string_view reply) noexcept
{
    document.parsed_.reset();
    document.buffer_.reset();
    if (ResponseNodeBound(reply, kMaxResponseNodes) > kMaxResponseNodes) return {};
    try {
        platform::XmlOptions options;
        options.maxBytes = kMaxResponseDocumentBytes;
        document.parsed_ = platform::parseXml(reply, nullptr, options);
    } catch (...) {
        document.parsed_.reset();
    }
    if (!document.parsed_ || !document.parsed_->documentElement()) {
        http::NoteFailure(http::ProtocolFailure("the reply is not an XML document"));
        return {};
    }
    return document.parsed_->documentElement();
}

HRESULT ReadOutputText(pugi::xml_node documentElement, const char* expression, BSTR* out) noexcept
{
    const pugi::xml_node element = selectElement(documentElement, expression);
    if (!element) return missingOutput(expression);
    if (!out) return E_POINTER;
    BSTR text = nullptr;
    try {
        std::string storage;
        text = com::bstrFromUtf8(textContent(element, storage));
    } catch (...) {
        text = nullptr;
    }
    if (!text) return E_OUTOFMEMORY;
    *out = text;
    return S_OK;
}

HRESULT ReadOutputNumber(pugi::xml_node documentElement, const char* expression, ULONG* out) noexcept
{
    const pugi::xml_node element = selectElement(documentElement, expression);
    if (!element) return missingOutput(expression);
    if (!out) return E_POINTER;
    try {
        std::string storage;
        *out = ParseOutputNumber(textContent(element, storage));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

ULONG ParseOutputNumber(std::string_view text) noexcept
{
    std::size_t pos = 0;
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    const bool negative = pos < text.size() && text[pos] == '-';
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) ++pos;
    ULONG value = 0;  // unsigned arithmetic wraps modulo 2^32, as the reading is defined
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        value = value * 10u + static_cast<ULONG>(text[pos] - '0');
    return negative ? 0u - value : value;
}

}  // namespace kvx::soap
