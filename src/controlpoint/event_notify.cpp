#include "controlpoint/event_notify.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "controlpoint/eventing.h"
#include "platform/http_packet.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace kvx::cp {

struct CPMSNotifyConnection : std::enable_shared_from_this<CPMSNotifyConnection> {
    struct Request {
        platform::HttpHead head;
        std::string body;
        uint64_t id = 0;
        bool held = false;    // waiting for a SUBSCRIBE reply, its hold timer running
        bool mayHold = true;  // false once its hold time is over or the hold bound was reached
    };

    CPMSNotifyConnection(CPMSControlPoint* controlPoint, platform::HttpConnection& peer)
        : cp(controlPoint), connection(peer)
    {}

    CPMSControlPoint* const cp;
    // Valid as long as this state: the connection's handler owns the state, and every use of
    // it outside a handler call happens synchronously on the loop thread, where no connection
    // is destroyed.
    platform::HttpConnection& connection;
    std::deque<Request> queue;  // complete requests not yet answered, in arrival order
    uint64_t nextId = 1;
};

namespace {

constexpr std::string_view kConnectionManagerPrefix = "urn:schemas-upnp-org:service:ConnectionManager:";
constexpr std::string_view kContentDirectoryPrefix = "urn:schemas-upnp-org:service:ContentDirectory:";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kExpectationFailed = "HTTP/1.1 417 Expectation Failed\r\n\r\n";

// The evented variables of each service, in the order of the callback table.
struct Variable {
    std::string_view name;
    CPMSTextVariableFn CPMSStateVariableCallbacks::*text;
    CPMSNumberVariableFn CPMSStateVariableCallbacks::*number;
};
constexpr Variable kConnectionManagerVariables[] = {
    {"SourceProtocolInfo", &CPMSStateVariableCallbacks::SourceProtocolInfo, nullptr},
    {"SinkProtocolInfo", &CPMSStateVariableCallbacks::SinkProtocolInfo, nullptr},
    {"CurrentConnectionIDs", &CPMSStateVariableCallbacks::CurrentConnectionIDs, nullptr},
};
constexpr Variable kContentDirectoryVariables[] = {
    {"TransferIDs", &CPMSStateVariableCallbacks::TransferIDs, nullptr},
    {"ContainerUpdateIDs", &CPMSStateVariableCallbacks::ContainerUpdateIDs, nullptr},
    {"SystemUpdateID", nullptr, &CPMSStateVariableCallbacks::SystemUpdateID},
};

const Variable* findVariable(EventServiceKind kind, std::string_view name)
{
    const auto& table =
        kind == EventServiceKind::ConnectionManager ? kConnectionManagerVariables : kContentDirectoryVariables;
    for (const Variable& variable : table)
        if (variable.name == name) return &variable;
    return nullptr;
}

bool isElement(const pugi::xml_node& node, std::string_view localName)
{
    return node.type() == pugi::node_element && platform::localName(node) == localName;
}

// When a body is not well-formed, the parser hands out what it read before the fault, and an
// element still open there may have lost part of its text. An element is whole when its start
// tag closes itself or its end tag ends before the fault.
bool wholeBeforeFault(std::string_view text, const pugi::xml_node& element, std::size_t fault)
{
    const std::ptrdiff_t at = element.offset_debug();
    if (at < 0) return false;
    const std::size_t startTagEnd = text.find('>', static_cast<std::size_t>(at));
    if (startTagEnd == std::string_view::npos || startTagEnd >= fault) return false;
    if (text[startTagEnd - 1] == '/') return true;
    const std::string endTag = std::string("</") + element.name();
    for (std::size_t found = text.find(endTag, startTagEnd); found != std::string_view::npos && found < fault;
         found = text.find(endTag, found + 1)) {
        std::size_t after = found + endTag.size();
        while (after < text.size() &&
               (text[after] == ' ' || text[after] == '\t' || text[after] == '\r' || text[after] == '\n'))
            ++after;
        if (after < fault && text[after] == '>') return true;
    }
    return false;
}

void deliver(const Variable& variable, const CPMSStateVariableCallbacks& callbacks, CPMSService* service,
             const std::string& text, uint32_t& lastSystemUpdateId)
{
    if (variable.number) {
        if (auto number = platform::parseDecimal<uint32_t>(text)) lastSystemUpdateId = *number;
        if (CPMSNumberVariableFn callback = callbacks.*variable.number) callback(service, lastSystemUpdateId);
        return;
    }
    if (CPMSTextVariableFn callback = callbacks.*variable.text) callback(service, text.c_str());
}

enum class Verdict { BadRequest, Refused, UnknownSid, Accepted };

struct Evaluation {
    Verdict verdict = Verdict::Refused;
    CPMSService* service = nullptr;
    EventServiceKind kind = EventServiceKind::ContentDirectory;
};

Evaluation evaluate(CPMSControlPoint* cp, const platform::HttpHead& head)
{
    const std::optional<std::string_view> nt = head.header("NT");
    const std::optional<std::string_view> nts = head.header("NTS");
    const std::optional<std::string_view> sid = head.header("SID");
    if (!nt || !nts) return {Verdict::BadRequest};
    if (!sid || !platform::istartsWith(*nt, "upnp:event") || !platform::istartsWith(*nts, "upnp:propchange"))
        return {Verdict::Refused};
    CPMSService** found = cp->ServiceBySID.find(*sid);
    // Once its device was removed a subscription counts as unknown, although the tree may still
    // wait for a request in flight before it is destroyed: nothing more is reported for it.
    if (!found || !*found || CPMSRoot((*found)->Parent)->Removed) return {Verdict::UnknownSid};
    const std::optional<EventServiceKind> kind = EventServiceKindOf(**found);
    if (!kind) return {Verdict::Refused};
    return {Verdict::Accepted, *found, *kind};
}

const std::string& replyBytes(int code)
{
    auto build = [](int status, std::string_view reason) {
        platform::HttpPacket packet = platform::HttpPacket::status(status, reason);
        packet.addHeader("Server", kEventServerName);
        packet.addHeader("Content-Length", "0");
        return packet.serialize().value_or(std::string());
    };
    // Never destroyed: a control-point thread still running at process exit may answer after
    // static destructors have run.
    static const std::string& ok = *new std::string(build(200, "OK"));
    static const std::string& badRequest = *new std::string(build(400, "Failed"));
    static const std::string& failed = *new std::string(build(412, "Failed"));
    return code == 200 ? ok : code == 400 ? badRequest : failed;
}

void answer(CPMSNotifyConnection& c, const CPMSNotifyConnection::Request& request, const Evaluation& evaluation)
{
    int code = 412;
    if (evaluation.verdict == Verdict::BadRequest) {
        code = 400;
    } else if (evaluation.verdict == Verdict::Accepted) {
        // The callbacks reach the client's sinks; the tree stays whole until they return.
        CPMSDevice* device = evaluation.service->Parent;
        CPMSAddRef(device);
        code = CPMSParseEventBody(request.body, evaluation.service, evaluation.kind) ? 200 : 412;
        CPMSRelease(device);
    }
    c.connection.send(replyBytes(code));
    const std::optional<std::string_view> connectionHeader = request.head.header("Connection");
    if (connectionHeader && platform::ifind(*connectionHeader, "close") != std::string_view::npos) {
        c.connection.close();
    }
}

bool listed(const CPMSControlPoint* cp, const CPMSNotifyConnection* c)
{
    return std::any_of(cp->HeldNotifyConnections.begin(), cp->HeldNotifyConnections.end(),
                       [c](const std::weak_ptr<CPMSNotifyConnection>& weak) { return weak.lock().get() == c; });
}

// Drops the entries of connections that are gone or no longer hold anything.
void prune(CPMSControlPoint* cp)
{
    auto& list = cp->HeldNotifyConnections;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const std::weak_ptr<CPMSNotifyConnection>& weak) {
                                  auto c = weak.lock();
                                  return !c || c->queue.empty() || !c->queue.front().held;
                              }),
               list.end());
}

void drain(CPMSNotifyConnection& c);

// Holds the first request of `c` for at most kMaxNotifyHold, unless that would pass the bound
// of held requests; then it is answered at once.
void hold(CPMSNotifyConnection& c)
{
    CPMSNotifyConnection::Request& request = c.queue.front();
    prune(c.cp);
    if (CPMSHeldNotifyCount(c.cp) + c.queue.size() > kMaxHeldNotifies) {
        request.mayHold = false;
        return;
    }
    request.held = true;
    if (!listed(c.cp, &c)) c.cp->HeldNotifyConnections.push_back(c.weak_from_this());
    std::weak_ptr<CPMSNotifyConnection> weak = c.weak_from_this();
    // Keyed by the request, which stays in place while it is first in the queue.
    c.cp->Timers->add(&request, kMaxNotifyHold, [weak, id = request.id] {
        std::shared_ptr<CPMSNotifyConnection> held = weak.lock();
        if (!held || held->queue.empty() || held->queue.front().id != id) return;
        held->queue.front().mayHold = false;
        drain(*held);
        prune(held->cp);
    });
}

// Answers the requests of `c` in order, up to one that has to wait for a SUBSCRIBE reply.
void drain(CPMSNotifyConnection& c)
{
    while (!c.queue.empty()) {
        CPMSNotifyConnection::Request& request = c.queue.front();
        const Evaluation evaluation = evaluate(c.cp, request.head);
        const bool mayWait = evaluation.verdict == Verdict::UnknownSid && request.mayHold &&
                             c.cp->SubscribesInFlight.contains(c.connection.peerAddress());
        if (mayWait) {
            if (!request.held) hold(c);
            if (request.held) return;
            continue;  // over the bound: answered now
        }
        if (request.held) c.cp->Timers->removeAll(&request);
        answer(c, request, evaluation);
        c.queue.pop_front();
    }
}

void answerExpect(platform::HttpConnection& connection, const platform::HttpHead& head)
{
    const std::optional<std::string_view> expect = head.header("Expect");
    if (!expect) return;
    if (platform::iequals(*expect, "100-continue")) {
        connection.send(kContinue);
        return;
    }
    connection.send(kExpectationFailed);
    connection.close();
}

}  // namespace

std::optional<EventServiceKind> EventServiceKindOf(const CPMSService& service)
{
    if (!service.ServiceType) return std::nullopt;
    const std::string_view type = *service.ServiceType;
    if (type.size() > kConnectionManagerPrefix.size() && type.starts_with(kConnectionManagerPrefix))
        return EventServiceKind::ConnectionManager;
    if (type.size() > kContentDirectoryPrefix.size() && type.starts_with(kContentDirectoryPrefix))
        return EventServiceKind::ContentDirectory;
    return std::nullopt;
}

bool CPMSParseEventBody(std::string_view body, CPMSService* service, EventServiceKind kind)
{
    platform::XmlOptions options;
    options.maxBytes = kMaxNotifyBodyBytes;
    options.keepPartial = true;
    platform::XmlError error;
    const std::unique_ptr<platform::XmlDocument> document = platform::parseXml(body, &error, options);
    if (!document) return true;  // nothing could be read, so nothing matched
    const bool cutShort = error.status == platform::XmlStatus::Malformed;
    const std::size_t fault = static_cast<std::size_t>(std::max<std::ptrdiff_t>(error.offset, 0));
    const CPMSStateVariableCallbacks callbacks = CPMSGetStateVariableCallbacks();
    uint32_t lastSystemUpdateId = 0;
    for (pugi::xml_node set : document->document().children()) {
        if (!isElement(set, "propertyset") || set.first_child().type() != pugi::node_element) continue;
        for (pugi::xml_node property : set.children()) {
            if (!isElement(property, "property")) continue;
            for (pugi::xml_node element : property.children()) {
                if (element.type() != pugi::node_element) continue;
                const Variable* variable = findVariable(kind, platform::localName(element));
                if (!variable) continue;
                if (cutShort && !wholeBeforeFault(body, element, fault)) return false;
                deliver(*variable, callbacks, service, platform::innerText(element), lastSystemUpdateId);
            }
        }
    }
    return true;
}

platform::HttpServer::Handler CPMSEventConnectionHandler(CPMSControlPoint* cp, platform::HttpConnection& connection)
{
    auto state = std::make_shared<CPMSNotifyConnection>(cp, connection);
    return [state](platform::HttpConnection&, const platform::HttpHead& head, std::string_view body, bool complete) {
        CPMSOnEventNotify(*state, head, body, complete);
    };
}

void CPMSOnEventNotify(CPMSNotifyConnection& connection, const platform::HttpHead& head, std::string_view body,
                       bool complete)
{
    if (!complete) {
        answerExpect(connection.connection, head);
        return;
    }
    CPMSNotifyConnection::Request request;
    request.head = head;
    request.body = std::string(body);
    request.id = connection.nextId++;
    connection.queue.push_back(std::move(request));
    if (connection.queue.size() == 1) {
        drain(connection);
    } else if (CPMSHeldNotifyCount(connection.cp) > kMaxHeldNotifies) {
        // Requests pile up behind a held one on this connection: stop holding, answer in order.
        for (auto& queued : connection.queue) queued.mayHold = false;
        drain(connection);
    }
    prune(connection.cp);
}

void CPMSReleaseHeldNotifies(CPMSControlPoint* cp, uint32_t address)
{
    const std::vector<std::weak_ptr<CPMSNotifyConnection>> snapshot = cp->HeldNotifyConnections;
    for (const auto& weak : snapshot) {
        std::shared_ptr<CPMSNotifyConnection> c = weak.lock();
        if (c && c->connection.peerAddress() == address) drain(*c);
    }
    prune(cp);
}

std::size_t CPMSHeldNotifyCount(const CPMSControlPoint* cp)
{
    std::size_t count = 0;
    for (const auto& weak : cp->HeldNotifyConnections) {
        if (auto c = weak.lock()) count += c->queue.size();
    }
    return count;
}

}  // namespace kvx::cp
