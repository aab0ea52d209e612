// The HTTP and SOAP replies the fake media servers send, in the shapes real servers send them.
#ifndef KVXCPS_TESTS_COMMON_SOAP_REPLIES_H
#define KVXCPS_TESTS_COMMON_SOAP_REPLIES_H

#include <string>

namespace kvx::test {

// A whole reply: status line, Content-Type `type`, "Connection: close", Content-Length and `body`.
std::string ServerReply(int status, const std::string& reason, const std::string& body,
                        const std::string& type = "text/xml; charset=\"utf-8\"");
// 200 with `action`'s response element (of the service's version 1) holding `outputs`.
std::string SoapReply(const std::string& action, const std::string& service, const std::string& outputs);
// 500 with a UPnP error of `code` and `description`.
std::string SoapFault(int code, const std::string& description);
// A DIDL-Lite document with the usual namespaces around `entries`.
std::string Didl(const std::string& entries);
// A Browse or Search (`action`) reply carrying `didl` escaped in its Result.
std::string BrowseReply(const std::string& action, const std::string& didl, int returned, int total, int update);

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COMMON_SOAP_REPLIES_H
