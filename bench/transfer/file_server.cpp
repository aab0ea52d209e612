// The benchmark's HTTP server on 127.0.0.1: a GET of any path answers the given file with its
// Content-Length (sent with sendfile), a POST with a Content-Length has its body read and
// dropped, then 201 (a "100 Continue" first when the client expects one). One thread per connection, "Connection:
// close". Prints its port, then serves until killed. Usage: bench_transfer_server FILE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kReceiveBlockBytes = 1024 * 1024;
constexpr int kBacklog = 16;

bool sendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to the end of the head; `rest` gets the body bytes read with it.
bool readHead(int fd, std::string& head, std::string& rest)
{
    char block[4096];
    while (head.size() < kMaxHeadBytes) {
        const ssize_t n = recv(fd, block, sizeof block, 0);
        if (n <= 0) return false;
        head.append(block, static_cast<std::size_t>(n));
        const std::size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            rest = head.substr(end + 4);
            head.resize(end + 4);
            return true;
        }
    }
    return false;
}

// The value of header `name` (lower case, with its colon), or "" when absent.
std::string header(const std::string& head, const char* name)
{
    const std::size_t size = std::strlen(name);
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        if (line.size() > size && strncasecmp(line.c_str(), name, size) == 0) return line.substr(size);
    }
    return "";
}

long long contentLength(const std::string& head)
{
    const std::string value = header(head, "content-length:");
    return value.empty() ? -1 : std::atoll(value.c_str());
}

void serveGet(int fd, const char* path)
{
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file < 0 || fstat(file, &st) != 0) {
        sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        if (file >= 0) close(file);
        return;
    }
    if (sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n")) {
        off_t offset = 0;
        while (offset < st.st_size) {
            if (sendfile(fd, file, &offset, static_cast<std::size_t>(st.st_size - offset)) <= 0) break;
        }
    }
    close(file);
}

void servePost(int fd, const std::string& head, const std::string& rest)
{
    const long long length = contentLength(head);
    if (length < 0) {
        sendAll(fd, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // curl asks before a large body and would otherwise wait a second for the answer.
    if (strcasestr(header(head, "expect:").c_str(), "100-continue") != nullptr &&
        !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
        return;
    long long left = length - static_cast<long long>(rest.size());
    std::string block(kReceiveBlockBytes, '\0');
    while (left > 0) {
        const ssize_t n = recv(fd, block.data(), block.size(), 0);
        if (n <= 0) return;  // the client went away: no reply
        left -= n;
    }
    sendAll(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

void serve(int fd, const char* path)
{
    std::string head;
    std::string rest;
    if (readHead(fd, head, rest)) {
        if (head.rfind("GET ", 0) == 0) {
            serveGet(fd, path);
        } else if (head.rfind("POST ", 0) == 0) {
            servePost(fd, head, rest);
        } else {
            sendAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, kBacklog) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(serve, fd, argv[1]).detach();
    }
}
