// The floor for a paged Browse walk: the request bytes our client sends, composed the same way,
// over one plain blocking socket per call, the reply read whole until the server closes or its
// Content-Length is complete, and only NumberReturned and TotalMatches looked up in it. Prints
// one "call MS" line per Browse, one "walk MS" line per walk and a closing
// "total T returned R calls N" line. OBJECT_ID "@GetSystemUpdateID" or "@GetProtocolInfo" makes
// each walk one call of that action (CONTROL_URL then that of its service).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// At the default page of 500 this allows 5,000,000 entries.
constexpr unsigned kMaxPagesPerWalk = 10000;
constexpr std::size_t kReadBytes = 65536;
// Used both as the body's namespace and in the SOAPACTION header, which have to name the same
// service.
constexpr char kServiceType[] = "urn:schemas-upnp-org:service:ContentDirectory:1";

// The host must be a numeric IPv4 address, because exchange hands it to inet_addr without a name
// lookup. The path keeps its leading slash, as the request line uses it unchanged.
struct Url {
    std::string host;
    int port = 80;
    std::string path = "/";
};

std::optional<Url> splitUrl(const std::string& url)
{
    if (url.rfind("http://", 0) != 0) return std::nullopt;
    Url out;
    const std::size_t slash = url.find('/', 7);
    const std::string authority = url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    out.path = slash == std::string::npos ? "/" : url.substr(slash);
    const std::size_t colon = authority.find(':');
    // Without a colon the count is npos, and substr then takes the whole authority.
    out.host = authority.substr(0, colon);
    out.port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
    return out;
}

// Applied to the object id, which comes from the command line and may hold characters that would
// break the body. One pass over the input keeps new entities from being escaped again: "a&b"
// becomes "a&amp;b".
std::string xmlEscape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The request of an action without arguments ("GetSystemUpdateID" of `service`), composed as
// the Browse request is.
std::string actionRequest(const Url& url, const std::string& service, const std::string& action)
{
    // The body is finished first because the head below states its size. The action's name has to
    // agree in the opening tag, the closing tag and the SOAPACTION header.
    const std::string body = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>") +
                             "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                             "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
                             action + " xmlns:u=\"" + service + "\"></u:" + action + "></s:Body></s:Envelope>";
    return "POST " + url.path + " HTTP/1.1\r\nUser-Agent: Parva http client DLNADOC/1.50\r\nHost: " + url.host + ":" +
           std::to_string(url.port) + "\r\nSOAPACTION: \"" + service + "#" + action +
           "\"\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Head and body exactly as the library composes them for Browse.
std::string request(const Url& url, const std::string& objectId, unsigned long start, unsigned long count)
{
    // start and count become StartingIndex and RequestedCount, so they are the only parts that
    // change from page to page of a walk.
    const std::string body =
        std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>") +
        "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:Browse xmlns:u=\"" +
        kServiceType + "\"><ObjectID>" + xmlEscape(objectId) +
        "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>" +
        std::to_string(start) + "</StartingIndex><RequestedCount>" + std::to_string(count) +
        "</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
    // "Connection: close" asks the server to end the connection after its reply, which is how
    // exchange finds the end when no Content-Length is given.
    return "POST " + url.path + " HTTP/1.1\r\nUser-Agent: Parva http client DLNADOC/1.50\r\nHost: " + url.host + ":" +
           std::to_string(url.port) + "\r\nSOAPACTION: \"" + kServiceType +
           "#Browse\"\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One exchange over a new connection; the whole reply, head included, or empty.
std::string exchange(const Url& url, const std::string& bytes)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(url.port));
    to.sin_addr.s_addr = inet_addr(url.host.c_str());
    std::string reply;
    // The request has to go out in a single send; a partial one is treated like a failed connect
    // and leaves the reply empty.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        // Static, so the 64 KiB stay off the stack and are reused by each call. This also means
        // that exchange must not run on two threads at once.
        static char buffer[kReadBytes];
        // While this is npos the loop runs until the server closes. Once the head gives a length,
        // it stops at that size without waiting for the close.
        std::size_t want = std::string::npos;
        while (reply.size() < want) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            // An error ends the loop just as a close does, and the part received so far is
            // returned. The callers judge it by its status line and the elements they look for.
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
            // The head is looked for only until the wanted size is known, so a long body is not
            // searched again with each read.
            const std::size_t end = want == std::string::npos ? reply.find("\r\n\r\n") : std::string::npos;
            if (end == std::string::npos) continue;
            std::string head = reply.substr(0, end);
            for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The newline in the pattern ties the match to the start of a header line, so a header
            // whose name only ends in "content-length" is not taken.
            const std::size_t at = head.find("\ncontent-length:");
            // The 4 is the blank line and 16 the length of the pattern with its newline. With the
            // blank line at 120 and a length of 300 the reply is complete at 424 bytes.
            if (at != std::string::npos) want = end + 4 + std::stoul(head.substr(at + 16));
        }
    }
    close(fd);
    return reply;
}

// One call of "@Action" of `service`: the reply read whole and one output looked up.
bool callAction(const Url& url, const std::string& service, const std::string& action, const char* output)
{
    const auto begin = Clock::now();
    // substr(1) drops the "@" that marks an action on the command line.
    const std::string reply = exchange(url, actionRequest(url, service, action.substr(1)));
    // Only the presence of the output's opening tag is checked, not its value.
    const bool ok = reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find(output) != std::string::npos;
    const auto end = Clock::now();
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", action.c_str());
        return false;
    }
    std::printf("call %.3f\n", std::chrono::duration<double, std::milli>(end - begin).count());
    return true;
}

// Matches the tag literally, so one with a prefix or attributes is not found.
// "<TotalMatches>1200</TotalMatches>" gives 1200, since strtoul stops at the next tag. A missing
// tag is nullopt, while a tag without digits reads as 0.
std::optional<unsigned long> numberAfter(const std::string& reply, const char* element)
{
    const std::size_t at = reply.find(element);
    if (at == std::string::npos) return std::nullopt;
    return std::strtoul(reply.c_str() + at + std::char_traits<char>::length(element), nullptr, 10);
}

// ok starts false, so a walk that returns early on a failed call is reported as failed without
// further steps.
struct WalkResult {
    unsigned calls = 0;
    unsigned long total = 0;
    unsigned long returned = 0;
    bool ok = false;
};

WalkResult walk(const Url& url, const std::string& objectId, unsigned long page)
{
    WalkResult result;
    unsigned long start = 0;
    for (; result.calls < kMaxPagesPerWalk; ++result.calls) {
        // Composing the request and looking up the two numbers are inside the measured time, the
        // printing is not.
        const auto begin = Clock::now();
        const std::string reply = exchange(url, request(url, objectId, start, page));
        const auto returned = numberAfter(reply, "<NumberReturned>");
        const auto total = numberAfter(reply, "<TotalMatches>");
        const auto end = Clock::now();
        // exchange reports its own failures as an empty or cut reply, and this is where both are
        // caught.
        if (reply.rfind("HTTP/1.1 200", 0) != 0 || !returned || !total) {
            std::fprintf(stderr, "Browse at %lu failed\n", start);
            return result;
        }
        std::printf("call %.3f\n", std::chrono::duration<double, std::milli>(end - begin).count());
        result.total = *total;
        result.returned += *returned;
        start += *returned;
        // With 1200 entries and pages of 500, start goes 500, 1000, 1200 and the walk ends. An
        // empty page also ends it, because start would no longer move.
        if (*returned == 0 || start >= *total) {
            // break skips the loop's own increment, so the last call is counted here; the example
            // above gives 3.
            ++result.calls;
            break;
        }
    }
    // An empty page before the total leaves the sum short and makes this false. So does running
    // into the page limit, where start is still below the total.
    result.ok = result.returned == result.total;
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CONTROL_URL OBJECT_ID [WALKS] [PAGE]\n", argv[0]);
        return 2;
    }
    const auto url = splitUrl(argv[1]);
    if (!url) {
        std::fprintf(stderr, "not an http URL: %s\n", argv[1]);
        return 2;
    }
    const int walks = argc > 3 ? std::atoi(argv[3]) : 1;
    const unsigned long page = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 500;
    // Declared outside the loop because the closing line prints the last walk's counts.
    WalkResult last;
    int status = 0;
    CALLGRIND_START_INSTRUMENTATION;
    // The first failed walk ends the run, after its "walk" line has been printed.
    for (int i = 0; i < walks && status == 0; ++i) {
        const auto begin = Clock::now();
        const std::string id = argv[2];
        if (id == "@GetSystemUpdateID") {
            // Only ok is set for an action, so the closing line shows zeros for total, returned
            // and calls.
            last.ok = callAction(*url, kServiceType, id, "<Id>");
        } else if (id == "@GetProtocolInfo") {
            // CONTROL_URL is then the ConnectionManager's.
            last.ok = callAction(*url, "urn:schemas-upnp-org:service:ConnectionManager:1", id, "<Source>");
        } else {
            last = walk(*url, id, page);
        }
        std::printf("walk %.3f\n", std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        if (!last.ok) status = 1;
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    std::printf("total %lu returned %lu calls %u\n", last.total, last.returned, last.calls);
    return status;
}
