// The fields of a device description as the test itself reads them (pugixml, entities decoded),
// to compare with what the library reports.
#ifndef KVXCPS_TESTS_INTEROP_SUPPORT_DESCRIPTION_H
#define KVXCPS_TESTS_INTEROP_SUPPORT_DESCRIPTION_H

#include <string>

namespace kvx::interop {

struct DescribedDevice {
    std::string udn;  // as written, "uuid:..."
    std::string friendlyName;
    std::string deviceType;
    std::string manufacturer;
    std::string modelName;
    std::string modelNumber;
};

// Reads the root device of a description; false (with the reason) when it is not XML or has no
// root device.
bool ReadDescription(const std::string& xml, DescribedDevice& device, std::string& error);

// A UDN without its leading "uuid:" (as the library stores and reports it).
std::string BareUdn(const std::string& udn);

}  // namespace kvx::interop

#endif  // KVXCPS_TESTS_INTEROP_SUPPORT_DESCRIPTION_H
