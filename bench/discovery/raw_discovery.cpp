// The floor for discovering one server: the same M-SEARCH, description GET and SCPD GETs over
// plain blocking sockets, back to back, with nothing else around them. Prints milliseconds from
// the search to the last SCPD byte, or "timeout".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace {

using Clock = std::chrono::steady_clock;

// The array ends in a NUL that is not part of the request, which is why main sends sizeof kSearch
// - 1 bytes.
const char kSearch[] =
    "M-SEARCH * HTTP/1.1\r\nMX: 3\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
    "HOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n\r\n";
const char kUserAgent[] = "WINDOWS UPnP/1.0 Intel MicroStack/1.0.2628 DLNADOC/1.50";

struct Url {
    std::string host;
    int port = 80;
    std::string path = "/";
};

// Splits a plain http URL, and returns false with out untouched for any other scheme. After the
// scheme, host:8200/desc.xml gives port 8200 and path /desc.xml, while a bare host gives port 80
// and path "/".
bool splitUrl(const std::string& url, Url& out)
{
    if (url.rfind("http://", 0) != 0) return false;
    const std::size_t slash = url.find('/', 7);
    const std::string authority = url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    out.path = slash == std::string::npos ? "/" : url.substr(slash);
    const std::size_t colon = authority.find(':');
    // Without a colon the count is npos, so the whole authority becomes the host.
    out.host = authority.substr(0, colon);
    out.port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
    return true;
}

// One GET over a new connection, read until the server closes or Content-Length is complete.
std::string get(const Url& url)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(url.port));
    // inet_addr takes numeric addresses only; no host name is looked up.
    to.sin_addr.s_addr = inet_addr(url.host.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return {};
    }
    const std::string request = "GET " + url.path + " HTTP/1.1\r\nHost: " + url.host + ":" + std::to_string(url.port) +
                                "\r\nUser-Agent: " + kUserAgent + "\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = reply.find("\r\n\r\n");
        // The head may arrive in several pieces, so nothing is judged before its blank line is in.
        if (end == std::string::npos) continue;
        std::string head = reply.substr(0, end);
        // Header names are case-insensitive, so the search runs on a lower-case copy of the head.
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = head.find("content-length:");
        // The 4 is the blank line's CR LF CR LF and the 15 is the length of "content-length:".
        // With end at 150 and a length of 1000, reading stops at 1154 bytes. This matters because
        // the request does not ask the server to close, so waiting for the close could take far
        // longer than the transfer. Without the header, the loop runs until recv returns 0 or an
        // error.
        if (at != std::string::npos && reply.size() >= end + 4 + std::stoul(head.substr(at + 15))) break;
    }
    close(fd);
    const std::size_t end = reply.find("\r\n\r\n");
    // An empty result stands for a reply whose head never completed, just as it does for a failed
    // connect.
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Expects base to end in a slash, which main ensures, and so drops a leading slash from text:
// "/a.xml" and "a.xml" give the same URL.
std::string resolve(const std::string& text, const std::string& base)
{
    if (text.rfind("http://", 0) == 0) return text;
    return base + (text.empty() || text[0] != '/' ? text : text.substr(1));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SERVER_ADDRESS [TIMEOUT_S]\n", argv[0]);
        return 2;
    }
    const std::string server = argv[1];
    // Limits the wait for a search reply; the loop below is the only place that checks it.
    const auto deadline = Clock::now() + std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 20);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    group.sin_addr.s_addr = inet_addr("239.255.255.250");

    // The clock starts after the socket is set up, right before the search goes out.
    const auto start = Clock::now();
    sendto(fd, kSearch, sizeof kSearch - 1, 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    std::string location;
    while (location.empty() && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop check the deadline again even when nothing
        // arrives.
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(fd, buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Other servers answer the same search, so replies are filtered by sender. The comparison
        // is textual, so the argument has to be in the dotted form inet_ntoa prints.
        if (n <= 0 || server != inet_ntoa(from.sin_addr)) continue;
        const std::string reply(buffer, static_cast<std::size_t>(n));
        std::string lower = reply;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The leading newline ties the match to the start of a header line. Its 10 characters are
        // skipped below to reach the value.
        const std::size_t at = lower.find("\nlocation:");
        if (at == std::string::npos) continue;
        const std::size_t begin = reply.find_first_not_of(' ', at + 10);
        // Lower-casing keeps every position, so the offset found in lower also fits reply. The
        // value is cut from reply because the path in a URL is case-sensitive.
        location = reply.substr(begin, reply.find('\r', begin) - begin);
    }
    close(fd);
    Url url;
    // A location that is not plain http is reported as a timeout too.
    if (location.empty() || !splitUrl(location, url)) {
        std::printf("timeout\n");
        return 1;
    }
    const std::string description = get(url);
    pugi::xml_document document;
    // An empty body from a failed fetch does not parse either, so it ends the run here with no
    // figure printed.
    if (!document.load_string(description.c_str())) return 1;
    std::string base = document.child("root").child_value("URLBase");
    // Without a URLBase element, relative URLs are resolved against the host and port the
    // description came from.
    if (base.empty()) base = "http://" + url.host + ":" + std::to_string(url.port) + "/";
    if (base.back() != '/') base += '/';
    // Matching on local-name() ignores the description's XML namespace, and // also reaches the
    // services of embedded devices.
    for (const pugi::xpath_node& node : document.select_nodes("//*[local-name()='SCPDURL']")) {
        Url scpd;
        // The body is dropped, as only the time of the fetch counts. Each GET ends before the next
        // begins.
        if (splitUrl(resolve(node.node().child_value(), base), scpd)) get(scpd);
    }
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return 0;
}
