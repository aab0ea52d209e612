// How browse and search print the objects of a DIDL-Lite document: one tab-separated line or
// one JSON object per object, or, for --metadata, every attribute and property.
#ifndef KVXCPS_TOOL_DIDL_OUTPUT_H
#define KVXCPS_TOOL_DIDL_OUTPUT_H

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "didl_reader.h"

namespace kvxtool {

// One JSON object: "type" ("container" or "item"), the named fields (null when absent,
// numbers as numbers) and "res". With `whole`, also "attributes" (of the element) and
// "properties" (every child element with its text and attributes).
// The keys keep the order written here (type and id first), for a reader of the lines.
nlohmann::ordered_json DidlObjectJson(const kvxdidl::Object& object, bool whole);
// id, title, class, child count, first resource URL, its protocolInfo; tab-separated, "-" for
// what the object does not give.
std::string DidlObjectLine(const kvxdidl::Object& object);
// Every attribute and property, one "name: value" line each; a property's attributes follow
// it, indented.
std::string DidlObjectDetails(const kvxdidl::Object& object);

// What browse and search print for each object: DidlObjectLine, DidlObjectDetails (--metadata),
// DidlObjectJson (--json) or DidlObjectJson with the whole object (--metadata --json).
enum class ObjectFormat { Line, Details, Json, WholeJson };
// Appends what browse and search print for `objects`, one record each, in `format`: each
// record as printf's "%s" writes it (up to a NUL byte it may hold), a newline after each but a
// Details one (which ends in its own).
void AppendDidlObjects(std::span<const kvxdidl::Object> objects, ObjectFormat format, std::string& out);

}  // namespace kvxtool

#endif  // KVXCPS_TOOL_DIDL_OUTPUT_H
