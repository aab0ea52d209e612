// The SOAP action workers' reply path: the input is what a media server sends back to one
// action request, written by the loopback stream server, cut where the input's leading bytes
// say. Bits 2 to 7 of the first byte are a selector: below 51 it chooses (modulo 17) one of the
// fourteen actions that go over the blocking exchange (platform/http_exchange, run through the
// action table with short bounds), or Browse, Search or GetSearchCapabilities, which go over the
// POST client; the reply is read up to the extracted outputs, and the outcome (HRESULT and every
// output) must be the same whether the reply came in one piece or in several. From 51 on, the
// rest of the input is what a well-formed reply is made from (support/stream_reply.h), to
// GetSortCapabilities (blocking exchange) or GetSearchCapabilities (POST client), whose one
// output carries a text taken from the input, and the output read back must be exactly that text.
#include <kvxcps/kvxcps.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/device_object.h"
#include "controlpoint/device_model.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "soap/action_table.h"
#include "soap/workers.h"
#include "support/stream_check.h"
#include "support/stream_reply.h"
#include "support/stream_script.h"
#include "support/stream_server.h"

namespace {

using kvx::fuzz::Require;
namespace soap = kvx::soap;

constexpr ULONG kUntouched = 0xDEADBEEF;
constexpr std::size_t kSocketActions = 3;  // Browse, Search, GetSearchCapabilities
// Selectors from here on make a well-formed reply; below, each action has three selectors.
constexpr std::size_t kFirstGeneratedSelector = 51;
constexpr char kEnvelopeStart[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
constexpr char kEnvelopeEnd[] = "</s:Body></s:Envelope>";
// Bounds that a healthy loopback exchange never comes near; they only end a stuck input.
const kvx::platform::HttpExchangeLimits kLimits{kvx::platform::Duration(1'000), kvx::platform::Duration(2'000),
                                                kvx::platform::Duration(5'000)};

// A media server whose two services are controlled at the stream server, kept for the
// process; the device object borrows the tree.
IKVXUpnpDevice* loopbackServer()
{
    static const std::shared_ptr<kvx::cp::CPMSDevice> record = [] {
        auto root = std::make_shared<kvx::cp::CPMSDevice>();
        root->DeviceType = "urn:schemas-upnp-org:device:MediaServer:1";
        root->UDN = "4d696e69-444c-164e-9d41-b827eb000001";
        root->LocalAddress = "127.0.0.1";
        kvx::fuzz::StreamReplyServer& server = kvx::fuzz::StreamReplyServer::Instance();
        for (const char* type : {kvx::cp::kConnectionManager1, kvx::cp::kContentDirectory1}) {
            auto service = std::make_unique<kvx::cp::CPMSService>();
            service->ServiceType = type;
            service->ControlURL = server.url(type == kvx::cp::kContentDirectory1 ? "/ctl/ContentDir" : "/ctl/ConnMgr");
            service->Parent = root.get();
            root->Services.push_back(std::move(service));
        }
        return root;
    }();
    static kvx::com::ComPtr<IKVXUpnpDevice> device = [] {
        kvx::com::ComPtr<IKVXUpnpDevice> made;
        Require(kvx::component::CKVXUpnpDevice::Create(made.out()) == S_OK, "device object created");
        kvx::com::ComPtr<IKVXUpnpDeviceRecord> access;
        Require(made->QueryInterface(IID_IKVXUpnpDeviceRecord, access.out()) == S_OK, "record interface");
        access->SetRecord(record.get());
        return made;
    }();
    return device.get();
}

// The outputs of one call, read and freed.
class Outputs {
public:
    explicit Outputs(std::size_t count) : texts_(count, nullptr), numbers_(count, kUntouched) {}
    ~Outputs()
    {
        for (BSTR text : texts_) SysFreeString(text);
    }
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    BSTR* text(std::size_t i) { return &texts_[i]; }
    ULONG* number(std::size_t i) { return &numbers_[i]; }

    std::string describe() const
    {
        std::string out;
        for (std::size_t i = 0; i < texts_.size(); ++i) {
            out += "\n  " + std::to_string(i) + ": ";
            if (texts_[i]) out += "text " + kvx::com::utf8FromBstr(texts_[i]);
            if (numbers_[i] != kUntouched) out += "number " + std::to_string(numbers_[i]);
        }
        return out;
    }

    std::string textOf(std::size_t i) const { return texts_[i] ? kvx::com::utf8FromBstr(texts_[i]) : std::string(); }

private:
    std::vector<BSTR> texts_;
    std::vector<ULONG> numbers_;
};

BSTR argument()
{
    static const BSTR text = SysAllocString(u"0");
    return text;
}

// One of the fourteen through the action table, every input "0" or 7.
std::string runTableAction(const soap::ActionShape& shape)
{
    std::vector<soap::InValue> in;
    for (const soap::InArgShape& arg : shape.in)
        in.push_back(arg.form == soap::ArgForm::Text ? soap::InValue::Text(argument()) : soap::InValue::Number(7));
    Outputs outputs(shape.out.size());
    std::vector<soap::OutSlot> out;
    for (std::size_t i = 0; i < shape.out.size(); ++i)
        out.push_back(shape.out[i].form == soap::ArgForm::Text ? soap::OutSlot::Text(outputs.text(i))
                                                               : soap::OutSlot::Number(outputs.number(i)));
    const HRESULT hr = soap::runAction(loopbackServer(), shape, in, out, kLimits);
    return "hr " + std::to_string(hr) + outputs.describe();
}

std::string runSocketAction(std::size_t which)
{
    Outputs outputs(4);
    HRESULT hr = E_UNEXPECTED;
    if (which == 0) {
        hr = soap::DirectInvoke_ContentDirectory_Browse(loopbackServer(), argument(), argument(), argument(), 0, 10,
                                                        argument(), outputs.text(3), outputs.number(0),
                                                        outputs.number(1), outputs.number(2));
    } else if (which == 1) {
        hr = soap::DirectInvoke_ContentDirectory_Search(loopbackServer(), argument(), argument(), argument(), 0, 10,
                                                        argument(), outputs.text(3), outputs.number(0),
                                                        outputs.number(1), outputs.number(2));
    } else {
        hr = soap::DirectInvoke_ContentDirectory_GetSearchCapabilities(loopbackServer(), outputs.text(0));
    }
    return "hr " + std::to_string(hr) + outputs.describe();
}

std::string runOnce(std::size_t action, const std::vector<std::string_view>& pieces)
{
    kvx::fuzz::ServedReply reply(kvx::fuzz::StreamReplyServer::Instance(), pieces);
    const auto table = soap::exchangeActions();
    return action < table.size() ? runTableAction(*table[action]) : runSocketAction(action - table.size());
}

// The input's bytes as visible ASCII without spaces (white space alone is no text to XML), and
// that text escaped for an element's content.
void capabilityText(std::string_view bytes, std::string& text, std::string& escaped)
{
    for (const char c : bytes) {
        const char visible = static_cast<char>(0x21 + static_cast<unsigned char>(c) % 94);
        text += visible;
        if (visible == '&')
            escaped += "&amp;";
        else if (visible == '<')
            escaped += "&lt;";
        else if (visible == '>')
            escaped += "&gt;";
        else
            escaped += visible;
    }
}

// A well-formed reply to GetSortCapabilities (`socket` false) or GetSearchCapabilities, whose
// one output must read back as the text it carries.
void runGenerated(bool socket, std::string_view spec, const std::vector<uint16_t>& cuts)
{
    const kvx::fuzz::ReplyShape shape = kvx::fuzz::ReadReplyShape(spec);
    const char* action = socket ? "GetSearchCapabilities" : "GetSortCapabilities";
    const char* element = socket ? "SearchCaps" : "SortCaps";
    std::string text;
    std::string escaped;
    capabilityText(spec, text, escaped);
    const std::string body = std::string(kEnvelopeStart) + "<u:" + action + "Response xmlns:u=\"" +
                             kvx::cp::kContentDirectory1 + "\"><" + element + ">" + escaped + "</" + element +
                             "></u:" + action + "Response>" + kEnvelopeEnd;
    const std::string reply = kvx::fuzz::FrameReply(shape, body);

    Outputs outputs(1);
    HRESULT hr = E_UNEXPECTED;
    {
        kvx::fuzz::ServedReply served(kvx::fuzz::StreamReplyServer::Instance(), kvx::fuzz::CutReply(reply, cuts));
        const soap::OutSlot out[] = {soap::OutSlot::Text(outputs.text(0))};
        hr = socket ? soap::DirectInvoke_ContentDirectory_GetSearchCapabilities(loopbackServer(), outputs.text(0))
                    : soap::runAction(loopbackServer(), soap::kGetSortCapabilities, {}, out, kLimits);
    }
    kvx::fuzz::RequireExpected("hr 0, text " + text, "hr " + std::to_string(hr) + ", text " + outputs.textOf(0),
                               "a well-formed reply's output");
}

// Whether the reply's body runs past the Content-Length of its head, read as the POST client
// reads it. The POST client (the socket actions) hands out what arrived beyond the length in the
// same receive as the head, so for such a reply the outcome depends on the cuts by design.
bool bodyOverrunsLength(std::string_view reply)
{
    const std::size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return false;
    std::string head(reply.substr(0, headEnd));
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t at = lower.find("content-length");
    if (at == std::string::npos) return false;
    char name[32];
    long long length = 0;
    if (std::sscanf(head.c_str() + at, " %31s %lld", name, &length) != 2 || length <= 0) return false;
    return reply.size() - (headEnd + 4) > static_cast<unsigned long long>(length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const kvx::fuzz::StreamScript script = kvx::fuzz::ReadStreamScript(data, size);
    const std::size_t selector = script.flags >> 2;
    if (selector >= kFirstGeneratedSelector) {
        runGenerated(selector % 2 != 0, script.rest, script.cuts);
        return 0;
    }
    const std::size_t action = selector % (soap::exchangeActions().size() + kSocketActions);
    const std::vector<std::string_view> pieces = kvx::fuzz::CutReply(script.rest, script.cuts);
    const std::string split = runOnce(action, pieces);
    kvx::fuzz::Trace(split);
    const bool socketAction = action >= soap::exchangeActions().size();
    if (pieces.size() > 1 && !(socketAction && bodyOverrunsLength(script.rest))) {
        const std::string whole = runOnce(action, {script.rest});
        kvx::fuzz::RequireSame(whole, split, "the action's result and outputs");
    }
    return 0;
}
