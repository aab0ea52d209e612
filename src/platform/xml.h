// Reading XML that comes from outside (device and service descriptions, event bodies, SOAP
// replies) over pugixml.
//
// Entities: texts come out decoded. "&amp;", "&lt;", "&#x41;" and the like become the
// characters they stand for, because a name written "Music &amp; Films" is "Music & Films" to
// everyone who reads it. An "&" that starts no known reference is kept as a literal "&"
// (pugixml leaves such a sequence as it is): minidlna writes a configured friendly name that
// holds "&" unescaped, and refusing that description would hide a real server for ever.
// XmlOptions::decodeEntities = false gives the texts exactly as written.
//
// Limits: a document over XmlOptions::maxBytes is refused before parsing, so memory stays
// proportional to the limit (pugixml needs up to about 25 bytes per input byte for documents
// made of tiny elements). A document nested deeper than maxDepth is refused after parsing
// (pugixml parses without recursion), so code that walks a tree recursively, such as device
// parsing over embedded device lists, is safe on every document handed out here. The helpers
// below walk iteratively.
//
// Names: pugixml knows nothing of namespaces; an element's name() is "prefix:local" as written.
// localName() drops the prefix; namespaceUri() and namespaceOfPrefix() resolve the xmlns
// declarations on the element and its ancestors. firstChild(), nextSibling() and childText()
// match child elements by local name, whatever their prefix.
#ifndef KVXCPS_PLATFORM_XML_H
#define KVXCPS_PLATFORM_XML_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace kvx::platform {

inline constexpr std::size_t kDefaultMaxXmlBytes = 16 * 1024 * 1024;
// UPnP descriptions, event bodies, SOAP envelopes and DIDL-Lite are all under ten levels
// deep; far more than that is no document we read.
inline constexpr std::size_t kDefaultMaxXmlDepth = 64;

struct XmlOptions {
    std::size_t maxBytes = kDefaultMaxXmlBytes;
    std::size_t maxDepth = kDefaultMaxXmlDepth;  // the document element is at depth 1
    bool decodeEntities = true;
    // On a syntax error, hand out the document with the nodes read before the error instead of
    // nothing (for callers that walk whatever was found). Size and depth errors never do.
    bool keepPartial = false;
};

enum class XmlStatus {
    Ok,
    TooLarge,   // over maxBytes; not parsed
    TooDeep,    // nested deeper than maxDepth
    Malformed,  // the parser's status and offset tell where and why
};

struct XmlError {
    XmlStatus status = XmlStatus::Ok;
    pugi::xml_parse_status parserStatus = pugi::status_ok;
    std::ptrdiff_t offset = 0;  // of the fault in the input, for Malformed
    std::string description() const;
};

// A parsed document. Nodes taken from it are handles into it and live as long as it does.
class XmlDocument {
public:
    pugi::xml_node documentElement() const { return document_.document_element(); }
    const pugi::xml_document& document() const { return document_; }

private:
    friend std::unique_ptr<XmlDocument> parseXml(std::string_view, XmlError*, const XmlOptions&);
    friend std::unique_ptr<XmlDocument> parseXmlInPlace(char*, std::size_t, XmlError*, const XmlOptions&);
    pugi::xml_document document_;
};

// Parses `text` (exactly its length; bytes after the document element are the parser's
// concern, zero padding included). Returns null on failure with the reason in `*error` (when
// given), except as XmlOptions::keepPartial says; on success `*error` is set to Ok.
std::unique_ptr<XmlDocument> parseXml(std::string_view text, XmlError* error = nullptr,
                                      const XmlOptions& options = XmlOptions{});

// parseXml over a buffer the caller gives up for it: the document is built in `text` itself
// (no copy is made), which it rewrites, and which must outlive the document and stay unchanged.
std::unique_ptr<XmlDocument> parseXmlInPlace(char* text, std::size_t size, XmlError* error = nullptr,
                                             const XmlOptions& options = XmlOptions{});

// The name without its prefix: "e:property" gives "property". "" for a null node.
std::string_view localName(const pugi::xml_node& node);
// The prefix of the name: "e:property" gives "e", "property" gives "".
std::string_view prefixOf(const pugi::xml_node& node);
// The namespace of an element: that of its prefix, or the default namespace in scope.
// "" when none is declared.
std::string_view namespaceUri(const pugi::xml_node& node);
// The namespace that `prefix` names at `node` ("" asks for the default namespace), from the
// nearest xmlns declaration on the node or its ancestors. "" when not declared; "xml" is
// predeclared.
std::string_view namespaceOfPrefix(const pugi::xml_node& node, std::string_view prefix);

// The first child element of `node` with this local name; a null node when none.
pugi::xml_node firstChild(const pugi::xml_node& node, std::string_view localName);
// The next sibling element after `node` with this local name; a null node when none.
pugi::xml_node nextSibling(const pugi::xml_node& node, std::string_view localName);
// The text directly inside `node`: its text and CDATA children, concatenated, in order
// (comments and child elements are skipped). "" for a null node.
std::string innerText(const pugi::xml_node& node);
// innerText(firstChild(node, localName)): "" when the child is missing.
std::string childText(const pugi::xml_node& node, std::string_view localName);
// The value of the first attribute whose name matches `name` case-insensitively.
std::optional<std::string_view> attributeIgnoreCase(const pugi::xml_node& node, std::string_view name);

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_XML_H
