// The fourteen ContentDirectory and ConnectionManager actions that go over the blocking HTTP
// exchange, described by their shape (service, action, ordered input and output arguments),
// and the one runner that carries out any of them.
//
// The runner, for a device object handed in by the client: finds the record and the service
// (E_FAIL, nothing sent, when either is missing), composes the header text and the envelope
// with every text argument XML-escaped (E_INVALIDARG, nothing sent, when a text holds a control
// character that XML cannot carry), runs the exchange (E_FAIL when it fails, when the
// status is not 2xx, a SOAP fault included, or when the body is empty), and reads the outputs
// in order into the caller's out-parameters. A missing output is E_FAIL and stops the reading;
// a null out-parameter is E_POINTER at the point where it would be written; outputs read before
// the stop stay written.
//
// Threads: runs on the caller's thread, under the component's action lock; keeps nothing
// between calls.
#ifndef KVXCPS_SOAP_ACTION_TABLE_H
#define KVXCPS_SOAP_ACTION_TABLE_H

#include <kvxcps/kvxcps.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/http_exchange.h"

namespace kvx::soap {

// The largest reply body of the fourteen actions. They answer in kilobytes (the longest seen,
// a GetProtocolInfo of minidlna, is under 5 KB); a reply past this is refused as it arrives,
// so one call cannot make us hold the 64 MiB a Browse may need.
inline constexpr std::size_t kMaxActionReplyBytes = 256 * 1024;

enum class ArgForm { Text, Number };

struct InArgShape {
    const char* element;
    ArgForm form;
};

struct OutArgShape {
    const char* element;
    ArgForm form;
    // Read when `element` is absent; for servers that name an output differently.
    const char* fallbackElement = nullptr;
};

struct ActionShape {
    const char* serviceType;  // the type text of the service lookup, also sent in SOAPACTION
    const char* action;
    std::span<const InArgShape> in;
    std::span<const OutArgShape> out;
};

// One input value, of the form its shape gives.
struct InValue {
    ArgForm form;
    BSTR text = nullptr;
    ULONG number = 0;
    static InValue Text(BSTR value) { return {ArgForm::Text, value, 0}; }
    static InValue Number(ULONG value) { return {ArgForm::Number, nullptr, value}; }
};

// Where one output goes: the caller's out-parameter, possibly null.
struct OutSlot {
    ArgForm form;
    BSTR* text = nullptr;
    ULONG* number = nullptr;
    static OutSlot Text(BSTR* out) { return {ArgForm::Text, out, nullptr}; }
    static OutSlot Number(ULONG* out) { return {ArgForm::Number, nullptr, out}; }
};

extern const ActionShape kExportResource;
extern const ActionShape kStopTransferResource;
extern const ActionShape kDestroyObject;
extern const ActionShape kDeleteResource;
extern const ActionShape kUpdateObject;
extern const ActionShape kGetTransferProgress;
extern const ActionShape kCreateObject;
extern const ActionShape kGetSortCapabilities;
extern const ActionShape kGetSystemUpdateID;
extern const ActionShape kImportResource;
extern const ActionShape kCreateReference;
extern const ActionShape kGetCurrentConnectionInfo;
extern const ActionShape kGetProtocolInfo;
extern const ActionShape kGetCurrentConnectionIDs;

// All fourteen, in the order above.
std::span<const ActionShape* const> exchangeActions();

// Runs `shape` against the device. `in` and `out` follow the shape's arguments one to one
// (E_INVALIDARG, nothing sent, when they do not). `limits` bounds the exchange; tests pass
// short ones. The reply body is bounded by kMaxActionReplyBytes whatever `limits` says.
HRESULT runAction(IKVXUpnpDevice* device, const ActionShape& shape, std::span<const InValue> in,
                  std::span<const OutSlot> out, const platform::HttpExchangeLimits& limits = {}) noexcept;

}  // namespace kvx::soap

#endif  // KVXCPS_SOAP_ACTION_TABLE_H
