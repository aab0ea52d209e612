// Transfers and the local server are not built yet: each entry point refuses rather than
// pretending that a transfer started.
#include "transfer/transfer.h"

namespace kvx::xfer {

HRESULT StartUpload(TransferHost&, IKVXUpnpDevice*, BSTR, BSTR, int)
{
    return E_NOTIMPL;
}
HRESULT StartDownload(TransferHost&, BSTR, BSTR)
{
    return E_NOTIMPL;
}

HRESULT RegisterLocalServer(int32_t)
{
    return E_NOTIMPL;
}

HRESULT LocalBrowse(int32_t, BSTR, BSTR, BSTR, ULONG, ULONG, BSTR, BSTR*, ULONG*, ULONG*, ULONG*)
{
    return E_NOTIMPL;
}
HRESULT LocalSearch(int32_t, BSTR, BSTR, BSTR, ULONG, ULONG, BSTR, BSTR*, ULONG*, ULONG*, ULONG*)
{
    return E_NOTIMPL;
}
HRESULT LocalGetSearchCapabilities(int32_t, BSTR*)
{
    return E_NOTIMPL;
}

}  // namespace kvx::xfer
