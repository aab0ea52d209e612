// The XML and text helpers that every parser of outside input stands on (platform/xml.h,
// platform/text.h, platform/net_addresses.h).
//
// Byte 0, bit 0 clear: the rest is a document for parseXml (bit 1: keep a partial document,
// bit 2: entities as written, bit 3: a maximum depth of 4), and every node of what comes back
// is read with the helpers: local name, prefix, namespace, first child and next sibling by
// name, inner text, attribute by name. Checks: a document is handed out only as the options
// allow; the helpers find what they say (a child found by a name has that name).
//
// Byte 0, bit 0 set: the rest is a text for the text helpers. Checks: an http URL that splits
// has a host, a port above 0 and a path; a dotted address that parses prints back the same;
// split() pieces rejoin into the text; ifind() finds an equal piece; an escaped text reads
// back unchanged as XML text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net_addresses.h"
#include "platform/text.h"
#include "platform/xml.h"
#include "support/memory_check.h"

namespace {

using kvx::fuzz::Check;
namespace platform = kvx::platform;

constexpr std::size_t kSmallDepth = 4;
constexpr std::size_t kMaxNodesRead = 4096;

void readNode(const pugi::xml_node& node)
{
    const std::string_view local = platform::localName(node);
    const std::string_view prefix = platform::prefixOf(node);
    (void)platform::namespaceUri(node);
    (void)platform::namespaceOfPrefix(node, prefix);
    (void)platform::innerText(node);
    if (node.first_attribute()) {
        const auto value = platform::attributeIgnoreCase(node, node.first_attribute().name());
        Check(value.has_value(), "an attribute is found by its own name");
    }
    if (node.type() != pugi::node_element || !node.parent()) return;
    const pugi::xml_node first = platform::firstChild(node.parent(), local);
    Check(first && platform::localName(first) == local, "a child found by a name has that name");
    const pugi::xml_node next = platform::nextSibling(node, local);
    Check(!next || platform::localName(next) == local, "a sibling found by a name has that name");
    (void)platform::childText(node.parent(), local);
}

void document(uint8_t flags, std::string_view text)
{
    platform::XmlOptions options;
    options.keepPartial = (flags & 2) != 0;
    options.decodeEntities = (flags & 4) == 0;
    if (flags & 8) options.maxDepth = kSmallDepth;
    platform::XmlError error;
    const std::unique_ptr<platform::XmlDocument> parsed = platform::parseXml(text, &error, options);
    if (!parsed) {
        Check(error.status != platform::XmlStatus::Ok, "a refusal says why");
        Check(error.status != platform::XmlStatus::Malformed || !options.keepPartial,
              "a malformed document is kept when asked");
        return;
    }
    Check(error.status == platform::XmlStatus::Ok ||
              (options.keepPartial && error.status == platform::XmlStatus::Malformed),
          "a document is handed out whole, or partial when asked");
    (void)error.description();
    // Walk every node without recursion, the document element first.
    std::size_t depth = 0, read = 0;
    pugi::xml_node node = parsed->document().first_child();
    while (node && read++ < kMaxNodesRead) {
        readNode(node);
        if (node.type() == pugi::node_element) Check(depth < options.maxDepth, "no element deeper than the bound");
        if (node.first_child()) {
            node = node.first_child();
            ++depth;
            continue;
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
            if (node.type() == pugi::node_document) return;
            --depth;
        }
        if (node) node = node.next_sibling();
    }
}

void text(std::string_view value)
{
    if (auto url = platform::splitHttpUrl(value)) {
        Check(!url->address.empty() && url->port > 0 && !url->path.empty(), "a split URL has host, port and path");
    }
    if (auto address = platform::parseIPv4(value)) {
        Check(platform::parseIPv4(platform::ipv4ToString(*address)) == address, "an address prints back");
    }
    const std::size_t cut = value.empty() ? 0 : static_cast<uint8_t>(value[0]) % 4 + 1;
    const std::string_view delimiter = value.substr(0, std::min(cut, value.size()));
    const std::string_view rest = value.substr(delimiter.size());
    std::string joined;
    const auto pieces = platform::split(rest, delimiter);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) joined.append(delimiter);
        joined.append(pieces[i]);
    }
    Check(delimiter.empty() || joined == rest, "split pieces rejoin into the text");
    const std::size_t found = platform::ifind(rest, delimiter);
    if (found != std::string_view::npos)
        Check(platform::iequals(rest.substr(found, delimiter.size()), delimiter), "ifind finds an equal piece");
    Check(platform::trim(platform::trim(value)) == platform::trim(value), "trimming twice changes nothing");
    (void)platform::parseDecimal<int32_t>(value);
    (void)platform::parseDecimal<uint32_t>(value);

    // XML text holds no NUL, line ends are normalised on reading, and a text of white space
    // alone is no text node to the parser: such texts are left out.
    if (value.find('\0') != std::string_view::npos || value.find('\r') != std::string_view::npos) return;
    if (value.find_first_not_of(" \t\n") == std::string_view::npos) return;
    const std::string escaped = platform::xmlEscape(value);
    Check(escaped.find_first_of("<>\"'") == std::string::npos, "an escaped text holds no markup");
    const std::string wrapped = "<a>" + escaped + "</a>";
    if (const auto parsed = platform::parseXml(wrapped))
        Check(platform::innerText(parsed->documentElement()) == value, "an escaped text reads back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1)
        text(rest);
    else
        document(data[0], rest);
    return 0;
}
