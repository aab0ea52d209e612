// kvxcps download URL FILE: copies the resource at a media server's URL into a local file
// through the component's DownloadFile, and waits for the outcome event.
//
// The component reports the transfer with two events on the sink's OnEventHandler: progress
// (bytes received and the size the server announced, 0 when it announced none) and the outcome
// (the worker's result code, download kind 2). The command shows the progress as a bar when
// standard error is a terminal and as plain lines otherwise, and exits 0 only when the outcome
// is success. A download needs no discovery, so the component is not opened.
#include <kvxcps/kvxcps.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "action_commands.h"
#include "host.h"
#include "printing_sink.h"
#include "progress_view.h"
#include "text.h"
#include "transfer_commands.h"

namespace kvxtool {
namespace {

// The worker's own waits are bounded (a silent server fails it within about two minutes), so a
// download that reports nothing for this long has gone wrong in a way no event will tell.
constexpr auto kStallLimit = std::chrono::seconds(300);
constexpr uint32_t kDownloadKind = 2;

// Receives the transfer events of the download into `path` and hands them to the waiting thread.
//
// It lives on the command's stack, but the component's worker thread holds a reference on it
// while it calls it, and gives that back only after the call returns, when the waiting thread
// may already be on its way out. So the command waits (SinkBase::waitUnreferenced) for the
// worker's reference to come back before the sink goes.
class DownloadSink final : public SinkBase {
public:
    explicit DownloadSink(std::string path) : path_(std::move(path)) {}

    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG id, BSTR, BSTR p1, BSTR, ULONG u1, ULONG u2) override
    {
        if (id != UPnPEvent_TransferProgress && id != UPnPEvent_TransferComplete) return S_OK;
        if (Utf8(p1) != path_) return S_OK;
        if (id == UPnPEvent_TransferComplete && u2 != kDownloadKind) return S_OK;
        std::lock_guard lock(lock_);
        if (id == UPnPEvent_TransferProgress) {
            done_ = u1;
            total_ = u2;
            fresh_ = true;
        } else {
            result_ = static_cast<int32_t>(u1);
        }
        changed_.notify_all();
        return S_OK;
    }

    // Waits for the outcome, showing the progress; none when nothing came for kStallLimit.
    std::optional<int32_t> wait(ProgressView& view)
    {
        std::unique_lock lock(lock_);
        for (;;) {
            const bool woke = changed_.wait_for(lock, kStallLimit, [&] { return fresh_ || result_.has_value(); });
            if (!woke) return std::nullopt;
            if (fresh_) {
                fresh_ = false;
                view.show(done_, total_);
            }
            if (result_) return result_;
        }
    }

    uint64_t done()
    {
        std::lock_guard lock(lock_);
        return done_;
    }

private:
    std::string path_;
    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t done_ = 0, total_ = 0;
    bool fresh_ = false;
    std::optional<int32_t> result_;
};

struct DownloadOptions {
    std::string url;
    std::string file;
};

// Releases the component when the command ends.
struct ComponentReleaser {
    void operator()(IKVXCPS* component) const { component->Release(); }
};

int runDownload(const DownloadOptions& options, const ModuleChoice& choice)
{
    std::error_code error;
    const std::filesystem::path file = std::filesystem::absolute(options.file, error);
    if (error) {
        std::fprintf(stderr, "kvxcps: cannot use the path %s\n", options.file.c_str());
        return kExitUsage;
    }
    std::string reason;
    std::unique_ptr<IKVXCPS, ComponentReleaser> component(CreateComponent(choice, reason));
    if (!component) {
        std::fprintf(stderr, "kvxcps: %s\n", reason.c_str());
        return kExitActionFailed;
    }
    DownloadSink sink(file.string());  // outlives its advice: unadvised before the component goes
    if (FAILED(component->Advise(&sink))) {
        std::fprintf(stderr, "kvxcps: the component refused the transfer sink\n");
        return kExitActionFailed;
    }
    const OwnedBstr url(options.url), path(file.string());
    const HRESULT hr = component->DownloadFile(url.get(), path.get());
    if (FAILED(hr)) {
        component->UnAdvise(&sink);
        std::fprintf(stderr, "kvxcps: DownloadFile failed (%s)\n", HexResult(hr).c_str());
        return kExitActionFailed;
    }
    ProgressView view("downloaded");
    const std::optional<int32_t> result = sink.wait(view);
    view.end();
    component->UnAdvise(&sink);
    if (!sink.waitUnreferenced()) {
        // Leaving now would let the worker release a sink that is gone; it is stuck anyway.
        std::fprintf(stderr, "kvxcps: the transfer worker did not let go of the sink\n");
        std::_Exit(kExitActionFailed);
    }
    if (!result) {
        std::fprintf(stderr, "kvxcps: the download reported nothing for %lld s\n",
                     static_cast<long long>(kStallLimit.count()));
        return kExitActionFailed;
    }
    if (*result != 0) {
        std::fprintf(stderr, "kvxcps: the download failed (code %d)\n", *result);
        if (sink.done() > 0) {
            std::fprintf(stderr, "kvxcps: %s holds the %llu bytes received before the failure\n", file.string().c_str(),
                         static_cast<unsigned long long>(sink.done()));
        }
        return kExitActionFailed;
    }
    std::printf("downloaded %s to %s (%llu bytes)\n", OneLine(options.url).c_str(), file.string().c_str(),
                static_cast<unsigned long long>(sink.done()));
    return kExitOk;
}

}  // namespace

void AddDownloadCommand(CLI::App& app, const ModuleChoice& choice, int& exitCode)
{
    auto options = std::make_shared<DownloadOptions>();
    CLI::App* command = app.add_subcommand(
        "download",
        "Copy the resource at a media server's URL (a res URL from browse or search) into a local file, "
        "showing the progress, and wait for the outcome.\n"
        "Example: kvxcps download http://192.168.1.20:8200/MediaItems/29.mp3 song.mp3");
    command->add_option("URL", options->url, "The resource's http URL")->required();
    command->add_option("FILE", options->file, "The file to write (created, or cut to zero length)")->required();
    command->callback([options, &choice, &exitCode] { exitCode = runDownload(*options, choice); });
}

}  // namespace kvxtool
