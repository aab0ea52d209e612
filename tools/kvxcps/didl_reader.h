// Reading the DIDL-Lite documents that Browse and Search return (the Result argument) into plain
// structures: each container and item with the fields a user looks for, its resources, and
// every property it carries, as written.
//
// The unit stands alone: text in, structures out, no output format and nothing of the tool.
#ifndef KVXCPS_DIDL_READER_H
#define KVXCPS_DIDL_READER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvxdidl {

// An attribute as written: its qualified name ("protocolInfo", "dlna:dlnaManaged") and value.
struct Attribute {
    std::string name;
    std::string value;
};

// One child element of a container or item, in document order: "dc:title", "upnp:artist",
// "res"... with its text (the text of its descendants too, references resolved) and attributes.
struct Property {
    std::string name;
    std::string text;
    std::vector<Attribute> attributes;
};

// A <res> element. Numbers are set only when the attribute is a decimal number that fits.
struct Resource {
    std::string uri;  // the element's text, without surrounding white space
    std::optional<std::string> protocolInfo;
    std::optional<uint64_t> size;
    std::optional<std::string> duration;
    std::optional<uint32_t> bitrate;
    std::optional<std::string> resolution;
    std::optional<uint32_t> sampleFrequency;
    std::optional<uint32_t> nrAudioChannels;
    std::optional<uint32_t> bitsPerSample;
};

// A container or an item. The named fields come from the first property of that name; what
// the document leaves out stays empty. `properties` holds every child element, those named
// here included.
struct Object {
    bool container = false;
    std::vector<Attribute> attributes;  // of the container or item element, as written
    std::optional<std::string> id;
    std::optional<std::string> parentID;
    std::optional<std::string> refID;
    std::optional<uint32_t> childCount;
    std::optional<std::string> title;
    std::optional<std::string> upnpClass;
    std::optional<std::string> creator;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> genre;
    std::optional<std::string> date;
    std::optional<uint32_t> originalTrackNumber;
    std::optional<std::string> albumArtURI;
    std::vector<Resource> resources;
    std::vector<Property> properties;
};

struct Document {
    std::vector<Object> objects;
    // The document element's qualified name and its start tag as written (a self-closing one
    // written as an opening tag), and where its content lies in the text: from just after the
    // start tag to the start of the end tag (both at the tag's end for a self-closing one).
    std::string rootName;
    std::string rootStartTag;
    std::size_t contentBegin = 0;
    std::size_t contentEnd = 0;
};

// Reads `text`: the containers and items directly under the DIDL-Lite element. False, with
// `error` saying why, when the text is not a well-formed DIDL-Lite document. The reader refuses
// a document type declaration, undefined entities and nesting deeper than kMaxDepth.
inline constexpr std::size_t kMaxDepth = 256;
bool Read(std::string_view text, Document& document, std::string& error);

}  // namespace kvxdidl

#endif  // KVXCPS_DIDL_READER_H
