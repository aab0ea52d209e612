/*
 * Parses XML text with pugixml under size and depth limits, and reads names, namespaces and text
 * from the resulting nodes. Both entry points refuse oversized input and then go through
 * parseChecked, which runs the load passed to it, measures the tree with elementDepth and fills
 * the caller's XmlError. The document is held on the heap by a unique_ptr, so handing it out
 * leaves its nodes where they are. The string_views returned here refer to the document's text or
 * to a constant, so they must not outlive the document.
 */
#include "platform/xml.h"

#include <algorithm>

#include "platform/text.h"

namespace kvx::platform {
namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// The deepest element nesting below `top`, walked without recursion; stops counting once
// `limit` is passed.
std::size_t elementDepth(const pugi::xml_node& top, std::size_t limit)
{
    std::size_t deepest = 0;
    std::size_t depth = 0;
    pugi::xml_node node = top.first_child();
    while (node) {
        if (node.type() == pugi::node_element) {
            // `depth` counts the element's ancestors below `top`, so the element itself is one
            // deeper: the document element a gives 1, and an element b inside it gives 2.
            deepest = std::max(deepest, depth + 1);
            if (deepest > limit) return deepest;
            if (node.first_child()) {
                ++depth;
                node = node.first_child();
                continue;
            }
        }
        while (node && !node.next_sibling() && node != top) {
            node = node.parent();
            // A child of `top` already has depth 0, so the step up to `top` must not subtract, or
            // the unsigned count would wrap.
            if (node != top) --depth;
        }
        if (!node || node == top) break;
        node = node.next_sibling();
    }
    return deepest;
}

void report(XmlError* error, XmlStatus status, pugi::xml_parse_status parserStatus = pugi::status_ok,
            std::ptrdiff_t offset = 0)
{
    // All three fields are replaced, so an error object used for several parses keeps nothing from
    // an earlier one.
    if (error) *error = XmlError{status, parserStatus, offset};
}

}  // namespace

std::string XmlError::description() const
{
    switch (status) {
        case XmlStatus::Ok:
            return "no error";
        case XmlStatus::TooLarge:
            return "document too large";
        case XmlStatus::TooDeep:
            return "document nested too deeply";
        case XmlStatus::Malformed: {
            // A pugixml result is filled in only to borrow its wording for the status.
            pugi::xml_parse_result result;
            result.status = parserStatus;
            return std::string(result.description()) + " at offset " + std::to_string(offset);
        }
    }
    return "unknown";
}

namespace {

// Parses with `load` (a copying or an in-place pugixml load) and applies the checks of
// parseXml to the outcome.
template <class Load>
std::unique_ptr<XmlDocument> parseChecked(std::size_t size, XmlError* error, const XmlOptions& options, Load load,
                                          std::unique_ptr<XmlDocument> document)
{
    if (size > options.maxBytes) {
        report(error, XmlStatus::TooLarge);
        return nullptr;
    }
    unsigned flags = pugi::parse_default;
    // Only the decoding of references is switched off; the other default steps, such as line-end
    // normalisation, still apply.
    if (!options.decodeEntities) flags &= ~pugi::parse_escapes;
    const pugi::xml_parse_result result = load(*document, flags);
    // Tested before the parse result, because a failed load can leave a partial tree: one that is
    // both malformed and too deep is reported as TooDeep and is not handed out even with
    // keepPartial. With a limit of 64 the count stops at 65.
    if (elementDepth(document->document(), options.maxDepth) > options.maxDepth) {
        report(error, XmlStatus::TooDeep);
        return nullptr;
    }
    if (!result) {
        report(error, XmlStatus::Malformed, result.status, result.offset);
        return options.keepPartial ? std::move(document) : nullptr;
    }
    report(error, XmlStatus::Ok);
    return document;
}

}  // namespace

std::unique_ptr<XmlDocument> parseXml(std::string_view text, XmlError* error, const XmlOptions& options)
{
    if (text.size() > options.maxBytes) {
        report(error, XmlStatus::TooLarge);
        return nullptr;
    }
    // The load is a lambda written here because this function, unlike parseChecked, is a friend of
    // XmlDocument and may reach document_.
    return parseChecked(
        text.size(), error, options,
        [&](XmlDocument& d, unsigned flags) { return d.document_.load_buffer(text.data(), text.size(), flags); },
        std::make_unique<XmlDocument>());
}

std::unique_ptr<XmlDocument> parseXmlInPlace(char* text, std::size_t size, XmlError* error, const XmlOptions& options)
{
    if (size > options.maxBytes) {
        report(error, XmlStatus::TooLarge);
        return nullptr;
    }
    return parseChecked(
        size, error, options,
        [&](XmlDocument& d, unsigned flags) { return d.document_.load_buffer_inplace(text, size, flags); },
        std::make_unique<XmlDocument>());
}

std::string_view localName(const pugi::xml_node& node)
{
    const std::string_view name = node.name();
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view prefixOf(const pugi::xml_node& node)
{
    const std::string_view name = node.name();
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

std::string_view namespaceUri(const pugi::xml_node& node)
{
    if (node.type() != pugi::node_element) return {};
    return namespaceOfPrefix(node, prefixOf(node));
}

std::string_view namespaceOfPrefix(const pugi::xml_node& node, std::string_view prefix)
{
    if (prefix == "xml") return kXmlNamespace;
    const std::string wanted = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    // The nearest declaration wins. An empty one (xmlns="") ends the search as well, so it cancels
    // a default namespace declared further out.
    for (pugi::xml_node scope = node; scope; scope = scope.parent()) {
        if (scope.type() != pugi::node_element) continue;
        if (const pugi::xml_attribute declaration = scope.attribute(wanted.c_str())) return declaration.value();
    }
    return {};
}

pugi::xml_node firstChild(const pugi::xml_node& node, std::string_view name)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && localName(child) == name) return child;
    }
    return {};
}

pugi::xml_node nextSibling(const pugi::xml_node& node, std::string_view name)
{
    for (pugi::xml_node sibling = node.next_sibling(); sibling; sibling = sibling.next_sibling()) {
        if (sibling.type() == pugi::node_element && localName(sibling) == name) return sibling;
    }
    return {};
}

std::string innerText(const pugi::xml_node& node)
{
    std::string text;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        // Only direct children count: an element holding "a", a child element with "x", then "c"
        // gives "ac".
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
    }
    return text;
}

std::string childText(const pugi::xml_node& node, std::string_view name)
{
    return innerText(firstChild(node, name));
}

std::optional<std::string_view> attributeIgnoreCase(const pugi::xml_node& node, std::string_view name)
{
    for (pugi::xml_attribute attribute = node.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        if (iequals(attribute.name(), name)) return std::string_view(attribute.value());
    }
    // nullopt tells a missing attribute from one that is present with an empty value.
    return std::nullopt;
}

}  // namespace kvx::platform
