// kvxcps upload SERVER FILE: copies one local image, audio or video file into a media server's
// content through the component's UploadFile, and waits for the outcome event.
//
// The component reports the transfer with two events on the sink's OnEventHandler: progress
// (bytes sent and the file's size) and the outcome (the worker's result code). The command
// shows the progress as a bar when standard error is a terminal and as plain lines otherwise,
// and exits 0 only when the outcome is success. Ctrl-C ends it at once (exit 130), saying how
// much was sent.
#include <kvxcps/kvxcps.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "action_commands.h"
#include "options.h"
#include "progress_view.h"
#include "server_finder.h"
#include "stop_signals.h"
#include "text.h"
#include "transfer_commands.h"
#include "transfer_sink.h"

namespace kvxtool {
namespace {

enum MediaKind { kImage = 1, kAudio = 2, kVideo = 3 };

std::optional<int> kindFromName(const std::string& name)
{
    if (name == "image") return kImage;
    if (name == "audio") return kAudio;
    if (name == "video") return kVideo;
    return std::nullopt;
}

// The kind a file's extension names; none for an extension not listed.
std::optional<int> kindFromFile(const std::filesystem::path& file)
{
    std::string ext = file.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* e : {".jpg", ".jpeg", ".jpe", ".png", ".gif", ".bmp"})
        if (ext == e) return kImage;
    for (const char* e : {".mp3", ".m4a", ".aac", ".wav", ".flac", ".ogg", ".wma", ".lpcm"})
        if (ext == e) return kAudio;
    for (const char* e : {".mpg", ".mpeg", ".mp4", ".m4v", ".ts", ".m2ts", ".avi", ".mkv", ".mov", ".wmv", ".vob"})
        if (ext == e) return kVideo;
    return std::nullopt;
}

struct UploadOptions {
    std::string server;
    std::string file;
    std::string title;
    std::string kind;
};

// Ctrl-C during an upload: the worker is left to the process's end (the connection goes with
// it), and the user told how far it got.
[[noreturn]] void leaveInterrupted(const std::filesystem::path& file, uint64_t sent)
{
    std::fprintf(stderr,
                 "kvxcps: interrupted after sending %llu bytes of %s; the server may keep a partial or empty "
                 "item\n",
                 static_cast<unsigned long long>(sent), file.string().c_str());
    std::_Exit(kExitInterrupted);
}

int runUpload(const UploadOptions& options, const GlobalOptions& globals)
{
    if (globals.json) return UsageError("--json does not apply to upload");
    int exitCode = kExitOk;
    const std::optional<double> wait = WaitSeconds(globals, exitCode);
    if (!wait) return exitCode;
    std::error_code error;
    const std::filesystem::path file = std::filesystem::absolute(options.file, error);
    if (error || !std::filesystem::is_regular_file(file, error) || !std::ifstream(file, std::ios::binary)) {
        std::fprintf(stderr, "kvxcps: cannot read %s\n", options.file.c_str());
        return kExitActionFailed;
    }
    const std::optional<int> kind = options.kind.empty() ? kindFromFile(file) : kindFromName(options.kind);
    if (!kind) {
        if (!options.kind.empty()) return UsageError("--kind must be image, audio or video");
        return UsageError("cannot tell the kind of " + options.file + " from its name; give --kind");
    }
    const std::string title = options.title.empty() ? file.stem().string() : options.title;

    // Before the component starts its threads, so that only this thread takes Ctrl-C.
    const sigset_t stopSignals = BlockStopSignals();
    TransferSink sink(file.string(), kUploadDirection);  // outlives the session it is advised to
    ServerSession session(options.server);
    const auto stopped = [&] { return TakeStopSignal(stopSignals, std::chrono::nanoseconds(0)); };
    if (const int opened = session.open(globals.module, *wait, stopped); opened != kExitOk) return opened;
    if (FAILED(session.component()->Advise(&sink))) {
        std::fprintf(stderr, "kvxcps: the component refused the transfer sink\n");
        return kExitActionFailed;
    }
    // A Ctrl-C while the server was looked for stops here, before anything is sent.
    if (TakeStopSignal(stopSignals, std::chrono::nanoseconds(0))) {
        session.component()->UnAdvise(&sink);
        std::fprintf(stderr, "kvxcps: interrupted before the upload started\n");
        return kExitInterrupted;
    }
    const OwnedBstr path(file.string()), titleText(title);
    const HRESULT hr = session.component()->UploadFile(session.device(), path.get(), titleText.get(), *kind);
    if (FAILED(hr)) {
        // The reason first: the record belongs to the thread's last call.
        const std::string reason = FailureReason(session.component(), "UploadFile", hr);
        session.component()->UnAdvise(&sink);
        std::fprintf(stderr, "kvxcps: upload to \"%s\" failed: %s\n", OneLine(session.serverName()).c_str(),
                     reason.c_str());
        return kExitActionFailed;
    }
    ProgressView view("uploaded");
    bool interrupted = false;
    const std::optional<int32_t> result = sink.wait(view, [&] {
        interrupted = TakeStopSignal(stopSignals, std::chrono::nanoseconds(0));
        return interrupted;
    });
    view.end();
    if (interrupted) leaveInterrupted(file, sink.done());
    session.component()->UnAdvise(&sink);
    if (!sink.waitUnreferenced()) {
        // Leaving now would let the worker release a sink that is gone; it is stuck anyway.
        std::fprintf(stderr, "kvxcps: the transfer worker did not let go of the sink\n");
        std::_Exit(kExitActionFailed);
    }
    if (!result) {
        std::fprintf(stderr, "kvxcps: the upload reported nothing for %lld s\n",
                     static_cast<long long>(kTransferStallLimit.count()));
        return kExitActionFailed;
    }
    if (*result != 0) {
        const std::string reason = sink.reason();
        std::fprintf(stderr, "kvxcps: upload to \"%s\" failed: %s\n", OneLine(session.serverName()).c_str(),
                     reason.empty() ? ("code " + std::to_string(*result)).c_str() : reason.c_str());
        return kExitActionFailed;
    }
    std::printf("uploaded %s as \"%s\"\n", file.string().c_str(), OneLine(title).c_str());
    return kExitOk;
}

}  // namespace

void AddUploadCommand(CLI::App& app, const GlobalOptions& globals, int& exitCode)
{
    auto options = std::make_shared<UploadOptions>();
    CLI::App* command = app.add_subcommand(
        "upload",
        "Copy a local image, audio or video file into a media server's content (the server must declare "
        "DLNA upload), showing the progress, and wait for the outcome. On Ctrl-C it says how much was sent.\n"
        "Example: kvxcps upload \"My Server\" holiday.jpg --title \"Holiday 2024\"");
    command->add_option("SERVER", options->server, "The server: its UDN (with or without uuid:) or friendly name")
        ->required();
    command->add_option("FILE", options->file, "The file to upload")->required();
    command->add_option("--title", options->title, "The title of the new item (default: the file name)");
    command->add_option("--kind", options->kind, "image, audio or video (default: from the file's extension)");
    command->callback([options, &globals, &exitCode] { exitCode = runUpload(*options, globals); });
}

}  // namespace kvxtool
