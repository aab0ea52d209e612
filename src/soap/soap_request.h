// The request frame of a SOAP action: the header text and the envelope.
//
// Both are composed byte for byte as the servers in the field expect them: rygel refuses a
// Host line without the port (412), gerbera a SOAPACTION without its double quotes (400) and a
// request without Content-Type (415). Arguments are written in the order given, because SOAP
// argument order matters to servers; a builder keeps that order instead of a map.
#ifndef KVXCPS_SOAP_SOAP_REQUEST_H
#define KVXCPS_SOAP_SOAP_REQUEST_H

#include <kvxcps/com.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace kvx::soap {

inline constexpr std::string_view kUserAgentLine = "USER-AGENT: Lumacaster Client DLNADOC/1.50\r\n";
inline constexpr std::string_view kContentTypeLine = "Content-Type: text/xml; charset=\"utf-8\"\r\n";

// Every text argument is escaped with the platform's rule.
using platform::xmlEscape;

// The header text of a request to `host`:`port` for `action` of `serviceType`: the Host,
// USER-AGENT, SOAPACTION and Content-Type lines, then two more CR LF pairs. The transport
// drops the empty lines at its end and adds the Content-Length.
std::string composeHeaderText(std::string_view host, uint16_t port, std::string_view serviceType,
                              std::string_view action);

// The body of one action request, on one line, UTF-8.
class SoapRequest {
public:
    SoapRequest(std::string_view serviceType, std::string_view action);

    // Appends an argument element holding `utf8`, XML-escaped. A text with a control character
    // that XML cannot hold (platform::isXmlText) makes the request invalid for good.
    SoapRequest& text(std::string_view name, std::string_view utf8);
    // Appends an argument element holding a BSTR's text (null counts as empty). The text ends
    // at an embedded NUL, which no XML text can hold.
    SoapRequest& text(std::string_view name, BSTR value);
    // Appends an argument element holding `value` in unsigned decimal digits.
    SoapRequest& number(std::string_view name, ULONG value);

    // False when some text argument holds a character that XML cannot carry; such a request is
    // refused with E_INVALIDARG and never sent.
    bool valid() const { return valid_; }
    // The name of the first such argument ("" while the request is valid).
    const std::string& invalidArgument() const { return invalidArgument_; }
    // Why such a request is refused, naming that argument, for the thread's record.
    std::string refusal() const;

    // The complete envelope.
    std::string body() const;

private:
    bool valid_ = true;
    std::string invalidArgument_;
    std::string action_;
    std::string opening_;    // declaration, envelope, body and action element openings
    std::string arguments_;  // the argument elements so far
};

}  // namespace kvx::soap

#endif  // KVXCPS_SOAP_SOAP_REQUEST_H
