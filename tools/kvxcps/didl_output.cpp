#include "didl_output.h"

#include "text.h"

namespace kvxtool {
namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json optional(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json attributeObject(const std::vector<kvxdidl::Attribute>& attributes)
{
    Json out = Json::object();
    for (const kvxdidl::Attribute& a : attributes) out[a.name] = a.value;
    return out;
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

Json DidlObjectJson(const kvxdidl::Object& object, bool whole)
{
    Json res = Json::array();
    for (const kvxdidl::Resource& r : object.resources) {
        res.push_back({{"uri", r.uri},
                       {"protocolInfo", optional(r.protocolInfo)},
                       {"size", optional(r.size)},
                       {"duration", optional(r.duration)},
                       {"bitrate", optional(r.bitrate)},
                       {"resolution", optional(r.resolution)},
                       {"sampleFrequency", optional(r.sampleFrequency)},
                       {"nrAudioChannels", optional(r.nrAudioChannels)},
                       {"bitsPerSample", optional(r.bitsPerSample)}});
    }
    Json out = {{"type", object.container ? "container" : "item"},
                {"id", optional(object.id)},
                {"parentID", optional(object.parentID)},
                {"title", optional(object.title)},
                {"class", optional(object.upnpClass)},
                {"container", object.container},
                {"childCount", optional(object.childCount)},
                {"creator", optional(object.creator)},
                {"artist", optional(object.artist)},
                {"album", optional(object.album)},
                {"genre", optional(object.genre)},
                {"date", optional(object.date)},
                {"originalTrackNumber", optional(object.originalTrackNumber)},
                {"albumArtURI", optional(object.albumArtURI)},
                {"res", res}};
    if (object.refID) out["refID"] = *object.refID;
    if (whole) {
        out["attributes"] = attributeObject(object.attributes);
        Json properties = Json::array();
        for (const kvxdidl::Property& p : object.properties)
            properties.push_back({{"name", p.name}, {"text", p.text}, {"attributes", attributeObject(p.attributes)}});
        out["properties"] = properties;
    }
    return out;
}

std::string DidlObjectLine(const kvxdidl::Object& object)
{
    const auto field = [](const std::optional<std::string>& text) { return text ? OneLine(*text) : "-"; };
    const std::string count = object.childCount ? std::to_string(*object.childCount) : "-";
    std::string line = field(object.id) + "\t" + field(object.title) + "\t" + field(object.upnpClass) + "\t" + count;
    if (object.resources.empty()) return line + "\t-\t-";
    const kvxdidl::Resource& first = object.resources.front();
    return line + "\t" + OneLine(first.uri) + "\t" + field(first.protocolInfo);
}

std::string DidlObjectDetails(const kvxdidl::Object& object)
{
    std::string out = object.container ? "container\n" : "item\n";
    for (const kvxdidl::Attribute& a : object.attributes) out += "  " + a.name + ": " + OneLine(a.value) + "\n";
    for (const kvxdidl::Property& p : object.properties) {
        out += "  " + p.name + ": " + OneLine(trimmed(p.text)) + "\n";
        for (const kvxdidl::Attribute& a : p.attributes) out += "    " + a.name + ": " + OneLine(a.value) + "\n";
    }
    return out;
}

void AppendDidlObjects(const kvxdidl::Document& document, ObjectFormat format, std::string& out)
{
    for (const kvxdidl::Object& object : document.objects) {
        std::string record;
        if (format == ObjectFormat::Json || format == ObjectFormat::WholeJson)
            record = JsonLine(DidlObjectJson(object, format == ObjectFormat::WholeJson));
        else if (format == ObjectFormat::Details)
            record = DidlObjectDetails(object);
        else
            record = DidlObjectLine(object);
        out.append(record.c_str());
        if (format != ObjectFormat::Details) out += '\n';
    }
}

}  // namespace kvxtool
