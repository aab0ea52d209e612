// The bodies a good media server gives, for the fault tests to cut, stretch and stall.
#ifndef KVXCPS_TESTS_FAULT_SUPPORT_REPLIES_H
#define KVXCPS_TESTS_FAULT_SUPPORT_REPLIES_H

#include <string>

namespace kvx::test {

// A Browse reply whose Result is `items` DIDL-Lite items (some kilobytes, several pieces of
// the POST client), with NumberReturned = TotalMatches = `items` and UpdateID 7.
std::string BrowseResponse(int items);
// The DIDL-Lite text that BrowseResponse(items) carries in its Result.
std::string BrowseResult(int items);
// A GetSystemUpdateID reply with the given id.
std::string SystemUpdateIdResponse(unsigned id);
// A MediaServer:1 description of `udn` with one ContentDirectory service whose URLs are paths
// on the same server (/cds.xml, /ctl/cds, /evt/cds).
std::string Description(const std::string& udn);
// A small ContentDirectory service description.
std::string Scpd();

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_FAULT_SUPPORT_REPLIES_H
