/*
 * Prints DIDL objects as text records along two parallel paths. DidlObjectJson, DidlObjectLine and
 * DidlObjectDetails build a document or string for one object, while AppendDidlObjects sends a
 * whole span through the append helpers, which write into the caller's buffer. Both paths spell
 * out the same fields in the same order, so a field added or moved in one has to change in the
 * other too. They meet in appendJson, which falls back on DidlObjectJson when a text cannot be
 * written directly.
 */
#include "didl_output.h"

#include <charconv>
#include <string_view>

#include "text.h"

namespace kvxtool {
namespace {

using Json = nlohmann::ordered_json;

// Both arms are Json so that the conditional has one type. An empty but present text stays "" and
// only an absent value becomes null.
template <typename T>
Json optional(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json attributeObject(const std::vector<kvxdidl::Attribute>& attributes)
{
    // Starts as an object so that an empty list prints {} rather than null. Assigning by name lets
    // a repeated attribute overwrite its value while the key keeps its first place: a=1, b=2, a=3
    // gives {"a":"3","b":"2"}.
    Json out = Json::object();
    for (const kvxdidl::Attribute& a : attributes) out[a.name] = a.value;
    return out;
}

std::string trimmed(const std::string& text)
{
    // For "  ab\n" first is 2 and the last kept character is at 3, so the length is 3 - 2 + 1 = 2.
    // Once first is found, the search from the end finds a character too.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The records of AppendDidlObjects, written straight into its text: the same bytes as the
// functions above give, without building them apart first.

void appendField(const std::optional<std::string>& text, std::string& out)
{
    if (text)
        AppendOneLine(out, *text);
    else
        out += '-';
}

template <typename Number>
void appendNumber(Number value, std::string& out)
{
    // 24 bytes hold any 64-bit integer, whose longest decimal form is 20 characters, so the error
    // is not looked at. to_chars writes no terminating NUL, hence the append by length.
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// DidlObjectLine's line and its newline.
void appendLine(const kvxdidl::Object& object, std::string& out)
{
    appendField(object.id, out);
    out += '\t';
    appendField(object.title, out);
    out += '\t';
    appendField(object.upnpClass, out);
    out += '\t';
    if (object.childCount)
        appendNumber(*object.childCount, out);
    else
        out += '-';
    // Two dashes stand in for the URL and its protocolInfo, so a record has six columns whether or
    // not the object has a resource.
    if (object.resources.empty()) {
        out += "\t-\t-\n";
        return;
    }
    const kvxdidl::Resource& first = object.resources.front();
    out += '\t';
    AppendOneLine(out, first.uri);
    out += '\t';
    appendField(first.protocolInfo, out);
    out += '\n';
}

// The counterpart of trimmed without the copy. The result points into the given text, so it is to
// be used while that text lives; appendDetails appends it at once.
std::string_view trimmedView(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The caller's indent shows whose attributes these are: two spaces for the object's own, four for
// a property's. Only the value goes through AppendOneLine; the name is written as it is.
void appendAttributeLines(const std::vector<kvxdidl::Attribute>& attributes, std::string_view indent, std::string& out)
{
    for (const kvxdidl::Attribute& a : attributes) {
        out += indent;
        out += a.name;
        out += ": ";
        AppendOneLine(out, a.value);
        out += '\n';
    }
}

// DidlObjectDetails' lines, cut at a NUL byte as printf's "%s" cuts them (a name may hold one).
void appendDetails(const kvxdidl::Object& object, std::string& out)
{
    // The buffer may already hold earlier records, so the NUL search below starts at this one and
    // leaves those alone.
    const std::size_t start = out.size();
    out += object.container ? "container\n" : "item\n";
    appendAttributeLines(object.attributes, "  ", out);
    for (const kvxdidl::Property& p : object.properties) {
        out += "  ";
        out += p.name;
        out += ": ";
        AppendOneLine(out, trimmedView(p.text));
        out += '\n';
        appendAttributeLines(p.attributes, "    ", out);
    }
    // The cut drops everything in this record from the first NUL on, its last newline included. A
    // record that would read "item\n  a\0b: 1\n" ends as "item\n  a", and the next record
    // continues on that line.
    const std::size_t nul = out.find('\0', start);
    if (nul != std::string::npos) out.resize(nul);
}

// JSON values as DidlObjectJson's document prints them. `ok` turns false on a text that is not
// well-formed UTF-8, which only the document's own writer replaces as it does.
struct JsonText {
    std::string& out;
    // Stays false once a text has failed, so appendJson can write the whole record and check a
    // single time at the end.
    bool ok = true;

    void string(std::string_view text)
    {
        if (!AppendJsonString(out, text)) ok = false;
    }
    void optional(const std::optional<std::string>& text)
    {
        if (text)
            string(*text);
        else
            out += "null";
    }
    // Overload resolution prefers the function above for optional strings, since a non-template
    // wins over an equally good template; this one takes the numeric fields.
    template <typename Number>
    void optional(const std::optional<Number>& value)
    {
        if (value)
            appendNumber(*value, out);
        else
            out += "null";
    }
    // An attribute object: one member per name, where a name met again keeps its first place
    // and takes its last value, as the document's object does.
    void attributes(const std::vector<kvxdidl::Attribute>& attributes)
    {
        // Matches attributeObject without building a map. With a=1, b=2, a=3, the first a looks
        // ahead and takes 3, b takes 2, and the last a is skipped as already seen, giving
        // {"a":"3","b":"2"}. The time grows with the square of the attribute count.
        out += '{';
        bool first = true;
        for (std::size_t i = 0; i < attributes.size(); ++i) {
            const std::string& name = attributes[i].name;
            bool seen = false;
            for (std::size_t k = 0; k < i && !seen; ++k) seen = attributes[k].name == name;
            if (seen) continue;
            const std::string* value = &attributes[i].value;
            for (std::size_t k = i + 1; k < attributes.size(); ++k)
                if (attributes[k].name == name) value = &attributes[k].value;
            if (!first) out += ',';
            first = false;
            string(name);
            out += ':';
            string(*value);
        }
        out += '}';
    }
};

// JsonLine(DidlObjectJson(object, whole)) and its newline.
void appendJson(const kvxdidl::Object& object, bool whole, std::string& out)
{
    // Where this record begins, so that a failed attempt can be taken back without touching the
    // records before it.
    const std::size_t start = out.size();
    JsonText json{out};
    // The keys are literals that need no escaping, and their order has to stay that of
    // DidlObjectJson. Otherwise the layout of a line would depend on whether its texts took the
    // fallback below.
    out += object.container ? R"({"type":"container","id":)" : R"({"type":"item","id":)";
    json.optional(object.id);
    out += R"(,"parentID":)";
    json.optional(object.parentID);
    out += R"(,"title":)";
    json.optional(object.title);
    out += R"(,"class":)";
    json.optional(object.upnpClass);
    out += object.container ? R"(,"container":true,"childCount":)" : R"(,"container":false,"childCount":)";
    json.optional(object.childCount);
    out += R"(,"creator":)";
    json.optional(object.creator);
    out += R"(,"artist":)";
    json.optional(object.artist);
    out += R"(,"album":)";
    json.optional(object.album);
    out += R"(,"genre":)";
    json.optional(object.genre);
    out += R"(,"date":)";
    json.optional(object.date);
    out += R"(,"originalTrackNumber":)";
    json.optional(object.originalTrackNumber);
    out += R"(,"albumArtURI":)";
    json.optional(object.albumArtURI);
    out += R"(,"res":[)";
    for (std::size_t i = 0; i < object.resources.size(); ++i) {
        const kvxdidl::Resource& r = object.resources[i];
        out += i == 0 ? R"({"uri":)" : R"(,{"uri":)";
        json.string(r.uri);
        out += R"(,"protocolInfo":)";
        json.optional(r.protocolInfo);
        out += R"(,"size":)";
        json.optional(r.size);
        out += R"(,"duration":)";
        json.optional(r.duration);
        out += R"(,"bitrate":)";
        json.optional(r.bitrate);
        out += R"(,"resolution":)";
        json.optional(r.resolution);
        out += R"(,"sampleFrequency":)";
        json.optional(r.sampleFrequency);
        out += R"(,"nrAudioChannels":)";
        json.optional(r.nrAudioChannels);
        out += R"(,"bitsPerSample":)";
        json.optional(r.bitsPerSample);
        out += '}';
    }
    out += ']';
    // Unlike the fields above, an absent refID leaves its key out altogether instead of printing
    // null.
    if (object.refID) {
        out += R"(,"refID":)";
        json.string(*object.refID);
    }
    if (whole) {
        out += R"(,"attributes":)";
        json.attributes(object.attributes);
        out += R"(,"properties":[)";
        for (std::size_t i = 0; i < object.properties.size(); ++i) {
            const kvxdidl::Property& p = object.properties[i];
            out += i == 0 ? R"({"name":)" : R"(,{"name":)";
            json.string(p.name);
            out += R"(,"text":)";
            json.string(p.text);
            out += R"(,"attributes":)";
            json.attributes(p.attributes);
            out += '}';
        }
        out += ']';
    }
    out += "}\n";
    // Discards the partial record and builds it again through the document. The slower route is
    // taken for this object alone; the next one starts with a fresh JsonText.
    if (!json.ok) {
        out.resize(start);
        out += JsonLine(DidlObjectJson(object, whole));
        out += '\n';
    }
}

}  // namespace

Json DidlObjectJson(const kvxdidl::Object& object, bool whole)
{
    // Created as an array so that an object without resources prints "res":[] and not null.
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
    // Assigned after the list because it is optional: a new key in an ordered_json goes to the
    // end, so refID follows res, and attributes and properties follow it.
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

// Gives appendLine's record without the newline. OneLine is applied field by field, before
// joining, so the tabs between columns are added after it has run.
std::string DidlObjectLine(const kvxdidl::Object& object)
{
    const auto field = [](const std::optional<std::string>& text) { return text ? OneLine(*text) : "-"; };
    const std::string count = object.childCount ? std::to_string(*object.childCount) : "-";
    std::string line = field(object.id) + "\t" + field(object.title) + "\t" + field(object.upnpClass) + "\t" + count;
    if (object.resources.empty()) return line + "\t-\t-";
    const kvxdidl::Resource& first = object.resources.front();
    return line + "\t" + OneLine(first.uri) + "\t" + field(first.protocolInfo);
}

// Builds the lines that appendDetails writes, but returns them whole: the cut at a NUL byte is
// made only there.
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

// Adds to what `out` already holds and keeps the order of the span; an empty span leaves `out`
// unchanged.
void AppendDidlObjects(std::span<const kvxdidl::Object> objects, ObjectFormat format, std::string& out)
{
    for (const kvxdidl::Object& object : objects) {
        switch (format) {
            case ObjectFormat::Line:
                appendLine(object, out);
                break;
            case ObjectFormat::Details:
                appendDetails(object, out);
                break;
            case ObjectFormat::Json:
            // Both JSON formats share one writer, and the comparison turns the format into its
            // `whole` flag.
            case ObjectFormat::WholeJson:
                appendJson(object, format == ObjectFormat::WholeJson, out);
                break;
        }
    }
}

}  // namespace kvxtool
