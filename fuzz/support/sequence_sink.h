// The host's side of the sequence target: a sink advised on a component, which is what the
// dispatcher calls, as a host's sink would be. It reads every text of each device object it
// receives, may keep the objects (and read them again later, after their device left), may
// refuse events, and checks that the host hears of each UDN as added once, then removed once.
#ifndef KVXCPS_FUZZ_SUPPORT_SEQUENCE_SINK_H
#define KVXCPS_FUZZ_SUPPORT_SEQUENCE_SINK_H

#include <kvxcps/kvxcps.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace kvx::fuzz {

class SequenceSink final : public IKVXCPSEvent {
public:
    SequenceSink() = default;
    ~SequenceSink();  // releases the objects it keeps
    SequenceSink(const SequenceSink&) = delete;
    SequenceSink& operator=(const SequenceSink&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }  // owned by the target

    HRESULT STDMETHODCALLTYPE OnEventHandler(LONG, BSTR, BSTR, BSTR, ULONG, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_ContainerUpdateIDs(BSTR, BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ContentDirectory_SystemUpdateID(BSTR, ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SourceProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_SinkProtocolInfo(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnEvent_ConnectionManager_CurrentConnectionIDs(BSTR, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceChanged(LONG id, IKVXUpnpDevice* device) override;
    HRESULT STDMETHODCALLTYPE OnEvent_Network_Broke(int, int*) override { return S_OK; }

    // Whether the sink keeps the device objects it receives, and refuses the events.
    bool keep = false;
    bool refuse = false;
    // Reads every text of every object kept, and lets all of them go.
    void readKept();
    void releaseKept();

    // The UDNs (as the objects return them) added and not removed since.
    const std::set<std::u16string>& present() const { return present_; }
    ULONG references() const { return references_; }

private:
    ULONG references_ = 1;
    std::set<std::u16string> present_;  // reported with 1 or 18
    std::vector<IKVXUpnpDevice*> kept_;
};

}  // namespace kvx::fuzz

#endif  // KVXCPS_FUZZ_SUPPORT_SEQUENCE_SINK_H
