/*
 * Turns description XML into the plain values a test compares with the library's reports;
 * ReadDescription leaves the UDN as written, so callers apply BareUdn before matching it against
 * logged events.
 */
#include "interop/support/description.h"

#include <pugixml.hpp>

namespace kvx::interop {

bool ReadDescription(const std::string& xml, DescribedDevice& device, std::string& error)
{
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
    if (!parsed) {
        error = std::string("not well-formed XML: ") + parsed.description();
        return false;
    }
    // The document element may have any name; only its direct child counts, so nested embedded
    // devices are not read.
    const pugi::xml_node root = document.document_element().child("device");
    if (!root) {
        error = "no root device element";
        return false;
    }
    // An absent element reads as "", so the fields other than UDN may end up empty.
    device.udn = root.child_value("UDN");
    device.friendlyName = root.child_value("friendlyName");
    device.deviceType = root.child_value("deviceType");
    device.manufacturer = root.child_value("manufacturer");
    device.modelName = root.child_value("modelName");
    device.modelNumber = root.child_value("modelNumber");
    if (device.udn.empty()) {
        error = "root device without UDN";
        return false;
    }
    return true;
}

std::string BareUdn(const std::string& udn)
{
    return udn.rfind("uuid:", 0) == 0 ? udn.substr(5) : udn;
}

}  // namespace kvx::interop
