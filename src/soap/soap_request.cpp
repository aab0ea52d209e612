/*
 * Builds the two texts of a SOAP POST, the header text and the envelope. A SoapRequest writes its
 * opening when constructed, text() and number() append argument elements in call order, and body()
 * joins these parts with the closing tags. A text that XML cannot hold clears valid_, which no
 * later call sets again; body() does not look at that flag, so valid() must be asked first.
 */
#include "soap/soap_request.h"

#include "platform/com/bstr.h"

namespace kvx::soap {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
constexpr std::string_view kEnvelopeOpen =
    "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">";
constexpr std::string_view kBodyOpen = "<s:Body>";
// The leading ">" ends the action's closing tag, which body() leaves open after the name.
constexpr std::string_view kClose = "></s:Body></s:Envelope>";

void appendElement(std::string& out, std::string_view name, std::string_view escapedValue)
{
    out.append("<").append(name).append(">").append(escapedValue).append("</").append(name).append(">");
}

}  // namespace

std::string composeHeaderText(std::string_view host, uint16_t port, std::string_view serviceType,
                              std::string_view action)
{
    std::string out;
    out.append("Host: ").append(host).append(":").append(std::to_string(port)).append("\r\n");
    out.append(kUserAgentLine);
    out.append("SOAPACTION: \"").append(serviceType).append("#").append(action).append("\"\r\n");
    out.append(kContentTypeLine);
    out.append("\r\n\r\n");
    return out;
}

SoapRequest::SoapRequest(std::string_view serviceType, std::string_view action) : action_(action)
{
    opening_.append(kDeclaration).append(kEnvelopeOpen).append(kBodyOpen);
    opening_.append("<u:").append(action).append(" xmlns:u=\"").append(serviceType).append("\">");
}

SoapRequest& SoapRequest::text(std::string_view name, std::string_view utf8)
{
    // Testing valid_ as well keeps the name of the first bad argument when a second one follows.
    if (!platform::isXmlText(utf8) && valid_) {
        valid_ = false;
        invalidArgument_ = std::string(name);
    }
    appendElement(arguments_, name, xmlEscape(utf8));
    return *this;
}

SoapRequest& SoapRequest::text(std::string_view name, BSTR value)
{
    std::string utf8 = com::utf8FromBstr(value);
    // The cut comes before the XML check, so "ab", NUL, "cd" is sent as "ab" and the request stays
    // valid.
    if (const std::size_t nul = utf8.find('\0'); nul != std::string::npos) utf8.resize(nul);
    return text(name, std::string_view(utf8));
}

SoapRequest& SoapRequest::number(std::string_view name, ULONG value)
{
    appendElement(arguments_, name, std::to_string(value));
    return *this;
}

std::string SoapRequest::refusal() const
{
    return "the " + invalidArgument_ + " argument holds a character that XML cannot carry";
}

std::string SoapRequest::body() const
{
    std::string out;
    // The 8 spare bytes cover the four of "</u:", so the appends need no second allocation.
    out.reserve(opening_.size() + arguments_.size() + action_.size() + kClose.size() + 8);
    out.append(opening_).append(arguments_).append("</u:").append(action_).append(kClose);
    return out;
}

}  // namespace kvx::soap
