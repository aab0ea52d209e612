// Transfers and the local server, as the component starts them: each entry point runs on the
// caller's thread under the component's action lock; the upload and download workers run on
// threads of their own and report through the TransferHost they were started with.
#ifndef KVXCPS_TRANSFER_TRANSFER_H
#define KVXCPS_TRANSFER_TRANSFER_H

#include <kvxcps/kvxcps.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kvx::xfer {

enum class TransferKind : uint32_t { Upload = 1, Download = 2 };

// What a transfer reports to: the component that started it. A worker takes a reference with
// Hold() when it starts and gives it back with Drop() after its last report, so the component
// outlives every worker it started. Reports after the component was closed reach no sink.
class TransferHost {
public:
    virtual void Hold() = 0;
    virtual void Drop() = 0;
    // Progress: `done` bytes of `total` (0 when unknown). At most about ten a second, and once
    // at the end. `udn` is the server's for an upload, empty for a download.
    virtual void ReportProgress(TransferKind kind, const std::string& udn, const std::string& filePath,
                                const std::string& url, uint64_t done, uint64_t total) = 0;
    // The outcome: the worker's result code (0 success, a negative code per cause).
    virtual void ReportComplete(TransferKind kind, const std::string& udn, const std::string& filePath,
                                const std::string& url, int32_t result) = 0;
    // The transfer client (platform/transfer_client.h) a worker works through, from its creation to
    // just before it is closed, so that the host can end the transfer with PHD_abortHttpClient.
    virtual void Attach(uint32_t client) { (void)client; }
    virtual void Detach(uint32_t client) { (void)client; }

protected:
    ~TransferHost() = default;
};

// IKVXCPS::UploadFile: checks, then starts the upload worker. S_OK once started.
HRESULT StartUpload(TransferHost& host, IKVXUpnpDevice* device, BSTR filePath, BSTR title, int mediaKind);
// IKVXCPS::DownloadFile: starts the download worker. S_OK once started.
HRESULT StartDownload(TransferHost& host, BSTR url, BSTR filePath);

// IKVXCPSLocal: the server on this machine at 127.0.0.1:port (the component stores the port
// before it calls, so that it is kept even when this fails). `beforeHandOver` runs once the
// description was read, before it is handed to the control-point thread and waited for.
HRESULT RegisterLocalServer(int32_t port, const std::function<void()>& beforeHandOver = {});
HRESULT LocalBrowse(int32_t localServerPort, BSTR ObjectID, BSTR BrowseFlag, BSTR Filter, ULONG ulStartingIndex,
                    ULONG ulRequestedCount, BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                    ULONG* pulTotalMatches, ULONG* pulUpdateID);
HRESULT LocalSearch(int32_t localServerPort, BSTR containerID, BSTR SearchCriteria, BSTR Filter, ULONG ulStartingIndex,
                    ULONG ulRequestedCount, BSTR SortCriteria, BSTR* pResult, ULONG* pulNumberReturned,
                    ULONG* pulTotalMatches, ULONG* pulUpdateID);
HRESULT LocalGetSearchCapabilities(int32_t localServerPort, BSTR* SearchCapabilities);

}  // namespace kvx::xfer

#endif  // KVXCPS_TRANSFER_TRANSFER_H
