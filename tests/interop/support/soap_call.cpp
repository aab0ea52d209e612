/*
 * Lets a test talk to a UPnP server without the library under test. A description is searched for
 * a service and its URLs made absolute; the resulting endpoint feeds a SOAP call sent by curl,
 * whose single output stream is split into reply body and HTTP status. A Result value from such a
 * reply has its entities already decoded, so it can go straight into the DIDL-Lite reader. Element
 * names in replies and DIDL-Lite are compared without their namespace prefix, because servers
 * choose prefixes freely.
 */
#include "interop/support/soap_call.h"

#include <pugixml.hpp>

#include <cstdlib>
#include <cstring>

#include "interop/support/http_get.h"
#include "interop/support/process.h"

namespace kvx::interop {
namespace {

// The marker curl writes after the body, followed by the status.
constexpr const char* kStatusMarker = "\n@@kvx-http-status=";

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c".
std::string escapeText(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// With a base path of "/desc/root.xml", "ctl" resolves to "/desc/ctl" and "/ctl" stays "/ctl",
// both behind the base's host and port. If the base cannot be parsed, the reference comes back
// unchanged.
std::string resolve(const std::string& base, const std::string& reference)
{
    if (reference.rfind("http://", 0) == 0) return reference;
    HttpUrl parts;
    if (!ParseHttpUrl(base, parts)) return reference;
    const std::string origin = "http://" + parts.host + ":" + std::to_string(parts.port);
    if (!reference.empty() && reference.front() == '/') return origin + reference;
    const std::size_t slash = parts.path.rfind('/');
    return origin + parts.path.substr(0, slash + 1) + reference;
}

// Turns "s:Body" into "Body". The null nodes of pugixml have the name "", so they pass through
// here and match nothing.
std::string localName(const char* name)
{
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// Depth first: a device's own services are tried before those of its embedded devices, and the
// first match wins. A null node means none was found.
pugi::xml_node findService(const pugi::xml_node& device, const std::string& typePrefix)
{
    for (const pugi::xml_node& service : device.child("serviceList").children("service"))
        if (std::string(service.child_value("serviceType")).rfind(typePrefix, 0) == 0) return service;
    for (const pugi::xml_node& child : device.child("deviceList").children("device"))
        if (const pugi::xml_node found = findService(child, typePrefix)) return found;
    return {};
}

}  // namespace

bool ReadServiceEndpoint(const std::string& description, const std::string& location, const std::string& typePrefix,
                         ServiceEndpoint& endpoint, std::string& error)
{
    pugi::xml_document document;
    if (!document.load_buffer(description.data(), description.size())) {
        error = "description is not XML";
        return false;
    }
    const pugi::xml_node root = document.document_element();
    const std::string urlBase = root.child_value("URLBase");
    const std::string base = urlBase.empty() ? location : urlBase;
    const pugi::xml_node service = findService(root.child("device"), typePrefix);
    if (!service) {
        error = "no service " + typePrefix + "* in the description";
        return false;
    }
    // The endpoint is written only from here on, so a failed call leaves it as it was.
    endpoint.serviceType = service.child_value("serviceType");
    endpoint.controlUrl = resolve(base, service.child_value("controlURL"));
    endpoint.eventUrl = resolve(base, service.child_value("eventSubURL"));
    return true;
}

SoapReply SoapCall(const ServiceEndpoint& endpoint, const std::string& action,
                   const std::vector<std::pair<std::string, std::string>>& arguments, std::chrono::milliseconds limit)
{
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + endpoint.serviceType + "\">";
    // Arguments are sent in the order of the vector. Only the values are escaped; names go in as
    // given.
    for (const auto& [name, value] : arguments) body += "<" + name + ">" + escapeText(value) + "</" + name + ">";
    body += "</u:" + action + "></s:Body></s:Envelope>\r\n";

    // The cast drops fractions, so 1500 ms gives 1 and 400 ms would give 0, which curl takes as no
    // limit at all; hence the minimum of 1.
    const long seconds = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    // RunCommand gets two seconds more than the limit so that curl normally times out first and
    // leaves its own message. With -sS the progress meter stays out of the captured output, where
    // standard error is mixed in, but errors still show.
    const CommandResult run = RunCommand(
        {"curl", "-sS", "-m", std::to_string(seconds), "-X", "POST", "-H", "Content-Type: text/xml; charset=\"utf-8\"",
         "-H", "SOAPACTION: \"" + endpoint.serviceType + "#" + action + "\"", "--data-binary", body, "-w",
         std::string(kStatusMarker) + "%{http_code}", endpoint.controlUrl},
        limit + std::chrono::seconds(2));
    SoapReply reply;
    // Searched from the end, since the marker follows the body and the body could contain the same
    // text.
    const std::size_t marker = run.output.rfind(kStatusMarker);
    if (!run.ok() || marker == std::string::npos) {
        reply.error = "curl: " + run.describe();
        return reply;
    }
    // An HTTP error status does not make curl fail without its -f option, so a SOAP fault arrives
    // here with its status, an empty error and no values.
    reply.status = std::atoi(run.output.c_str() + marker + std::strlen(kStatusMarker));
    const std::string xml = run.output.substr(0, marker);
    pugi::xml_document document;
    if (!document.load_buffer(xml.data(), xml.size())) {
        reply.error = "reply is not XML";
        return reply;
    }
    // The response element is the first child of the Body; its children are the outputs.
    pugi::xml_node bodyNode;
    for (const pugi::xml_node& child : document.document_element().children())
        if (localName(child.name()) == "Body") bodyNode = child;
    // By default pugixml drops text that is only white space, so an indented reply still has the
    // response element as first child. A missing Body gives a null node and leaves the values
    // empty.
    const pugi::xml_node response = bodyNode.first_child();
    if (localName(response.name()) == action + "Response")
        for (const pugi::xml_node& output : response.children())
            reply.values[localName(output.name())] = output.text().get();
    return reply;
}

// Entries are appended, so earlier contents of the vector stay. Only direct children of the root
// are read, other elements such as desc are skipped, and an absent title or class stays empty.
bool ReadDidl(const std::string& didl, std::vector<DidlEntry>& entries)
{
    pugi::xml_document document;
    if (!document.load_buffer(didl.data(), didl.size())) return false;
    for (const pugi::xml_node& node : document.document_element().children()) {
        const std::string name = localName(node.name());
        if (name != "container" && name != "item") continue;
        DidlEntry entry;
        entry.container = name == "container";
        entry.id = node.attribute("id").value();
        entry.parentId = node.attribute("parentID").value();
        for (const pugi::xml_node& field : node.children()) {
            const std::string fieldName = localName(field.name());
            if (fieldName == "title") entry.title = field.text().get();
            if (fieldName == "class") entry.upnpClass = field.text().get();
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

}  // namespace kvx::interop
