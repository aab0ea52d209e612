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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "action_commands.h"
#include "host.h"
#include "options.h"
#include "progress_view.h"
#include "stop_signals.h"
#include "text.h"
#include "transfer_commands.h"
#include "transfer_sink.h"

namespace kvxtool {
namespace {

struct DownloadOptions {
    std::string url;
    std::string file;
};

// Releases the component when the command ends.
struct ComponentReleaser {
    void operator()(IKVXCPS* component) const { component->Release(); }
};

// Ctrl-C during a download: the worker is left to the process's end, and the user told what
// the target file holds.
[[noreturn]] void leaveInterrupted(const std::filesystem::path& file, uint64_t received)
{
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(file, error);
    if (error) {
        std::fprintf(stderr, "kvxcps: interrupted after %llu bytes; nothing was written to %s\n",
                     static_cast<unsigned long long>(received), file.string().c_str());
    } else {
        std::fprintf(stderr, "kvxcps: interrupted after %llu bytes; the partial file %s holds the %ju written so far\n",
                     static_cast<unsigned long long>(received), file.string().c_str(), size);
    }
    std::_Exit(kExitInterrupted);
}

int runDownload(const DownloadOptions& options, const GlobalOptions& globals)
{
    if (!globals.wait.empty()) return UsageError("--wait does not apply to download");
    if (globals.json) return UsageError("--json does not apply to download");
    const ModuleChoice& choice = globals.module;
    std::error_code error;
    const std::filesystem::path file = std::filesystem::absolute(options.file, error);
    if (error) {
        std::fprintf(stderr, "kvxcps: cannot use the path %s\n", options.file.c_str());
        return kExitUsage;
    }
    // Before the component starts its worker, so that only this thread takes Ctrl-C.
    const sigset_t stopSignals = BlockStopSignals();
    std::string reason;
    std::unique_ptr<IKVXCPS, ComponentReleaser> component(CreateComponent(choice, reason));
    if (!component) {
        std::fprintf(stderr, "kvxcps: %s\n", reason.c_str());
        return kExitActionFailed;
    }
    TransferSink sink(file.string(), kDownloadDirection);  // outlives its advice: unadvised before the component goes
    if (FAILED(component->Advise(&sink))) {
        std::fprintf(stderr, "kvxcps: the component refused the transfer sink\n");
        return kExitActionFailed;
    }
    const OwnedBstr url(options.url), path(file.string());
    const HRESULT hr = component->DownloadFile(url.get(), path.get());
    if (FAILED(hr)) {
        // The reason first: the record belongs to the thread's last call.
        const std::string reason = FailureReason(component.get(), "DownloadFile", hr);
        component->UnAdvise(&sink);
        std::fprintf(stderr, "kvxcps: download failed: %s\n", reason.c_str());
        return kExitActionFailed;
    }
    ProgressView view("downloaded");
    bool interrupted = false;
    const std::optional<int32_t> result = sink.wait(view, [&] {
        interrupted = TakeStopSignal(stopSignals, std::chrono::nanoseconds(0));
        return interrupted;
    });
    view.end();
    if (interrupted) leaveInterrupted(file, sink.done());
    component->UnAdvise(&sink);
    if (!sink.waitUnreferenced()) {
        // Leaving now would let the worker release a sink that is gone; it is stuck anyway.
        std::fprintf(stderr, "kvxcps: the transfer worker did not let go of the sink\n");
        std::_Exit(kExitActionFailed);
    }
    if (!result) {
        std::fprintf(stderr, "kvxcps: the download reported nothing for %lld s\n",
                     static_cast<long long>(kTransferStallLimit.count()));
        return kExitActionFailed;
    }
    if (*result != 0) {
        const std::string reason = sink.reason();
        std::fprintf(stderr, "kvxcps: download failed: %s\n",
                     reason.empty() ? ("code " + std::to_string(*result)).c_str() : reason.c_str());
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

void AddDownloadCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode)
{
    auto options = std::make_shared<DownloadOptions>();
    CLI::App* command = app.add_subcommand(
        "download",
        "Copy the resource at a media server's URL (a res URL from browse or search) into a local file, "
        "showing the progress, and wait for the outcome. On Ctrl-C it says what the partial file holds.\n"
        "Example: kvxcps download http://192.168.1.20:8200/MediaItems/29.mp3 song.mp3");
    command->add_option("URL", options->url, "The resource's http URL")->required();
    command
        ->add_option("FILE", options->file,
                     "The file to write (created, or replaced once the server has answered with the resource)")
        ->required();
    command->callback([options, &globals, &exitCode] { exitCode = runDownload(*options, globals); });
}

}  // namespace kvxtool
