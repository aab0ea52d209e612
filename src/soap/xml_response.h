// Reading the output arguments of a SOAP reply.
//
// A worker with outputs makes one document per call (CreateXmlDocument), loads the whole reply
// body into it (OpenResponseDocument) and reads each output by an expression of the form
// "//Name" (ReadOutputText, ReadOutputNumber). The expression selects the first element in
// document order, anywhere in the reply, whose name is exactly Name as written: the envelope,
// body and response elements carry a prefix ("s:Body", "u:BrowseResponse") and never match,
// while the unqualified argument elements of a UPnP reply do.
//
// The text read is the element's text content with entity references resolved: an escaped
// DIDL-Lite Result comes back as markup. Text outputs become new BSTRs owned by the caller.
// Nothing is kept between calls, and a document is used by one thread only.
#ifndef KVXCPS_SOAP_XML_RESPONSE_H
#define KVXCPS_SOAP_XML_RESPONSE_H

#include <kvxcps/com.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include <pugixml.hpp>

#include "platform/owned_bytes.h"
#include "platform/xml.h"

namespace kvx::soap {

// The largest reply body loaded as a document. Browse replies of several megabytes are
// ordinary for a big library (minidlna caps one at about 2 MB, rygel sent 3.1 MB for 4408
// items); this leaves room for servers that do not cap theirs.
inline constexpr std::size_t kMaxResponseDocumentBytes = 64 * 1024 * 1024;
// The most nodes (elements, texts, attributes) a reply document may build. A DOM costs far
// more than the text it is read from (about 17 bytes per input byte for a document of tiny
// elements), so the byte bound alone would let one reply make us allocate over a gigabyte. A
// real reply is an envelope of a dozen nodes whose Result is one escaped text; this leaves
// room for servers that write more while keeping the DOM of any reply to a few megabytes.
inline constexpr std::size_t kMaxResponseNodes = 64 * 1024;

// One reply document. The document element and every node selected from it are handles into
// it and live as long as it does.
class ResponseDocument {
public:
    ResponseDocument() = default;
    ResponseDocument(const ResponseDocument&) = delete;
    ResponseDocument& operator=(const ResponseDocument&) = delete;

private:
    friend pugi::xml_node OpenResponseDocument(ResponseDocument& document, std::string_view reply) noexcept;
    friend pugi::xml_node OpenResponseDocumentInPlace(ResponseDocument& document, platform::OwnedBytes reply) noexcept;
    friend pugi::xml_node OpenResponseDocumentTakingText(ResponseDocument& document, platform::OwnedBytes reply,
                                                         std::string_view name) noexcept;
    friend HRESULT ReadOutputText(ResponseDocument& document, pugi::xml_node documentElement, const char* expression,
                                  BSTR* out) noexcept;
    friend HRESULT ReadOutputNumber(const ResponseDocument& document, pugi::xml_node documentElement,
                                    const char* expression, ULONG* out) noexcept;
    void clear() noexcept;
    platform::OwnedBytes buffer_;    // the reply an in-place document was built in, or the taken text's
    std::unique_ptr<char[]> shell_;  // the reply without its taken text, which the document was built in
    std::unique_ptr<platform::XmlDocument> parsed_;
    pugi::xml_node takenElement_;  // the element whose text was taken out, or null
    std::string_view takenText_;   // its text, decoded, in buffer_
    bool textGiven_ = false;       // the taken text went into a BSTR
};

// A new, empty document; null only when memory runs out (the worker then returns E_POINTER).
std::unique_ptr<ResponseDocument> CreateXmlDocument() noexcept;

// Loads the whole reply body `reply` (UTF-8) into `document`, replacing what it held, and
// returns its document element: a null node when the reply does not parse, is larger than
// kMaxResponseDocumentBytes or would build more than kMaxResponseNodes nodes (the worker then
// returns E_FAIL). The node count is bounded before anything is built.
pugi::xml_node OpenResponseDocument(ResponseDocument& document, std::string_view reply) noexcept;

// OpenResponseDocument over a reply the document takes over and is built in, without a copy.
pugi::xml_node OpenResponseDocumentInPlace(ResponseDocument& document, platform::OwnedBytes reply) noexcept;

// OpenResponseDocumentInPlace for a reply with one long text output, the Result of Browse and
// Search: an escaped DIDL-Lite of megabytes whose entity references would each stop the
// parser's scan. The text run after the first "<name>" is cut out and the rest of the reply is
// parsed with one placeholder character in its place; when that document's "//name" element
// holds exactly the placeholder, the original reply parses to the same document with the run
// as that element's only text, which is then decoded here once, as the parser decodes text
// (entity and character references, line ends). Otherwise, or when the run is white space
// only, holds a NUL or ends the reply, the whole reply is parsed as OpenResponseDocumentInPlace
// parses it. Either way the same replies are accepted and refused, with the same outputs.
// A reply received with com::bstrRoomBefore(reply.size) bytes of room before it gives the
// taken text's BSTR in its own block (com::bstrFromUtf8InBlock).
pugi::xml_node OpenResponseDocumentTakingText(ResponseDocument& document, platform::OwnedBytes reply,
                                              std::string_view name) noexcept;

// Selects `expression` (e.g. "//SortCaps") in the document of `documentElement` and stores
// the selected element's text as a new BSTR in `*out`, which is overwritten without being
// freed (an out-parameter). Results: S_OK; E_FAIL when no element is selected (or the
// expression is invalid, or `documentElement` is null), `*out` untouched; E_POINTER when an
// element was found but `out` is null; E_OUTOFMEMORY when the BSTR cannot be allocated.
HRESULT ReadOutputText(pugi::xml_node documentElement, const char* expression, BSTR* out) noexcept;
// ReadOutputText on a document of OpenResponseDocumentTakingText: the taken text when the
// element selected is the one it was taken from, and in its place when the element selected
// holds that one. That text goes into its BSTR once, in the reply's block when it has the room:
// a later read of that element, or of one that holds it, is E_FAIL.
HRESULT ReadOutputText(ResponseDocument& document, pugi::xml_node documentElement, const char* expression,
                       BSTR* out) noexcept;

// The same selection and text as ReadOutputText, read as a decimal number: leading white space
// skipped, one optional sign, digits taken up to the first non-digit, modulo 2^32; a text
// without leading digits gives 0. A minus sign negates modulo 2^32, so the "-1" that servers
// send for a connection's absent RCS or AVTransport ID reads as 0xFFFFFFFF (-1 as a signed
// 32-bit value) and not as the valid ID 0. Results: S_OK; E_FAIL when no element is selected;
// E_POINTER when `out` is null.
HRESULT ReadOutputNumber(pugi::xml_node documentElement, const char* expression, ULONG* out) noexcept;
// ReadOutputNumber on a document of OpenResponseDocumentTakingText: an element selected that
// holds the one whose text was taken out reads that text in its place (E_FAIL once it was given).
HRESULT ReadOutputNumber(const ResponseDocument& document, pugi::xml_node documentElement, const char* expression,
                         ULONG* out) noexcept;

// An upper bound of the nodes (elements, texts, attributes, CDATA sections) that parsing
// `reply` builds, counted no further than just past `limit`. Comments and processing
// instructions build none; a text run builds at most one.
std::size_t ResponseNodeBound(std::string_view reply, std::size_t limit) noexcept;

// The number reading of ReadOutputNumber on a text, for callers that hold the text already.
ULONG ParseOutputNumber(std::string_view text) noexcept;

}  // namespace kvx::soap

#endif  // KVXCPS_SOAP_XML_RESPONSE_H
