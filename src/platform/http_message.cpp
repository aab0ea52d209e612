/*
 * Parses an HTTP/1.x request or reply from pieces of any size, within the limits given at
 * construction. feed() acts on state_: head lines are gathered up to the empty line, startBody()
 * picks the framing, and the body is then taken by length, by chunks or until the input ends. A
 * call returns the bytes it used and may stop early, at the end of the head or of the message, so
 * callers loop over the rest and check for completion or failure. finishInput() marks the end of
 * the stream. A complete or failed parser takes nothing more until reset().
 */
#include "platform/http_message.h"

#include <algorithm>

#include "platform/text.h"

namespace kvx::platform {
namespace {

bool isOws(char c)
{
    return c == ' ' || c == '\t';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The characters of an HTTP token (header names, methods).
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// False for empty text, which is how onHeaderLine() drops a line with no colon or no name.
bool isToken(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Returns -1 for a character that is no hex digit; chunkByte() takes that as the end of the size
// digits.
int hexValue(char c)
{
    if (isDigit(c)) return c - '0';
    const char l = asciiLower(c);
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
}

// "HTTP/1.x"; other major versions do not speak this syntax.
bool isHttp1Version(std::string_view text)
{
    return text.size() == 8 && text.substr(0, 7) == "HTTP/1." && isDigit(text[7]);
}

// The last coding of a Transfer-Encoding list decides the framing.
bool lastCodingIsChunked(std::string_view value)
{
    // "gzip, chunked" gives "chunked" and true; "chunked, gzip" gives "gzip" and false, since the
    // chunk framing is then not the outermost layer.
    const std::size_t comma = value.rfind(',');
    const std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
    return iequals(trim(last), "chunked");
}

}  // namespace

// The first of several headers with the same name wins. The view points into the stored value and
// holds only while `headers` is unchanged.
std::optional<std::string_view> HttpHead::header(std::string_view name) const
{
    for (const auto& [headerName, value] : headers) {
        if (iequals(headerName, name)) return std::string_view(value);
    }
    return std::nullopt;
}

const char* toString(HttpParseError error)
{
    switch (error) {
        case HttpParseError::None:
            return "none";
        case HttpParseError::BadStartLine:
            return "bad start line";
        case HttpParseError::HeadTooLarge:
            return "head too large";
        case HttpParseError::TooManyHeaders:
            return "too many header lines";
        case HttpParseError::BadContentLength:
            return "bad Content-Length";
        case HttpParseError::BadTransferEncoding:
            return "unsupported Transfer-Encoding";
        case HttpParseError::BadChunk:
            return "bad chunked framing";
        case HttpParseError::BodyTooLarge:
            return "body too large";
        case HttpParseError::Truncated:
            return "message truncated";
    }
    return "unknown";
}

HttpMessageParser::HttpMessageParser(Mode mode, HttpLimits limits) : mode_(mode), limits_(limits)
{
    head_.isRequest = mode_ == Mode::Request;
}

// Only mode_ and limits_ survive. replyToHead_ is cleared as well, so it holds for one message.
// The counters must go back to 0: a leftover remaining_ would be shifted into the first chunk size
// of the next body.
void HttpMessageParser::reset()
{
    state_ = HttpParseState::StartLine;
    chunk_ = ChunkState::Size;
    error_ = HttpParseError::None;
    headComplete_ = false;
    replyToHead_ = false;
    lastLineKept_ = false;
    headBytes_ = 0;
    line_.clear();
    head_ = HttpHead{};
    head_.isRequest = mode_ == Mode::Request;
    body_.clear();
    remaining_ = 0;
    chunkDigits_ = 0;
    extensionBytes_ = 0;
    trailerBytes_ = 0;
    trailerLineBytes_ = 0;
}

// FixedBody always has bytes still to come, because startBody() completes a message of length 0 at
// once.
bool HttpMessageParser::awaitingBody() const
{
    return state_ == HttpParseState::FixedBody || state_ == HttpParseState::ChunkedBody ||
           state_ == HttpParseState::BodyUntilEof;
}

void HttpMessageParser::fail(HttpParseError error)
{
    // Tested before state_ is overwritten, since afterwards nothing would tell that the failure
    // came from a chunked body.
    if (state_ == HttpParseState::ChunkedBody) chunk_ = ChunkState::Failed;
    state_ = HttpParseState::Failed;
    error_ = error;
}

std::size_t HttpMessageParser::feed(std::string_view data)
{
    switch (state_) {
        case HttpParseState::StartLine:
        case HttpParseState::HeaderLines:
            return feedHead(data);
        case HttpParseState::FixedBody:
            return feedFixed(data);
        case HttpParseState::ChunkedBody:
            return feedChunked(data);
        case HttpParseState::BodyUntilEof:
            return feedUntilEof(data);
        case HttpParseState::Complete:
        case HttpParseState::Failed:
            return 0;
    }
    return 0;
}

void HttpMessageParser::finishInput()
{
    // Only a body without a length or chunks may end with the stream. Complete and Failed keep
    // their result, and an idle() parser is left as it is, so the caller has to judge a stream
    // that ended without a message.
    if (state_ == HttpParseState::BodyUntilEof) {
        state_ = HttpParseState::Complete;
    } else if (state_ != HttpParseState::Complete && state_ != HttpParseState::Failed && !idle()) {
        fail(HttpParseError::Truncated);
    }
}

// Collects head lines up to each LF. The whole head, with every line end and the empty line,
// counts against maxHeadBytes; the byte that goes over it fails the message at once, so a peer
// cannot make us buffer more than the limit.
std::size_t HttpMessageParser::feedHead(std::string_view data)
{
    std::size_t used = 0;
    while (used < data.size()) {
        // A head of exactly maxHeadBytes passes, because onHeadLine() ends the loop before this
        // test is reached again. With a limit of 16 and no end after 16 bytes, the 17th byte
        // brings the failure, even if it arrives in a later call.
        if (headBytes_ >= limits_.maxHeadBytes) {
            fail(HttpParseError::HeadTooLarge);
            return used;
        }
        // The search sees only the bytes within the limit, so an LF beyond it cannot finish a
        // line.
        const std::size_t room = limits_.maxHeadBytes - headBytes_;
        const std::string_view rest = data.substr(used, std::min(room, data.size() - used));
        const std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
            line_.append(rest);
            headBytes_ += rest.size();
            used += rest.size();
            continue;  // the limit check above fails the message if more is still to come
        }
        line_.append(rest.substr(0, lf));
        headBytes_ += lf + 1;
        used += lf + 1;
        // line_ may already hold the start of this line from earlier calls. A moved-from string
        // has an unspecified value, so it is cleared before the next line is gathered.
        std::string line = std::move(line_);
        line_.clear();
        // A bare LF ends a line too. Just one CR at the very end is removed; another one stays in
        // the line and makes the handlers refuse or drop it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!onHeadLine(line)) return used;  // failed, or the head is complete
    }
    return used;
}

// Returns false when parsing must stop here: the head is complete or the message failed.
bool HttpMessageParser::onHeadLine(std::string_view line)
{
    if (state_ == HttpParseState::StartLine) {
        if (line.empty()) return true;  // empty lines before the start line are tolerated
        return onStartLine(line);
    }
    if (!line.empty()) {
        onHeaderLine(line);
        // onHeaderLine() returns nothing, so a header over the count shows only in state_.
        return state_ != HttpParseState::Failed;
    }
    // Set before startBody(), so the head counts as complete even when its framing headers then
    // fail the message.
    headComplete_ = true;
    startBody();
    return false;
}

bool HttpMessageParser::onStartLine(std::string_view line)
{
    if (line.find('\r') != std::string_view::npos) {
        fail(HttpParseError::BadStartLine);
        return false;
    }
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) {
        fail(HttpParseError::BadStartLine);
        return false;
    }
    if (mode_ == Mode::Reply) {
        // HTTP/1.1 SP 3DIGIT [SP reason]; the reason may be missing or empty.
        const std::string_view version = line.substr(0, sp1);
        const std::string_view rest = line.substr(sp1 + 1);
        const std::string_view code = rest.substr(0, 3);
        // In "HTTP/1.1 404 Not Found" `rest` is "404 Not Found": the code is "404", rest[3] is the
        // space, and the reason starts at index 4. "HTTP/1.1 200" is accepted with an empty
        // reason; "HTTP/1.1 2000" is refused because rest[3] is '0'.
        if (!isHttp1Version(version) || code.size() != 3 || !std::all_of(code.begin(), code.end(), isDigit) ||
            code[0] < '1' || code[0] > '5' || (rest.size() > 3 && rest[3] != ' ')) {
            fail(HttpParseError::BadStartLine);
            return false;
        }
        head_.version = version;
        head_.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        head_.reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
    } else {
        // METHOD SP target SP HTTP/1.x
        const std::size_t sp2 = line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos) {
            fail(HttpParseError::BadStartLine);
            return false;
        }
        const std::string_view method = line.substr(0, sp1);
        const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string_view version = line.substr(sp2 + 1);
        // The target ends at the first space after it, so "GET /a b HTTP/1.1" leaves "b HTTP/1.1"
        // as the version and is refused. Two spaces after the method give an empty target and are
        // refused as well.
        if (!isToken(method) || target.empty() || !isHttp1Version(version)) {
            fail(HttpParseError::BadStartLine);
            return false;
        }
        head_.method = method;
        head_.target = target;
        head_.version = version;
    }
    state_ = HttpParseState::HeaderLines;
    return true;
}

void HttpMessageParser::onHeaderLine(std::string_view line)
{
    // kSkipMalformedHeaderLines: every "return" below that stores nothing drops a line that is
    // no header, and the message goes on.
    if (line.find('\r') != std::string_view::npos) {
        lastLineKept_ = false;
        return;
    }
    // front() needs a non-empty line, which onHeadLine() guarantees.
    if (isOws(line.front())) {
        // An obsolete folded line continues the previous header's value.
        if (lastLineKept_) {
            // lastLineKept_ proves that a stored header exists and that it is the one being
            // continued; the continuation of a dropped line is dropped with it. "A: 1" followed by
            // "  2" becomes "1 2". The flag stays set, so further folded lines are joined in the
            // same way.
            std::string& value = head_.headers.back().second;
            const std::string_view more = trim(line);
            if (!more.empty()) {
                if (!value.empty()) value += ' ';
                value.append(more);
            }
        }
        return;
    }
    const std::size_t colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    // Drops a name followed by a space too, as in "Host : a", because a space is no token
    // character.
    if (!isToken(name)) {
        lastLineKept_ = false;
        return;
    }
    // Counts stored headers only; dropped lines are bounded by maxHeadBytes alone. With a limit of
    // 100 the 101st header fails the message.
    if (head_.headers.size() >= limits_.maxHeaderCount) {
        fail(HttpParseError::TooManyHeaders);
        return;
    }
    head_.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    lastLineKept_ = true;
}

void HttpMessageParser::startBody()
{
    // These replies have no body even when their headers announce one, so this comes before any
    // header is looked at. A 304 with "Content-Length: 500" would otherwise wait for bytes that do
    // not come.
    if (mode_ == Mode::Reply) {
        const int status = head_.status;
        if (replyToHead_ || (status >= 100 && status < 200) || status == 204 || status == 304) {
            state_ = HttpParseState::Complete;
            return;
        }
    }
    if (auto te = head_.header("Transfer-Encoding")) {
        // A transfer coding overrides Content-Length.
        if (lastCodingIsChunked(*te)) {
            state_ = HttpParseState::ChunkedBody;
            chunk_ = ChunkState::Size;
        } else if (mode_ == Mode::Reply) {
            // With another last coding only the close can mark the end. The body is then stored
            // still coded, as it arrived.
            state_ = HttpParseState::BodyUntilEof;
        } else {
            // A request cannot be ended by closing, since its sender still needs the connection
            // for the reply.
            fail(HttpParseError::BadTransferEncoding);
        }
        return;
    }
    if (head_.header("Content-Length")) {
        // A length of 0 must complete here: no body byte will come to make feedFixed() do it.
        if (startFixedBody()) state_ = remaining_ == 0 ? HttpParseState::Complete : HttpParseState::FixedBody;
        return;
    }
    // Without a framing header a reply runs until the server closes, while a request has no body.
    state_ = mode_ == Mode::Reply ? HttpParseState::BodyUntilEof : HttpParseState::Complete;
}

// Every Content-Length line (and every item of a comma list in one) must give the same number.
bool HttpMessageParser::startFixedBody()
{
    // "5, 5", or two lines of 5 each, give 5. "5, 6" fails, because two readers could then
    // disagree about where the message ends.
    std::optional<uint64_t> length;
    for (const auto& [name, value] : head_.headers) {
        if (!iequals(name, "Content-Length")) continue;
        std::string_view list = value;
        while (true) {
            const std::size_t comma = list.find(',');
            const auto item = parseDecimal<uint64_t>(trim(list.substr(0, comma)));
            if (!item || (length && *length != *item)) {
                fail(HttpParseError::BadContentLength);
                return false;
            }
            length = item;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    // `length` is set here: startBody() has found a Content-Length header, and the loop stores a
    // number for it or returns. The limit is tested before reserve(), so an announced size cannot
    // claim more memory than maxBodyBytes.
    if (*length > limits_.maxBodyBytes) {
        fail(HttpParseError::BodyTooLarge);
        return false;
    }
    remaining_ = *length;
    body_.reserve(static_cast<std::size_t>(remaining_));
    return true;
}

std::size_t HttpMessageParser::feedFixed(std::string_view data)
{
    // Bytes past the announced length are left to the caller.
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(remaining_, data.size()));
    body_.append(data.substr(0, take));
    remaining_ -= take;
    if (remaining_ == 0) state_ = HttpParseState::Complete;
    return take;
}

std::size_t HttpMessageParser::feedUntilEof(std::string_view data)
{
    // body_ never exceeds the limit, so the subtraction cannot wrap. With a limit of 10, 8 bytes
    // stored and 5 arriving, 2 are kept, the message fails and 2 is returned.
    if (body_.size() + data.size() > limits_.maxBodyBytes) {
        const std::size_t take = limits_.maxBodyBytes - body_.size();
        body_.append(data.substr(0, take));
        fail(HttpParseError::BodyTooLarge);
        return take;
    }
    body_.append(data);
    return data.size();
}

std::size_t HttpMessageParser::feedChunked(std::string_view data)
{
    std::size_t used = 0;
    // Stops at the end of the chunked body: what follows belongs to the next message.
    while (used < data.size() && state_ == HttpParseState::ChunkedBody && chunk_ != ChunkState::Done) {
        if (chunk_ == ChunkState::Data) {
            // Chunk data is copied in one piece, as far as this chunk and the input reach.
            const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(remaining_, data.size() - used));
            body_.append(data.substr(used, take));
            used += take;
            remaining_ -= take;
            if (remaining_ == 0) chunk_ = ChunkState::DataCr;
            continue;
        }
        // Framing goes byte by byte, so a size line or a CR LF may be split between calls; chunk_
        // and the counters carry over.
        const char c = data[used++];
        if (!chunkByte(c)) break;
    }
    if (chunk_ == ChunkState::Done && state_ == HttpParseState::ChunkedBody) state_ = HttpParseState::Complete;
    return used;
}

// One byte of chunk framing (everything but chunk data). Returns false when the body failed.
bool HttpMessageParser::chunkByte(char c)
{
    // A `break` out of any case reaches the BadChunk failure below; an accepted byte returns
    // before it.
    switch (chunk_) {
        case ChunkState::Size: {
            const int digit = hexValue(c);
            if (digit >= 0) {
                // Each digit shifts the number by four bits: "1a" gives 1, then 26. remaining_ is
                // 0 at the first digit, because the previous chunk was counted down to 0. Leading
                // zeros count against the digit limit too.
                if (++chunkDigits_ > kMaxChunkSizeDigits) break;
                remaining_ = (remaining_ << 4) | static_cast<uint64_t>(digit);
                return true;
            }
            // A size line must start with a digit; an empty one is refused.
            if (chunkDigits_ == 0) break;
            if (c == '\r') {
                chunk_ = ChunkState::SizeLf;
                return true;
            }
            if (c == '\n') return endOfSizeLine();
            if (c == ';' || isOws(c)) {
                chunk_ = ChunkState::Extension;
                return true;
            }
            break;
        }
        case ChunkState::Extension:
            // The extension text is skipped, but counted, so that a size line cannot go on without
            // end.
            if (c == '\n') return endOfSizeLine();
            if (c == '\r') {
                chunk_ = ChunkState::SizeLf;
                return true;
            }
            if (++extensionBytes_ > kMaxChunkExtensionBytes) break;
            return true;
        case ChunkState::SizeLf:
            if (c == '\n') return endOfSizeLine();
            break;
        case ChunkState::DataCr:
            // The data must be followed by CR LF or a bare LF. Any other byte shows that the size
            // was wrong, as with size 3 followed by "abcd".
            if (c == '\r') {
                chunk_ = ChunkState::DataLf;
                return true;
            }
            if (c == '\n') {
                chunk_ = ChunkState::Size;
                return true;
            }
            break;
        case ChunkState::DataLf:
            if (c == '\n') {
                chunk_ = ChunkState::Size;
                return true;
            }
            break;
        case ChunkState::Trailer:
            // Trailer lines are bounded like a head.
            if (++trailerBytes_ > limits_.maxHeadBytes) break;
            // Trailer lines are skipped, not added to the headers. An empty line ends the body:
            // after the size line "0", a CR is not counted, so the LF finds trailerLineBytes_ at 0
            // and the chunk state becomes Done.
            if (c == '\n') {
                if (trailerLineBytes_ == 0) chunk_ = ChunkState::Done;
                trailerLineBytes_ = 0;
            } else if (c != '\r') {
                ++trailerLineBytes_;
            }
            return true;
        case ChunkState::Data:
        case ChunkState::Done:
        case ChunkState::Failed:
            break;
    }
    fail(HttpParseError::BadChunk);
    return false;
}

bool HttpMessageParser::endOfSizeLine()
{
    const uint64_t size = remaining_;
    // Both counters start afresh here, so their limits hold for each size line, not for the whole
    // body.
    chunkDigits_ = 0;
    extensionBytes_ = 0;
    if (size == 0) {
        chunk_ = ChunkState::Trailer;
        return true;
    }
    // Subtracting avoids the overflow that adding a huge size to body_.size() could cause. With a
    // limit of 10 and 8 bytes stored, a chunk of 3 fails before any of its data is taken.
    if (size > limits_.maxBodyBytes - body_.size()) {
        fail(HttpParseError::BodyTooLarge);
        return false;
    }
    // remaining_ still holds the size and now counts the data bytes to come.
    chunk_ = ChunkState::Data;
    return true;
}

}  // namespace kvx::platform
