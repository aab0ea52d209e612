// Our transfer client on its own: one download of URL into FILE in steps of WINDOW bytes
// (written with stdio, as the component's download worker does), or one upload of FILE to URL.
// Prints "bytes N seconds S" on success; exits 1 on a failure with the client's code.
// STDIO_BUFFER sets the output stream's buffer size (setvbuf): by default 256 KiB, as the
// component's download worker; 0 leaves stdio's own (one page).
// Usage: bench_transfer_client download URL FILE [WINDOW [STDIO_BUFFER]] | upload URL FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/transfer_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kvx::platform;

// The component's download worker asks for 330 bytes a step and writes them through a stream
// buffer of 256 KiB.
constexpr uint32_t kDefaultWindow = 330;
constexpr unsigned long kDefaultStdioBuffer = 256 * 1024;
constexpr uint32_t kMaxWindow = 64 * 1024 * 1024;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A client that is closed when it goes out of scope.
class Client {
public:
    Client()
    {
        const PHD_ClientConfig config{0, 10};
        if (InitParvaHttpClient(&handle_, &config) != kPhdOk) handle_ = 0;
    }
    ~Client()
    {
        if (handle_ != 0) PHD_closeHttpClient(&handle_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    uint32_t handle() const { return handle_; }

private:
    uint32_t handle_ = 0;
};

int report(int32_t code, uint64_t bytes, Clock::time_point start)
{
    if (code != kPhdOk) {
        std::fprintf(stderr, "transfer failed: %d\n", code);
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("bytes %llu seconds %.4f\n", static_cast<unsigned long long>(bytes), seconds);
    return 0;
}

int download(const Client& client, const char* url, const char* path, uint32_t window, std::size_t stdioBuffer)
{
    // glibc ignores the size when setvbuf is given no buffer: the stream gets one of ours,
    // declared before the stream so that it outlives the stream's last flush.
    std::vector<char> streamBuffer(stdioBuffer);
    const File out(std::fopen(path, "wb"));
    if (!out || (stdioBuffer != 0 && std::setvbuf(out.get(), streamBuffer.data(), _IOFBF, stdioBuffer) != 0)) {
        std::perror(path);
        return 1;
    }
    std::vector<char> buffer(window);
    PHD_Request request{};
    request.kind = kPhdKindDownload;
    request.url = PHD_attachText(client.handle(), url);
    request.buffer = PHD_attachBuffer(client.handle(), buffer.data());
    request.capacity = window;
    request.timing = kPhdDownloadTiming;
    const Clock::time_point start = Clock::now();
    uint64_t total = 0;
    int32_t code = kPhdOk;
    while (request.finished == 0) {
        code = PHD_issueDownloadRequest(client.handle(), &request);
        if (code != kPhdOk) break;
        if (std::fwrite(buffer.data(), 1, request.delivered, out.get()) != request.delivered) {
            std::perror(path);
            return 1;
        }
        total += request.delivered;
    }
    if (std::fflush(out.get()) != 0) {
        std::perror(path);
        return 1;
    }
    return report(code, total, start);
}

int upload(const Client& client, const char* url, const char* path)
{
    PHD_Request request{};
    request.kind = kPhdKindUpload;
    request.url = PHD_attachText(client.handle(), url);
    request.filePath = PHD_attachText(client.handle(), path);
    request.mimeType = PHD_attachText(client.handle(), "application/octet-stream");
    request.protocolInfo = PHD_attachText(client.handle(), "http-get:*:application/octet-stream:*");
    uint64_t total = 0;
    PHD_setUploadProgress(client.handle(), [&total](uint64_t done, uint64_t) { total = done; });
    const Clock::time_point start = Clock::now();
    return report(PHD_issueUploadRequest(client.handle(), &request), total, start);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool isDownload = argc >= 4 && argc <= 6 && std::strcmp(argv[1], "download") == 0;
    const bool isUpload = argc == 4 && std::strcmp(argv[1], "upload") == 0;
    if (!isDownload && !isUpload) {
        std::fprintf(stderr, "usage: %s download URL FILE [WINDOW [STDIO_BUFFER]] | upload URL FILE\n", argv[0]);
        return 2;
    }
    const Client client;
    if (client.handle() == 0) {
        std::fprintf(stderr, "InitParvaHttpClient failed\n");
        return 1;
    }
    if (isUpload) return upload(client, argv[2], argv[3]);
    const unsigned long window = argc >= 5 ? std::strtoul(argv[4], nullptr, 10) : kDefaultWindow;
    const unsigned long stdioBuffer = argc == 6 ? std::strtoul(argv[5], nullptr, 10) : kDefaultStdioBuffer;
    if (window == 0 || window > kMaxWindow || stdioBuffer > kMaxWindow) {
        std::fprintf(stderr, "WINDOW is 1..%u, STDIO_BUFFER 0..%u\n", kMaxWindow, kMaxWindow);
        return 2;
    }
    return download(client, argv[2], argv[3], static_cast<uint32_t>(window), stdioBuffer);
}
