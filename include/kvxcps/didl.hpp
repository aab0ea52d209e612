// Reading the DIDL-Lite documents that Browse and Search return (their Result) into plain
// structures: each container and item with the fields a user looks for, its resources (with the
// four fields of their protocolInfo), and every property it carries, as written.
//
// Header-only and self-contained: the standard library and nothing else, so a host needs no XML
// library for it. Text in, structures out. The reader is bounded: it refuses a document type
// declaration (where entity expansion tricks live), undefined entities, and nesting deeper than
// kMaxDepth, and it holds nothing beyond what it read from the document.
#ifndef KVXCPS_DIDL_HPP
#define KVXCPS_DIDL_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvxcps::didl {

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
    // Its four fields, split at the first three colons (all empty without a protocolInfo):
    // "http-get", "*", "audio/mpeg", "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01".
    std::string protocol;
    std::string network;
    std::string contentFormat;
    std::string additionalInfo;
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

// How deep elements may nest before a document is refused.
inline constexpr std::size_t kMaxDepth = 256;

namespace detail {

inline void appendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A small XML reader, enough for DIDL-Lite: elements, attributes, text, the five predefined
// entity references and character references, CDATA sections, comments and processing
// instructions. It refuses a document type declaration (DIDL-Lite needs none, and it is where
// entity expansion tricks live), undefined entities, mismatched or unclosed tags and nesting
// deeper than kMaxDepth. Names are compared by their local part (after the prefix), so a
// server that binds other prefixes to the DIDL namespaces still reads.
class XmlScanner {
public:
    enum class Kind { Start, End, Text, Done };
    struct Event {
        Kind kind = Kind::Done;
        std::string_view name;
        std::vector<std::pair<std::string_view, std::string>> attributes;
        bool selfClosing = false;
        std::string text;
    };

    explicit XmlScanner(std::string_view text) : text_(text) {}

    // The next event; false on malformed input, with error() saying why. `event` may be one
    // that an earlier call filled: it is emptied first (what it holds is reused).
    bool next(Event& event)
    {
        clear(event);
        // Comments and processing instructions are skipped, as many as there are in a row.
        for (;;) {
            start_ = pos_;
            if (pos_ >= text_.size()) {
                if (!open_.empty()) return fail("the document ends inside <" + std::string(open_.back()) + ">");
                if (!sawRoot_) return fail("the document has no element");
                event.kind = Kind::Done;
                return true;
            }
            if (text_[pos_] != '<') return readText(event);
            const char after = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
            if (after == '/') return readEndTag(event);
            if (after == '?') {
                if (!skipPast("?>")) return false;
                continue;
            }
            if (after != '!') return readStartTag(event);
            if (startsWith("<!--")) {
                if (!skipPast("-->")) return false;
                continue;
            }
            if (!startsWith("<![CDATA[")) return fail("a document type declaration");
            const std::size_t end = text_.find("]]>", pos_ + 9);
            if (end == std::string_view::npos) return fail("an unclosed CDATA section");
            event.kind = Kind::Text;
            event.text.assign(text_, pos_ + 9, end - pos_ - 9);
            pos_ = end + 3;
            return true;
        }
    }

    const std::string& error() const { return error_; }
    // Where the event last returned starts, and where the text after it starts.
    std::size_t eventStart() const { return start_; }
    std::size_t position() const { return pos_; }
    std::size_t depth() const { return open_.size(); }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool isNameChar(char c)
    {
        // Every byte but white space and / > < = " ' &, looked up in a table of 256.
        struct Table {
            bool name[256] = {};
            constexpr Table()
            {
                for (int b = 0; b < 256; ++b) name[b] = true;
                for (const unsigned char b : {' ', '\t', '\n', '\r', '/', '>', '<', '=', '"', '\'', '&'})
                    name[b] = false;
            }
        };
        static constexpr Table table;
        return table.name[static_cast<unsigned char>(c)];
    }
    static void clear(Event& event)
    {
        event.kind = Kind::Done;
        event.name = {};
        event.attributes.clear();
        event.selfClosing = false;
        event.text.clear();
    }

    bool fail(std::string why)
    {
        error_ = std::move(why);
        return false;
    }
    bool startsWith(std::string_view prefix) const { return text_.substr(pos_, prefix.size()) == prefix; }
    bool skipPast(std::string_view end)
    {
        const std::size_t at = text_.find(end, pos_);
        if (at == std::string_view::npos) return fail("an unclosed comment or processing instruction");
        pos_ = at + end.size();
        return true;
    }
    // (The loops below step a copy of pos_: a store through the text's bytes could change a
    // member as far as the compiler knows, so it would write pos_ back at every byte.)
    void skipSpace()
    {
        std::size_t at = pos_;
        while (at < text_.size() && isSpace(text_[at])) ++at;
        pos_ = at;
    }
    std::string_view readName()
    {
        const std::size_t start = pos_;
        std::size_t at = start;
        while (at < text_.size() && isNameChar(text_[at])) ++at;
        pos_ = at;
        return text_.substr(start, at - start);
    }

    // Appends `raw` with its references resolved.
    bool decode(std::string_view raw, std::string& out)
    {
        for (std::size_t i = 0; i < raw.size();) {
            if (raw[i] != '&') {
                // The run up to the next reference, whole.
                const std::size_t end = std::min(raw.find('&', i), raw.size());
                out.append(raw, i, end - i);
                i = end;
                continue;
            }
            const std::size_t semicolon = raw.find(';', i);
            if (semicolon == std::string_view::npos || semicolon - i > 12) return fail("a bad entity reference");
            const std::string_view entity = raw.substr(i + 1, semicolon - i - 1);
            i = semicolon + 1;
            static const std::pair<std::string_view, char> named[] = {
                {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
            bool known = false;
            for (const auto& [name, c] : named) {
                if (entity == name) {
                    out += c;
                    known = true;
                }
            }
            if (known) continue;
            if (entity.size() < 2 || entity[0] != '#') return fail("an undefined entity &" + std::string(entity) + ";");
            const bool hex = entity[1] == 'x';
            const std::string_view digits = entity.substr(hex ? 2 : 1);
            if (digits.empty()) return fail("a bad character reference");
            uint32_t c = 0;
            for (const char d : digits) {
                int value = -1;
                if (d >= '0' && d <= '9') value = d - '0';
                if (hex && d >= 'a' && d <= 'f') value = d - 'a' + 10;
                if (hex && d >= 'A' && d <= 'F') value = d - 'A' + 10;
                if (value < 0) return fail("a bad character reference");
                c = c * (hex ? 16 : 10) + static_cast<uint32_t>(value);
                if (c > 0x10FFFF) return fail("a bad character reference");
            }
            if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return fail("a bad character reference");
            appendUtf8(out, c);
        }
        return true;
    }

    bool readText(Event& event)
    {
        const std::size_t end = std::min(text_.find('<', pos_), text_.size());
        event.kind = Kind::Text;
        const std::string_view raw = text_.substr(pos_, end - pos_);
        pos_ = end;
        return decode(raw, event.text);
    }

    bool readEndTag(Event& event)
    {
        pos_ += 2;
        event.kind = Kind::End;
        event.name = readName();
        skipSpace();
        if (pos_ >= text_.size() || text_[pos_] != '>') return fail("a malformed end tag");
        ++pos_;
        if (open_.empty() || open_.back() != event.name)
            return fail("</" + std::string(event.name) + "> does not close the open element");
        open_.pop_back();
        return true;
    }

    bool readStartTag(Event& event)
    {
        ++pos_;
        event.kind = Kind::Start;
        event.name = readName();
        if (event.name.empty()) return fail("a '<' that starts no tag");
        if (open_.empty() && sawRoot_) return fail("content after the document element");
        for (;;) {
            const std::size_t before = pos_;
            skipSpace();
            if (pos_ >= text_.size()) return fail("a tag that never ends");
            if (text_[pos_] == '>' || (text_[pos_] == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>')) break;
            if (pos_ == before) return fail("attributes without space between them");
            const std::string_view name = readName();
            skipSpace();
            if (name.empty() || pos_ >= text_.size() || text_[pos_] != '=') return fail("a malformed attribute");
            ++pos_;
            skipSpace();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) return fail("an unquoted value");
            const char quote = text_[pos_++];
            const std::size_t end = text_.find(quote, pos_);
            if (end == std::string_view::npos) return fail("an unclosed attribute value");
            const std::string_view raw = text_.substr(pos_, end - pos_);
            if (raw.find('<') != std::string_view::npos) return fail("a '<' inside an attribute value");
            if (!decode(raw, event.attributes.emplace_back(name, std::string()).second)) return false;
            pos_ = end + 1;
        }
        event.selfClosing = text_[pos_] == '/';
        pos_ += event.selfClosing ? 2 : 1;
        sawRoot_ = true;
        if (!event.selfClosing) {
            if (open_.size() >= kMaxDepth) return fail("elements nested too deeply");
            open_.push_back(event.name);
        }
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t start_ = 0;
    std::vector<std::string_view> open_;
    bool sawRoot_ = false;
    std::string error_;
};

inline std::string_view localName(std::string_view name)
{
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

inline std::string_view trimmedView(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && space(text[first])) ++first;
    while (last > first && space(text[last - 1])) --last;
    return text.substr(first, last - first);
}

inline std::string trimmed(std::string_view text)
{
    return std::string(trimmedView(text));
}

// A decimal number (white space around it allowed) that fits `Number`; none otherwise.
template <typename Number>
inline std::optional<Number> numberIn(std::string_view text)
{
    const std::string_view digits = trimmedView(text);
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
        if (next / 10 != value) return std::nullopt;  // past 2^64
        value = next;
    }
    if (value > std::numeric_limits<Number>::max()) return std::nullopt;
    return static_cast<Number>(value);
}

template <typename Number>
inline std::optional<Number> number(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    return numberIn<Number>(*text);
}

// The value of the first attribute named `name`; null when there is none.
inline const std::string* findAttribute(const std::vector<Attribute>& attributes, std::string_view name)
{
    for (const Attribute& a : attributes)
        if (a.name == name) return &a.value;
    return nullptr;
}

inline std::optional<std::string> attribute(const std::vector<Attribute>& attributes, std::string_view name)
{
    const std::string* value = findAttribute(attributes, name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

template <typename Number>
inline std::optional<Number> numberAttribute(const std::vector<Attribute>& attributes, std::string_view name)
{
    const std::string* value = findAttribute(attributes, name);
    return value ? numberIn<Number>(*value) : std::nullopt;
}

inline std::vector<Attribute> attributesOf(const XmlScanner::Event& event)
{
    std::vector<Attribute> out;
    for (const auto& [name, value] : event.attributes) out.push_back({std::string(name), value});
    return out;
}

// attributesOf, the values moved out of `event` rather than copied.
inline std::vector<Attribute> takeAttributes(XmlScanner::Event& event)
{
    std::vector<Attribute> out;
    out.reserve(event.attributes.size());
    for (auto& [name, value] : event.attributes) out.push_back({std::string(name), std::move(value)});
    return out;
}

// "protocol:network:contentFormat:additionalInfo"; the last field keeps any further colons, and
// missing fields stay empty.
inline void splitProtocolInfo(std::string_view text, Resource& resource)
{
    std::string* fields[] = {&resource.protocol, &resource.network, &resource.contentFormat};
    for (std::string* field : fields) {
        const std::size_t colon = text.find(':');
        *field = std::string(text.substr(0, colon));
        if (colon == std::string_view::npos) return;
        text.remove_prefix(colon + 1);
    }
    resource.additionalInfo = std::string(text);
}

inline Resource resourceOf(const Property& property)
{
    const auto& a = property.attributes;
    Resource resource;
    resource.uri = trimmed(property.text);
    resource.protocolInfo = attribute(a, "protocolInfo");
    if (resource.protocolInfo) splitProtocolInfo(*resource.protocolInfo, resource);
    resource.size = numberAttribute<uint64_t>(a, "size");
    resource.duration = attribute(a, "duration");
    resource.bitrate = numberAttribute<uint32_t>(a, "bitrate");
    resource.resolution = attribute(a, "resolution");
    resource.sampleFrequency = numberAttribute<uint32_t>(a, "sampleFrequency");
    resource.nrAudioChannels = numberAttribute<uint32_t>(a, "nrAudioChannels");
    resource.bitsPerSample = numberAttribute<uint32_t>(a, "bitsPerSample");
    return resource;
}

// Fills the named fields of `object` from its attributes and properties.
inline void fillNamedFields(Object& object)
{
    object.id = attribute(object.attributes, "id");
    object.parentID = attribute(object.attributes, "parentID");
    object.refID = attribute(object.attributes, "refID");
    object.childCount = numberAttribute<uint32_t>(object.attributes, "childCount");
    const std::pair<std::string_view, std::optional<std::string> Object::*> texts[] = {
        {"title", &Object::title},     {"class", &Object::upnpClass},
        {"creator", &Object::creator}, {"artist", &Object::artist},
        {"album", &Object::album},     {"genre", &Object::genre},
        {"date", &Object::date},       {"albumArtURI", &Object::albumArtURI},
    };
    for (const Property& property : object.properties) {
        const std::string_view local = localName(property.name);
        if (local == "res") {
            object.resources.push_back(resourceOf(property));
            continue;
        }
        if (local == "originalTrackNumber" && !object.originalTrackNumber) {
            object.originalTrackNumber = numberIn<uint32_t>(property.text);
            continue;
        }
        for (const auto& [element, field] : texts) {
            if (local != element || object.*field) continue;
            object.*field = element == "albumArtURI" ? trimmed(property.text) : property.text;
        }
    }
}

}  // namespace detail

// Reads `text`: the containers and items directly under the DIDL-Lite element. False, with
// `error` saying why, when the text is not a well-formed DIDL-Lite document.
inline bool Read(std::string_view text, Document& document, std::string& error)
{
    document = Document{};
    detail::XmlScanner scanner(text);
    detail::XmlScanner::Event event;
    // The properties of the last object, gathered here (room kept from one object to the next)
    // and moved into it when it ends, in a block of their number.
    std::vector<Property> properties;
    const auto endObject = [&document, &properties](bool fill) {
        if (document.objects.empty()) return;
        Object& last = document.objects.back();
        last.properties.assign(std::make_move_iterator(properties.begin()), std::make_move_iterator(properties.end()));
        properties.clear();
        if (fill) detail::fillNamedFields(last);
    };
    // The property whose text is being gathered (its depth is 3: root, object, property).
    Property* property = nullptr;
    bool rootSeen = false;
    for (;;) {
        if (!scanner.next(event)) {
            endObject(false);
            error = scanner.error();
            return false;
        }
        switch (event.kind) {
            case detail::XmlScanner::Kind::Done:
                endObject(true);
                return true;
            case detail::XmlScanner::Kind::Text:
                if (property && property->text.empty())
                    property->text.swap(event.text);  // the first piece of text: taken, not copied
                else if (property)
                    property->text += event.text;
                continue;
            case detail::XmlScanner::Kind::End:
                if (scanner.depth() < 3) property = nullptr;
                if (scanner.depth() == 0) document.contentEnd = scanner.eventStart();
                continue;
            case detail::XmlScanner::Kind::Start:
                break;
        }
        const std::string_view local = detail::localName(event.name);
        // Depth after this start tag: 1 the root, 2 an object, 3 an object's property.
        const std::size_t depth = scanner.depth() + (event.selfClosing ? 1 : 0);
        if (!rootSeen) {
            rootSeen = true;
            if (local != "DIDL-Lite") {
                error = "the document element is <" + std::string(event.name) + ">, not <DIDL-Lite>";
                return false;
            }
            document.rootName = std::string(event.name);
            std::string tag(text.substr(scanner.eventStart(), scanner.position() - scanner.eventStart()));
            if (event.selfClosing) tag.replace(tag.size() - 2, 2, ">");
            document.rootStartTag = std::move(tag);
            document.contentBegin = document.contentEnd = scanner.position();
            continue;
        }
        if (depth == 2) {
            if (local != "container" && local != "item") continue;  // descriptors and the like
            endObject(true);
            Object object;
            object.container = local == "container";
            object.attributes = detail::takeAttributes(event);
            document.objects.push_back(std::move(object));
            property = nullptr;
            continue;
        }
        if (depth != 3 || document.objects.empty()) continue;
        properties.push_back({std::string(event.name), {}, detail::takeAttributes(event)});
        property = event.selfClosing ? nullptr : &properties.back();
    }
}

}  // namespace kvxcps::didl

#endif  // KVXCPS_DIDL_HPP
