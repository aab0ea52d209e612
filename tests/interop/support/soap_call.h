// The test's own view of a server's services, independent of the library: the control and
// event URLs its description gives, SOAP calls made with curl, and the entries of a DIDL-Lite
// Result read with pugixml.
#ifndef KVXCPS_TESTS_INTEROP_SUPPORT_SOAP_CALL_H
#define KVXCPS_TESTS_INTEROP_SUPPORT_SOAP_CALL_H

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kvx::interop {

struct ServiceEndpoint {
    std::string serviceType;  // as the description names it, e.g. "...:ContentDirectory:1"
    std::string controlUrl;   // absolute
    std::string eventUrl;     // absolute
};

// Finds the service whose type starts with `typePrefix` (e.g.
// "urn:schemas-upnp-org:service:ContentDirectory:") in a description fetched from `location`,
// resolving its URLs against URLBase or else against `location`.
bool ReadServiceEndpoint(const std::string& description, const std::string& location, const std::string& typePrefix,
                         ServiceEndpoint& endpoint, std::string& error);

struct SoapReply {
    int status = 0;                             // HTTP status, 0 when no reply came
    std::map<std::string, std::string> values;  // the response's output arguments, entities decoded
    std::string error;                          // why the exchange failed, empty when a reply came
};

// Posts `action` with `arguments` (escaped here) to the endpoint with curl, in the calling
// thread's namespace, and reads the output arguments of the reply.
SoapReply SoapCall(const ServiceEndpoint& endpoint, const std::string& action,
                   const std::vector<std::pair<std::string, std::string>>& arguments, std::chrono::milliseconds limit);

struct DidlEntry {
    std::string id;
    std::string parentId;
    std::string title;
    std::string upnpClass;
    bool container = false;
};

// The containers and items of a DIDL-Lite document in their order; false when it is not XML.
bool ReadDidl(const std::string& didl, std::vector<DidlEntry>& entries);

}  // namespace kvx::interop

#endif  // KVXCPS_TESTS_INTEROP_SUPPORT_SOAP_CALL_H
