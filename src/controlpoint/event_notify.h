// Event notifications: what the control point's event server does with the NOTIFY requests of
// subscribed services. It answers "Expect" before the body, checks NT, NTS and SID, hands each
// evented ContentDirectory and ConnectionManager variable of the property set to its
// state-variable callback (eventing.h), and replies 200, 400 or 412.
//
// Servers send their first NOTIFY about a millisecond after the SUBSCRIBE reply that carries its
// SID (gerbera 0.3 ms, rygel 1.2 ms), so the NOTIFY can be read first. A NOTIFY whose SID is not
// known yet, while a SUBSCRIBE to the server it comes from is in flight, is therefore held until
// that reply has been handled (at most kMaxNotifyHold, at most kMaxHeldNotifies at a time),
// then answered; only a SID still unknown then gets its 412. Dropping it would lose the initial
// value of every variable of the service.
//
// Threads: everything here runs on the control point's loop thread. Callbacks run there too,
// before the reply is sent, and never under a lock of ours.
#ifndef KVXCPS_CONTROLPOINT_EVENT_NOTIFY_H
#define KVXCPS_CONTROLPOINT_EVENT_NOTIFY_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "controlpoint/control_point.h"
#include "platform/http_server.h"

namespace kvx::cp {

// The Server line of every reply of the event server.
inline constexpr char kEventServerName[] = "WINDOWS UPnP/1.0 Intel MicroStack/1.0.2628 DLNADOC/1.50";
// Event bodies are a few kilobytes (rygel's ConnectionManager sends 4 KB, its LastChange grows
// with the changes it lists); a bigger body is refused by the server with a 413 before it is
// buffered any further.
inline constexpr std::size_t kMaxNotifyBodyBytes = 256 * 1024;
// Bounds of the NOTIFYs held for a SUBSCRIBE reply: in count (over all connections, requests
// queued behind a held one on the same connection included) and in time. The time stays well
// under the event server's idle timeout, so a held connection is answered before it is closed.
inline constexpr std::size_t kMaxHeldNotifies = 32;
inline constexpr platform::Duration kMaxNotifyHold{5000};

// The services whose events are read, and by which names.
enum class EventServiceKind { ConnectionManager, ContentDirectory };

// ConnectionManager for a type longer than its 47-character prefix
// "urn:schemas-upnp-org:service:ConnectionManager:", ContentDirectory likewise for
// "urn:schemas-upnp-org:service:ContentDirectory:" (46), nullopt for any other (case-sensitive).
std::optional<EventServiceKind> EventServiceKindOf(const CPMSService& service);

// Walks the property sets of an event body and calls the installed callback of each variable
// of `kind` found in a property, in document order, with its text (XML entities decoded). A
// body that is not well-formed is walked as far as it could be read. SystemUpdateID goes over
// as a number: a text that is not a plain unsigned 32-bit decimal hands over the last good
// value of the same body, or 0. False when a variable's element is cut off before its end (the
// walk stops there); true otherwise, also when nothing matched.
bool CPMSParseEventBody(std::string_view body, CPMSService* service, EventServiceKind kind);

// The per-connection state of the event server; the handler owns it, so it ends with the
// connection.
struct CPMSNotifyConnection;

// The event server's connection hook: every request on `connection` goes to CPMSOnEventNotify.
platform::HttpServer::Handler CPMSEventConnectionHandler(CPMSControlPoint* cp, platform::HttpConnection& connection);

// One call of the event server for a request: the head alone (complete = false, a body is
// still to come), then the complete request. Requests of one connection are answered in order.
void CPMSOnEventNotify(CPMSNotifyConnection& connection, const platform::HttpHead& head, std::string_view body,
                       bool complete);

// A SUBSCRIBE reply from `address` has been handled (its SID stored, if it brought one): the
// NOTIFYs held for that server are answered, or held on while another SUBSCRIBE to it is in
// flight.
void CPMSReleaseHeldNotifies(CPMSControlPoint* cp, uint32_t address);

// NOTIFYs waiting for a SUBSCRIBE reply, for tests.
std::size_t CPMSHeldNotifyCount(const CPMSControlPoint* cp);

}  // namespace kvx::cp

#endif  // KVXCPS_CONTROLPOINT_EVENT_NOTIFY_H
