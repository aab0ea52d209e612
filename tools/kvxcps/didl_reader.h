// Reading the DIDL-Lite documents that Browse and Search return, and printing their entries.
#ifndef KVXCPS_TOOL_DIDL_READER_H
#define KVXCPS_TOOL_DIDL_READER_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvxtool {

struct DidlResource {
    std::string uri;  // as in the document; printing trims it
    std::optional<std::string> protocolInfo;
    std::optional<std::string> size;
    std::optional<std::string> duration;
};

// A container or an item; what the document leaves out stays empty.
struct DidlEntry {
    bool container = false;
    std::optional<std::string> id;
    std::optional<std::string> parentID;
    std::optional<std::string> title;
    std::optional<std::string> upnpClass;
    std::optional<std::string> childCount;
    std::vector<DidlResource> res;
};

// The containers and items directly under the DIDL-Lite element, with their title, class and
// resources, appended to `entries`. False with `error` set when the text is not a well-formed
// DIDL-Lite document.
bool ReadDidl(std::string_view text, std::vector<DidlEntry>& entries, std::string& error);

// One JSON object per entry; size and childCount as numbers (null when not a decimal number).
nlohmann::json DidlEntryJson(const DidlEntry& entry);
// id, title, class, child count, first resource URL, its protocolInfo; tab-separated, "-" for
// what the entry does not give.
std::string DidlEntryLine(const DidlEntry& entry);

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_DIDL_READER_H
