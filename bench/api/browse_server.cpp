// The server of the API benchmark: on 127.0.0.1, a media server's description at "/" (what
// RegisterLocalServer fetches), empty service descriptions, and one Browse reply of ITEMS music
// tracks shaped as minidlna writes them, made once and sent for every Browse. Prints its port,
// then serves one connection at a time until it is killed.
//   browse_server ITEMS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// This is 1,048,576 bytes. readRequest tests it before each recv, so a request can end up to
// 16,383 bytes past it.
constexpr std::size_t kMaxRequestBytes = 1 << 20;

// Each input character is looked at once and the output is not scanned again, so the ampersand of
// a new entity stays single. Text that already holds an entity gains a second layer: "&amp;"
// becomes "&amp;amp;", which one unescape turns back into "&amp;".
std::string escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// Content-Length counts the bytes of the finished body, so the body must be complete before it is
// passed in. "Connection: close" matches main, which closes the socket after one answer.
std::string reply(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The DIDL-Lite document is first written as plain XML and then escaped as a whole, because Result
// carries it as text inside the SOAP envelope.
std::string browseReply(int items)
{
    std::string didl =
        "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">\n";
    for (int i = 0; i < items; ++i) {
        const std::string n = std::to_string(i);
        // For i = 7 the id is "64$1$7" under parent "64$1", the container api_browse asks for. The
        // title's ampersand is already an entity here, since it must still be valid XML after the
        // client has undone the envelope's escaping.
        didl += "<item id=\"64$1$" + n + "\" parentID=\"64$1\" restricted=\"1\"><dc:title>Track " + n +
                " &amp; more</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
                "<dc:creator>Lab Artist</dc:creator><upnp:artist>Lab Artist</upnp:artist><upnp:album>Lab Album"
                "</upnp:album><upnp:originalTrackNumber>" +
                n +
                "</upnp:originalTrackNumber><res size=\"49027\" duration=\"0:00:03.056\" bitrate=\"128000\" "
                "sampleFrequency=\"44100\" nrAudioChannels=\"2\" protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;"
                "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\">"
                "http://127.0.0.1:8200/MediaItems/" +
                n + ".mp3</res></item>";
    }
    didl += "</DIDL-Lite>";
    const std::string count = std::to_string(items);
    // NumberReturned and TotalMatches are the same count, so a paging client is done after one
    // call. The request's StartingIndex and RequestedCount play no part.
    return reply(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:BrowseResponse "
        "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>" +
        escape(didl) + "</Result>\n<NumberReturned>" + count + "</NumberReturned>\n<TotalMatches>" + count +
        "</TotalMatches>\n<UpdateID>1</UpdateID></u:BrowseResponse></s:Body></s:Envelope>");
}

std::string description()
{
    std::string services;
    // These paths must fit the prefixes main tests. "/scpd/" paths get the empty description and
    // "/ctl/ContentDirectory" gets the Browse reply, while the event URLs and ConnectionManager's
    // control URL fall through to the 404.
    for (const char* service : {"ContentDirectory", "ConnectionManager"}) {
        services += std::string("<service><serviceType>urn:schemas-upnp-org:service:") + service +
                    ":1</serviceType><serviceId>urn:upnp-org:serviceId:" + service + "</serviceId><SCPDURL>/scpd/" +
                    service + "</SCPDURL><controlURL>/ctl/" + service + "</controlURL><eventSubURL>/evt/" + service +
                    "</eventSubURL></service>";
    }
    // api_browse's facade mode waits for this UDN without its "uuid:" prefix, so the two must
    // change together.
    return reply(
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
        "<friendlyName>API bench</friendlyName><manufacturer>kvxcps</manufacturer><modelName>bench"
        "</modelName><UDN>uuid:be0c0a91-0000-4000-8000-000000000001</UDN><serviceList>" +
        services + "</serviceList></device></root>");
}

// The request's first line once its head and Content-Length body are in.
std::string readRequest(int fd)
{
    std::string data;
    // Stays npos until the blank line after the head has been seen, then holds the full size of
    // the request in bytes.
    std::size_t needed = std::string::npos;
    char buffer[16384];
    while (data.size() < kMaxRequestBytes && (needed == std::string::npos || data.size() < needed)) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // A closed connection or an error ends the read, and the line is then taken from whatever
        // has arrived.
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = data.find("\r\n\r\n");
        if (needed != std::string::npos || end == std::string::npos) continue;
        std::string head = data.substr(0, end);
        // Header names may come in any case, so a lowercased copy is searched. The data itself
        // keeps its case for the request line that main compares.
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = head.find("content-length:");
        // The 4 is the blank line's "\r\n\r\n" and 15 the length of "content-length:". A head of
        // 200 bytes with a length of 300 needs 504 bytes; without the header the body counts as 0.
        needed = end + 4 + (at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10));
    }
    return data.substr(0, data.find("\r\n"));
}

}  // namespace

int main(int argc, char** argv)
{
    const int items = argc > 1 ? std::atoi(argv[1]) : 1000;
    // Built before the first accept, so no request pays for composing its reply.
    const std::string browse = browseReply(items), root = description();
    const std::string scpd = reply("<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"/>");
    const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 from the zeroed address, so bind picks a free one and getsockname reads
    // it back for printing.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("browse_server");
        return 1;
    }
    std::printf("%u\n", ntohs(address.sin_port));
    // The loop below never returns, so a port number left in a pipe's buffer would not reach the
    // reader.
    std::fflush(stdout);
    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        const std::string line = readRequest(client);
        const std::string* answer = &missing;
        // rfind from position 0 is a "starts with" test. The space after "/" keeps other paths
        // from matching the root.
        if (line.rfind("GET / ", 0) == 0) answer = &root;
        if (line.rfind("GET /scpd/", 0) == 0) answer = &scpd;
        if (line.rfind("POST /ctl/ContentDirectory ", 0) == 0) answer = &browse;
        // send may take only part of a large reply, so the loop goes on from what was sent.
        // MSG_NOSIGNAL turns a client that has gone away into an error instead of a SIGPIPE that
        // would end the server.
        for (std::size_t sent = 0; sent < answer->size();) {
            const ssize_t n = send(client, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        close(client);
    }
}
