/*
 * Reads a DIDL-Lite document into entries and prints an entry as JSON or as a tab-separated line.
 * ReadDidl pulls events one at a time from XmlScanner, which keeps the stack of open elements, and
 * uses the nesting depth to tell the root, the entries and their properties apart. Text is
 * collected through a pointer to the field being filled, set at a start tag and cleared at the
 * matching end tag. Values stay as the decoded text of the document until the printing functions
 * trim them or turn them into numbers.
 */
#include "didl_reader.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "text.h"

namespace kvxtool {
namespace {

using Json = nlohmann::json;

// Deeper nesting than any DIDL-Lite document has is refused rather than followed.
constexpr std::size_t kMaxDidlDepth = 256;

// A small XML reader, enough for DIDL-Lite: elements, attributes, text, the five predefined
// entity references and character references, CDATA sections, comments and processing
// instructions. It refuses a document type declaration (DIDL-Lite needs none, and it is where
// entity expansion tricks live), undefined entities, mismatched or unclosed tags and nesting
// deeper than kMaxDidlDepth. Names are compared by their local part (after the prefix), so a
// server that binds other prefixes to the DIDL namespaces still reads.
class XmlScanner {
public:
    // A self-closing element gives a Start with selfClosing set and no End. Done comes only once
    // the root has been read and closed.
    enum class Kind { Start, End, Text, Done };
    // `name` and the attribute names are views into the scanned text, which must outlive them.
    // Attribute values and `text` are owned strings, because resolving references can change them.
    struct Event {
        Kind kind = Kind::Done;
        std::string_view name;
        std::vector<std::pair<std::string_view, std::string>> attributes;
        bool selfClosing = false;
        std::string text;
    };

    explicit XmlScanner(std::string_view text) : text_(text) {}

    // The next event; false on malformed input, with error() saying why.
    bool next(Event& event)
    {
        // Clears what the previous event left, since callers reuse one Event and the attributes
        // are appended.
        event = Event{};
        if (pos_ >= text_.size()) {
            if (!open_.empty()) return fail("the document ends inside <" + std::string(open_.back()) + ">");
            if (!sawRoot_) return fail("the document has no element");
            event.kind = Kind::Done;
            return true;
        }
        if (text_[pos_] != '<') return readText(event);
        if (startsWith("<!--")) return skipPast("-->") && next(event);
        if (startsWith("<?")) return skipPast("?>") && next(event);
        // Tested before the general "<!" case below, which would otherwise refuse it. The 9 is the
        // length of "<![CDATA["; the content is copied as it stands, so "&amp;" in here remains
        // five characters.
        if (startsWith("<![CDATA[")) {
            const std::size_t end = text_.find("]]>", pos_ + 9);
            if (end == std::string_view::npos) return fail("an unclosed CDATA section");
            event.kind = Kind::Text;
            event.text = std::string(text_.substr(pos_ + 9, end - pos_ - 9));
            pos_ = end + 3;
            return true;
        }
        if (startsWith("<!")) return fail("a document type declaration");
        if (startsWith("</")) return readEndTag(event);
        return readStartTag(event);
    }

    // Set when next() returns false.
    const std::string& error() const { return error_; }
    // Counts the elements open after the last event: a Start counts itself, an End no longer does,
    // and a self-closing element is not counted at all.
    std::size_t depth() const { return open_.size(); }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    // Names are bounded by delimiters, not checked against XML's naming rules. A colon is allowed,
    // so "dc:title" is read as one name.
    static bool isNameChar(char c)
    {
        return !isSpace(c) && c != '/' && c != '>' && c != '<' && c != '=' && c != '"' && c != '\'' && c != '&';
    }

    // Returns false so that a caller can record the reason and give up in one statement.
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
    void skipSpace()
    {
        while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    }
    // May return an empty name without moving. Start tags and attributes check for that; in an end
    // tag it cannot equal an open element, whose name is not empty.
    std::string_view readName()
    {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    // Appends `raw` with its references resolved.
    bool decode(std::string_view raw, std::string& out)
    {
        for (std::size_t i = 0; i < raw.size();) {
            if (raw[i] != '&') {
                out += raw[i++];
                continue;
            }
            const std::size_t semicolon = raw.find(';', i);
            // The bound keeps a stray '&' from pairing with a far-off semicolon. The longest plain
            // form, "&#x10FFFF;", has its semicolon 9 after the '&', so 12 leaves room for a few
            // leading zeros.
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
                // Checked after each digit, which also prevents overflow: the value entering a
                // step is at most 0x10FFFF, and 16 times that plus 15 fits in 32 bits. "#x41" goes
                // 4, then 4 * 16 + 1 = 65, which is 'A'.
                if (c > 0x10FFFF) return fail("a bad character reference");
            }
            // Zero and the surrogate range D800 to DFFF are not characters that XML allows, and
            // surrogates have no valid UTF-8 form.
            if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return fail("a bad character reference");
            AppendUtf8(out, c);
        }
        return true;
    }

    bool readText(Event& event)
    {
        // With no further '<' the find gives npos, and the minimum turns that into the end of the
        // input.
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
        // Compared with the prefix included, so <a:x> is not closed by </b:x>. The local part
        // matters only later, in ReadDidl.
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
        // An empty stack after the root was seen means that the root has closed, so another
        // element here would be a second root.
        if (open_.empty() && sawRoot_) return fail("content after the document element");
        for (;;) {
            const std::size_t before = pos_;
            skipSpace();
            if (pos_ >= text_.size()) return fail("a tag that never ends");
            if (text_[pos_] == '>' || text_.substr(pos_, 2) == "/>") break;
            // skipSpace not having moved means that this attribute touches what came before it, as
            // in a="1"b="2".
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
            // Looked for in the raw text, before decoding, so "&lt;" in a value is still accepted.
            if (raw.find('<') != std::string_view::npos) return fail("a '<' inside an attribute value");
            std::string value;
            if (!decode(raw, value)) return false;
            event.attributes.emplace_back(name, std::move(value));
            pos_ = end + 1;
        }
        event.selfClosing = text_[pos_] == '/';
        pos_ += event.selfClosing ? 2 : 1;
        sawRoot_ = true;
        if (!event.selfClosing) {
            // 256 elements may be open at once and the 257th is refused. A self-closing one is not
            // pushed and so does not count.
            if (open_.size() >= kMaxDidlDepth) return fail("elements nested too deeply");
            open_.push_back(event.name);
        }
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    // Innermost element last. The views point into text_, like the names in the events.
    std::vector<std::string_view> open_;
    bool sawRoot_ = false;
    std::string error_;
};

// Takes what follows the last colon: "upnp:class" gives "class", and a name without a colon is
// returned whole.
std::string_view localName(std::string_view name)
{
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The attribute name is compared whole, prefix included, and the first match wins if it is
// repeated.
std::optional<std::string> attribute(const XmlScanner::Event& event, std::string_view name)
{
    for (const auto& [key, value] : event.attributes)
        if (key == name) return value;
    return std::nullopt;
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Keeps an empty text ("") apart from an absent one (null).
Json optionalText(const std::optional<std::string>& text)
{
    return text ? Json(*text) : Json(nullptr);
}

// A decimal attribute as a number; null when absent or not one.
Json optionalNumber(const std::optional<std::string>& text)
{
    const std::optional<uint64_t> number = text ? ParseDecimal(*text) : std::nullopt;
    return number ? Json(*number) : Json(nullptr);
}

}  // namespace

// Appends to `entries` without clearing it. On failure the entries read before the error remain,
// the last one perhaps incomplete, and `error` holds the reason; on success `error` is not
// touched.
bool ReadDidl(std::string_view text, std::vector<DidlEntry>& entries, std::string& error)
{
    XmlScanner scanner(text);
    XmlScanner::Event event;
    // What the text events of the element being read go to, and the depth it was opened at.
    std::string* capture = nullptr;
    std::size_t captureDepth = 0;
    bool rootChecked = false;
    for (;;) {
        if (!scanner.next(event)) {
            error = scanner.error();
            return false;
        }
        if (event.kind == XmlScanner::Kind::Done) return true;
        if (event.kind == XmlScanner::Kind::Text) {
            // Added rather than assigned, because comments, CDATA sections and child elements
            // split one element's text into several events. Text outside a captured element is
            // dropped.
            if (capture) *capture += event.text;
            continue;
        }
        if (event.kind == XmlScanner::Kind::End) {
            // A title opened at depth 3 ends when its end tag brings the depth to 2. The end of an
            // element nested inside it only returns to 3, so capturing goes on and the nested text
            // is kept as well.
            if (capture && scanner.depth() < captureDepth) capture = nullptr;
            continue;
        }
        const std::string_view name = localName(event.name);
        // Depth after this start tag: 1 the root, 2 an entry, 3 an entry's property.
        const std::size_t depth = scanner.depth() + (event.selfClosing ? 1 : 0);
        // The first start tag is the root. Its name is checked here once, and it then takes no
        // part in the depth tests below.
        if (!rootChecked) {
            rootChecked = true;
            if (name != "DIDL-Lite") {
                error = "the document element is <" + std::string(event.name) + ">, not <DIDL-Lite>";
                return false;
            }
            continue;
        }
        if (depth == 2 && (name == "container" || name == "item")) {
            DidlEntry entry;
            entry.container = name == "container";
            entry.id = attribute(event, "id");
            entry.parentID = attribute(event, "parentID");
            entry.childCount = attribute(event, "childCount");
            entries.push_back(std::move(entry));
            continue;
        }
        // A self-closing element has no text and no End to stop a capture, so it is passed over:
        // <dc:title/> leaves the title absent, and <res/> adds no resource.
        if (depth != 3 || entries.empty() || event.selfClosing) continue;
        DidlEntry& entry = entries.back();
        // The first title or class is kept; a repeated one falls through to the last branch, and
        // its text is ignored.
        if (name == "title" && !entry.title) {
            entry.title.emplace();
            capture = &*entry.title;
        } else if (name == "class" && !entry.upnpClass) {
            entry.upnpClass.emplace();
            capture = &*entry.upnpClass;
        } else if (name == "res") {
            DidlResource resource;
            resource.protocolInfo = attribute(event, "protocolInfo");
            resource.size = attribute(event, "size");
            resource.duration = attribute(event, "duration");
            entry.res.push_back(std::move(resource));
            // The pointer stays valid while it is in use: `res` and `entries` grow only at start
            // tags of depth 3 and 2, and the capture has been cleared by the time one of those is
            // reached.
            capture = &entry.res.back().uri;
        } else {
            continue;
        }
        captureDepth = depth;
    }
}

// Resource URLs are trimmed here, whereas title and class keep the white space of the document.
// This Json type sorts its keys by name, so the order written below is not the order printed.
Json DidlEntryJson(const DidlEntry& entry)
{
    Json res = Json::array();
    for (const DidlResource& resource : entry.res) {
        res.push_back({{"uri", trimmed(resource.uri)},
                       {"protocolInfo", optionalText(resource.protocolInfo)},
                       {"size", optionalNumber(resource.size)},
                       {"duration", optionalText(resource.duration)}});
    }
    return {{"id", optionalText(entry.id)},
            {"parentID", optionalText(entry.parentID)},
            {"title", optionalText(entry.title)},
            {"class", optionalText(entry.upnpClass)},
            {"container", entry.container},
            {"childCount", optionalNumber(entry.childCount)},
            {"res", res}};
}

// childCount is printed as the document gives it, while DidlEntryJson parses it and prints null if
// it is no number. Without a resource the last two of the six columns are dashes.
std::string DidlEntryLine(const DidlEntry& entry)
{
    const auto field = [](const std::optional<std::string>& text) { return text ? OneLine(*text) : "-"; };
    std::string line =
        field(entry.id) + "\t" + field(entry.title) + "\t" + field(entry.upnpClass) + "\t" + field(entry.childCount);
    if (entry.res.empty()) return line + "\t-\t-";
    return line + "\t" + OneLine(trimmed(entry.res.front().uri)) + "\t" + field(entry.res.front().protocolInfo);
}

}  // namespace kvxtool
