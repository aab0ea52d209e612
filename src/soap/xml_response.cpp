#include "soap/xml_response.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "http/failure.h"
#include "platform/com/bstr.h"

namespace kvx::soap {
namespace {

// The element that `expression` selects, or a null node. pugixml reports an invalid
// expression (and a failed allocation while evaluating) by throwing; neither leaves here.
pugi::xml_node selectElement(pugi::xml_node documentElement, const char* expression) noexcept
{
    if (!documentElement || !expression) return {};
    try {
        const pugi::xpath_node selected = documentElement.select_node(expression);
        const pugi::xml_node node = selected.node();
        return node.type() == pugi::node_element ? node : pugi::xml_node{};
    } catch (...) {
        return {};
    }
}

bool isText(const pugi::xml_node& node)
{
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// What stands in a document for a text taken out of its reply: the placeholder node, and the
// text the whole reply has there.
struct TakenText {
    pugi::xml_node placeholder;
    std::string_view text;
};

// Calls `sink` with every text and CDATA piece below `element`, in document order, the taken
// text in its placeholder's place. Walks without recursion, so the depth of the reply does not
// matter.
template <typename Sink>
void forEachTextPiece(const pugi::xml_node& element, const TakenText& taken, Sink&& sink)
{
    pugi::xml_node node = element.first_child();
    while (node && node != element) {
        if (isText(node)) sink(node == taken.placeholder ? taken.text : std::string_view(node.value()));
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node != element && !node.next_sibling()) node = node.parent();
        if (node != element) node = node.next_sibling();
    }
}

// The element's text content. The usual output element holds one text node, which is viewed
// in place (a Browse Result of megabytes is not copied here); only mixed content is joined
// into `storage`.
std::string_view textContent(const pugi::xml_node& element, std::string& storage, const TakenText& taken = {})
{
    std::string_view single;
    std::size_t pieces = 0;
    forEachTextPiece(element, taken, [&](std::string_view piece) {
        if (pieces++ == 0) single = piece;
    });
    if (pieces <= 1) return single;
    forEachTextPiece(element, taken, [&](std::string_view piece) { storage.append(piece); });
    return storage;
}

// Whether `element` holds `inner` (is it or one of its ancestors).
bool holds(const pugi::xml_node& element, pugi::xml_node inner)
{
    for (; inner; inner = inner.parent())
        if (inner == element) return true;
    return false;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A reply without the output element `expression` ("//Result") selects: noted, E_FAIL.
std::string_view outputName(const char* expression) noexcept
{
    std::string_view name(expression ? expression : "");
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return name;
}

HRESULT missingOutput(const char* expression) noexcept
{
    http::NoteFailure(http::ProtocolFailure("the reply has no " + std::string(outputName(expression)) + " element"));
    return E_FAIL;
}

// The caller gave no place for an output that the reply has.
HRESULT nullOutput(const char* expression) noexcept
{
    http::NoteFailure(http::ProtocolFailure("the out pointer for " + std::string(outputName(expression)) + " is null"));
    return E_POINTER;
}

// Writes `code` as the parser writes a character reference: UTF-8 of one to four bytes, the
// four-byte form for every value from 0x10000 up, whatever it gives. Returns past the bytes.
char* writeReference(char* out, unsigned code)
{
    const auto byte = [](unsigned value) { return static_cast<char>(static_cast<unsigned char>(value)); };
    if (code < 0x80) {
        *out++ = byte(code);
    } else if (code < 0x800) {
        *out++ = byte(0xC0 | (code >> 6));
        *out++ = byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out++ = byte(0xE0 | (code >> 12));
        *out++ = byte(0x80 | ((code >> 6) & 0x3F));
        *out++ = byte(0x80 | (code & 0x3F));
    } else {
        *out++ = byte(0xF0 | (code >> 18));
        *out++ = byte(0x80 | ((code >> 12) & 0x3F));
        *out++ = byte(0x80 | ((code >> 6) & 0x3F));
        *out++ = byte(0x80 | (code & 0x3F));
    }
    return out;
}

// Decodes the reference that starts at `amp` ("&") as the parser does, writing what it stands
// for at `*out`: one of the five named references or a decimal or hexadecimal character
// reference ending in ";". Anything else is no reference: its bytes up to the first one that
// does not fit are written as they are, and decoding goes on from that byte. Returns where
// decoding goes on. The text must be followed by a byte that fits no reference ("<").
const char* decodeReference(const char* amp, char*& out)
{
    // The references of an escaped DIDL-Lite, looked at first as whole words. A text is only
    // decoded once its reply was seen to close the element after it, so at least "</x>"
    // follows the text: the four bytes read here, and the fifth and sixth read only when the
    // first four matched (so none of them was that "<"), lie inside the reply.
    uint32_t head;
    std::memcpy(&head, amp, 4);
    const auto word = [](const char* text) {
        uint32_t value;
        std::memcpy(&value, text, 4);
        return value;
    };
    if (head == word("&lt;")) return *out++ = '<', amp + 4;
    if (head == word("&gt;")) return *out++ = '>', amp + 4;
    if (head == word("&quo") && amp[4] == 't' && amp[5] == ';') return *out++ = '"', amp + 6;
    if (head == word("&amp") && amp[4] == ';') return *out++ = '&', amp + 5;
    const char* p = amp + 1;
    const auto literal = [&] {
        while (amp < p) *out++ = *amp++;
        return p;
    };
    const auto named = [&](std::string_view rest, char value) {
        for (const char c : rest) {
            if (*p != c) return literal();
            ++p;
        }
        *out++ = value;
        return p;
    };
    switch (*p) {
        case '#': {
            unsigned code = 0;  // wraps as the parser's does
            const bool hex = p[1] == 'x';
            p += hex ? 2 : 1;
            if (*p == ';') return literal();
            for (;; ++p) {
                const char c = *p;
                if (static_cast<unsigned>(c - '0') <= 9) {
                    code = (hex ? 16 : 10) * code + static_cast<unsigned>(c - '0');
                } else if (hex && static_cast<unsigned>((c | ' ') - 'a') <= 5) {
                    code = 16 * code + static_cast<unsigned>((c | ' ') - 'a' + 10);
                } else if (c == ';') {
                    break;
                } else {
                    return literal();
                }
            }
            out = writeReference(out, code);
            return p + 1;
        }
        case 'a':
            ++p;
            if (*p == 'm') return ++p, named("p;", '&');
            if (*p == 'p') return ++p, named("os;", '\'');
            return literal();
        case 'g':
            return ++p, named("t;", '>');
        case 'l':
            return ++p, named("t;", '<');
        case 'q':
            return ++p, named("uot;", '"');
        default:
            return literal();
    }
}

// Decodes the text run [begin, end) in place, as the parser decodes a text: references, and
// line ends ("\r\n" and a lone "\r" become "\n"). `*end` is the "<" that ends the run. The
// result ends at the first NUL that a reference gave, as the parser's text does.
// Moves the bytes from `in` up to the next "&" (or `end`) down to `out`, eight at a time: a
// word is stored whole only when it holds no "&", so no byte not yet read is overwritten. The
// runs between the references of an escaped DIDL-Lite are a few bytes long, too short for
// memchr and memmove to pay for their calls.
void moveToAmpersand(const char*& in, char*& out, const char* end)
{
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHighs = 0x8080808080808080u;
    constexpr uint64_t kAmpersands = kOnes * static_cast<unsigned char>('&');
    while (end - in >= 8) {
        uint64_t word;
        std::memcpy(&word, in, 8);
        const uint64_t x = word ^ kAmpersands;
        const uint64_t found = (x - kOnes) & ~x & kHighs;  // the lowest set bit marks the first "&"
        if (found != 0) {
            const int before = __builtin_ctzll(found) / 8;  // little-endian: the first byte is the lowest
            if (in - out >= 8) {
                std::memcpy(out, &word, 8);  // far enough behind: the "&" and what follows stay readable
                out += before;
                in += before;
            } else {
                for (int i = 0; i < before; ++i) *out++ = *in++;
            }
            return;
        }
        std::memcpy(out, &word, 8);
        out += 8;
        in += 8;
    }
    while (in < end && *in != '&') *out++ = *in++;
}

std::string_view decodeTextInPlace(char* begin, char* end)
{
    const bool lineEnds = std::memchr(begin, '\r', static_cast<std::size_t>(end - begin)) != nullptr;
    char* out = begin;
    const char* in = begin;
    while (in < end) {
        if (lineEnds) {
            while (in < end && *in != '&' && *in != '\r') *out++ = *in++;
        } else {
            moveToAmpersand(in, out, end);
        }
        if (in == end) break;
        if (*in == '&') {
            in = decodeReference(in, out);
        } else {
            *out++ = '\n';
            ++in;
            if (*in == '\n') ++in;
        }
    }
    const auto size = static_cast<std::size_t>(out - begin);
    const auto* nul = static_cast<const char*>(std::memchr(begin, '\0', size));
    return {begin, nul ? static_cast<std::size_t>(nul - begin) : size};
}

// An in-place parse reads a NUL as the end of its buffer and then checks the buffer's real last
// byte where the copying parse checks its own terminator: a reply with a NUL is parsed from a
// copy, so that it is accepted or refused exactly as the copying parse does.
bool hasNul(std::string_view reply)
{
    return std::memchr(reply.data(), '\0', reply.size()) != nullptr;
}

// Whether the parser might read `reply` as Latin-1, the one encoding it reads in place when a
// document holds only ASCII: its declaration (up to the first "?") names "latin1" or an
// ISO 8859 code in any case. A text taken out of such a reply is not UTF-8.
bool mayDeclareLatin1(std::string_view reply)
{
    if (reply.substr(0, 5) != "<?xml") return false;
    constexpr std::size_t kLongestDeclaration = 1024;  // past it, assume the worst
    const std::size_t end = reply.find('?', 2);
    if (end == std::string_view::npos || end > kLongestDeclaration) return true;
    std::string declaration(reply.substr(0, end));
    for (char& c : declaration) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return declaration.find("latin1") != std::string::npos || declaration.find("8859") != std::string::npos;
}

// Where the text run after the first "<name>" in `reply` lies, when it is one the parser makes
// a text node of: not white space only, without a NUL, ended by a "<".
struct TextRun {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::optional<TextRun> findTextRun(std::string_view reply, std::string_view name)
{
    if (mayDeclareLatin1(reply) || hasNul(reply)) return std::nullopt;
    std::string open(1, '<');
    open.append(name).push_back('>');
    const std::size_t tag = reply.find(open);
    if (tag == std::string_view::npos) return std::nullopt;
    TextRun run;
    run.begin = tag + open.size();
    run.end = reply.find('<', run.begin);
    if (run.end == std::string_view::npos) return std::nullopt;
    const std::string_view text = reply.substr(run.begin, run.end - run.begin);
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
    return run;
}

}  // namespace

std::unique_ptr<ResponseDocument> CreateXmlDocument() noexcept
{
    return std::unique_ptr<ResponseDocument>(new (std::nothrow) ResponseDocument());
}

std::size_t ResponseNodeBound(std::string_view reply, std::size_t limit) noexcept
{
    const char* p = reply.data();
    const char* const end = p + reply.size();
    std::size_t count = 1;  // a text run after the last markup
    // The end of a construct that starts at `p`: just past the first `terminator`, or the end.
    const auto skipPast = [&](std::string_view terminator) {
        const std::string_view rest(p, static_cast<std::size_t>(end - p));
        const std::size_t at = rest.find(terminator);
        p = at == std::string_view::npos ? end : p + at + terminator.size();
    };
    const auto startsWith = [&](std::string_view prefix) {
        return static_cast<std::size_t>(end - p) >= prefix.size() && std::string_view(p, prefix.size()) == prefix;
    };
    while (p < end && count <= limit) {
        // Text is skipped whole: an escaped Result of megabytes holds no markup.
        const auto* open = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)));
        if (!open) break;
        p = open + 1;
        count += 2;  // this markup and the text run before it
        if (startsWith("!--")) {
            skipPast("-->");
        } else if (startsWith("![CDATA[")) {
            skipPast("]]>");
        } else if (startsWith("?")) {
            skipPast("?>");
        } else {
            // A tag: each "=" outside a quoted value starts an attribute.
            while (p < end && *p != '>') {
                if (*p == '"' || *p == '\'') {
                    const auto* close =
                        static_cast<const char*>(std::memchr(p + 1, *p, static_cast<std::size_t>(end - p - 1)));
                    p = close ? close + 1 : end;
                    continue;
                }
                if (*p == '=') ++count;
                ++p;
            }
        }
    }
    return count;
}

void ResponseDocument::clear() noexcept
{
    parsed_.reset();
    takenElement_ = {};
    takenText_ = {};
    textGiven_ = false;
    shell_.reset();
    buffer_ = {};
}

pugi::xml_node OpenResponseDocumentInPlace(ResponseDocument& document, platform::OwnedBytes reply) noexcept
{
    document.clear();
    document.buffer_ = std::move(reply);
    const std::string_view whole = document.buffer_.view();
    if (ResponseNodeBound(whole, kMaxResponseNodes) > kMaxResponseNodes) return {};
    try {
        platform::XmlOptions options;
        options.maxBytes = kMaxResponseDocumentBytes;
        platform::XmlError error;
        if (hasNul(whole)) {
            document.parsed_ = platform::parseXml(whole, &error, options);
            document.buffer_ = {};
        } else {
            document.parsed_ = platform::parseXmlInPlace(document.buffer_.data(), whole.size(), &error, options);
        }
        // The caller says the reply is no document; a parser without memory is noted as such first.
        if (error.parserStatus == pugi::status_out_of_memory) http::NoteFailure(http::OutOfMemoryFailure());
    } catch (const std::bad_alloc&) {
        http::NoteFailure(http::OutOfMemoryFailure());
        document.parsed_.reset();
    } catch (...) {
        document.parsed_.reset();
    }
    return document.parsed_ ? document.parsed_->documentElement() : pugi::xml_node{};
}

pugi::xml_node OpenResponseDocumentTakingText(ResponseDocument& document, platform::OwnedBytes reply,
                                              std::string_view name) noexcept
{
    document.clear();
    const std::string_view whole = reply.view();
    const std::size_t size = whole.size();
    // The bounds are those of the whole reply, checked before anything is built.
    if (size > kMaxResponseDocumentBytes || ResponseNodeBound(whole, kMaxResponseNodes) > kMaxResponseNodes) return {};
    try {
        if (const std::optional<TextRun> run = findTextRun(whole, name)) {
            // The reply with the run replaced by one placeholder; the reply itself is untouched
            // until the shell's document shows that the run is the element's only text.
            const std::size_t tail = size - run->end;
            const std::size_t shellSize = run->begin + 1 + tail;
            std::unique_ptr<char[]> shell(new char[shellSize]);
            std::memcpy(shell.get(), whole.data(), run->begin);
            shell[run->begin] = 'x';
            std::memcpy(shell.get() + run->begin + 1, whole.data() + run->end, tail);
            platform::XmlOptions options;
            options.maxBytes = kMaxResponseDocumentBytes;
            std::unique_ptr<platform::XmlDocument> parsed =
                platform::parseXmlInPlace(shell.get(), shellSize, nullptr, options);
            const std::string expression = "//" + std::string(name);
            const pugi::xml_node element =
                parsed ? selectElement(parsed->documentElement(), expression.c_str()) : pugi::xml_node{};
            const pugi::xml_node only = element.first_child();
            // In place, a text's value is where it stood in the shell: the placeholder's own
            // byte, ended right after it.
            if (only.type() == pugi::node_pcdata && !only.next_sibling() && only.value() == shell.get() + run->begin &&
                only.value()[1] == '\0') {
                document.takenText_ = decodeTextInPlace(reply.data() + run->begin, reply.data() + run->end);
                document.takenElement_ = element;
                document.buffer_ = std::move(reply);
                document.shell_ = std::move(shell);
                document.parsed_ = std::move(parsed);
                return document.parsed_->documentElement();
            }
        }
    } catch (...) {
        // Out of memory on the way: the whole reply is parsed as usual, and fails there if it must.
    }
    return OpenResponseDocumentInPlace(document, std::move(reply));
}

pugi::xml_node OpenResponseDocument(ResponseDocument& document, std::string_view reply) noexcept
{
    document.clear();
    if (ResponseNodeBound(reply, kMaxResponseNodes) > kMaxResponseNodes) return {};
    try {
        platform::XmlOptions options;
        options.maxBytes = kMaxResponseDocumentBytes;
        document.parsed_ = platform::parseXml(reply, nullptr, options);
    } catch (...) {
        document.parsed_.reset();
    }
    if (!document.parsed_ || !document.parsed_->documentElement()) {
        http::NoteFailure(http::ProtocolFailure("the reply is not an XML document"));
        return {};
    }
    return document.parsed_->documentElement();
}

namespace {

// The text output of the selected `element` (null when none was selected), the taken text in
// its placeholder's place.
HRESULT readText(const pugi::xml_node& element, const char* expression, BSTR* out, const TakenText& taken = {}) noexcept
{
    if (!element) return missingOutput(expression);
    if (!out) return nullOutput(expression);
    BSTR text = nullptr;
    try {
        std::string storage;
        text = com::bstrFromUtf8(textContent(element, storage, taken));
    } catch (...) {
        text = nullptr;
    }
    if (!text) return E_OUTOFMEMORY;
    *out = text;
    return S_OK;
}

HRESULT readNumber(const pugi::xml_node& element, const char* expression, ULONG* out,
                   const TakenText& taken = {}) noexcept
{
    if (!element) return missingOutput(expression);
    if (!out) return nullOutput(expression);
    try {
        std::string storage;
        *out = ParseOutputNumber(textContent(element, storage, taken));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT givenBefore(const char* expression) noexcept
{
    http::NoteFailure(http::ProtocolFailure("the " + std::string(outputName(expression)) + " text was read before"));
    return E_FAIL;
}

}  // namespace

HRESULT ReadOutputText(pugi::xml_node documentElement, const char* expression, BSTR* out) noexcept
{
    return readText(selectElement(documentElement, expression), expression, out);
}

HRESULT ReadOutputText(ResponseDocument& document, pugi::xml_node documentElement, const char* expression,
                       BSTR* out) noexcept
{
    const pugi::xml_node element = selectElement(documentElement, expression);
    if (!document.takenElement_ || !holds(element, document.takenElement_)) return readText(element, expression, out);
    if (document.textGiven_) return givenBefore(expression);
    // An element around the taken one reads the taken text in its place.
    if (element != document.takenElement_)
        return readText(element, expression, out, {document.takenElement_.first_child(), document.takenText_});
    if (!out) return nullOutput(expression);
    BSTR text = nullptr;
    try {
        // The reply is not needed past its text: the BSTR is made in its block.
        document.textGiven_ = true;
        text = com::bstrFromUtf8InBlock(std::move(document.buffer_), document.takenText_);
        document.buffer_ = {};
        document.takenText_ = {};
    } catch (...) {
        text = nullptr;
    }
    if (!text) return E_OUTOFMEMORY;
    *out = text;
    return S_OK;
}

HRESULT ReadOutputNumber(pugi::xml_node documentElement, const char* expression, ULONG* out) noexcept
{
    return readNumber(selectElement(documentElement, expression), expression, out);
}

HRESULT ReadOutputNumber(const ResponseDocument& document, pugi::xml_node documentElement, const char* expression,
                         ULONG* out) noexcept
{
    const pugi::xml_node element = selectElement(documentElement, expression);
    if (!document.takenElement_ || !holds(element, document.takenElement_)) return readNumber(element, expression, out);
    if (document.textGiven_) return givenBefore(expression);
    return readNumber(element, expression, out, {document.takenElement_.first_child(), document.takenText_});
}

ULONG ParseOutputNumber(std::string_view text) noexcept
{
    std::size_t pos = 0;
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    const bool negative = pos < text.size() && text[pos] == '-';
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) ++pos;
    ULONG value = 0;  // unsigned arithmetic wraps modulo 2^32, as the reading is defined
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        value = value * 10u + static_cast<ULONG>(text[pos] - '0');
    return negative ? 0u - value : value;
}

}  // namespace kvx::soap
