/*
 * Checks the text of a SOAP call byte for byte: the escaping of argument values, the header lines,
 * and the envelope that SoapRequest builds up argument by argument until body() returns it.
 * Nothing is sent, so no server is needed. The comparisons are exact, which makes attribute order,
 * header order and spacing part of the contract; a changed format has to be changed here as well.
 */
#include "soap/soap_request.h"

#include <gtest/gtest.h>

#include "platform/com/bstr.h"

namespace kvx::soap {
namespace {

constexpr char kCd[] = "urn:schemas-upnp-org:service:ContentDirectory:1";

// The replacement must not see its own output: "<c>" gives "&lt;c&gt;", not "&amp;lt;c&amp;gt;".
// Multibyte UTF-8, CR, LF and tab pass through unchanged.
TEST(XmlEscape, ReplacesTheFiveSpecialCharactersOnly)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain 64$3 text", "plain 64$3 text"},
        {"a&b", "a&amp;b"},
        {"<c>", "&lt;c&gt;"},
        {"\"q\" 'a'", "&quot;q&quot; &apos;a&apos;"},
        {"&amp;", "&amp;amp;"},  // client text is text: an existing reference is escaped again
        {"root\xE2\x80\x99s", "root\xE2\x80\x99s"},
        {"line\r\nnext\ttab", "line\r\nnext\ttab"},
    };
    for (const Case& c : cases) EXPECT_EQ(xmlEscape(c.in), c.out) << c.in;
}

TEST(ComposeHeaderText, IsByteExact)
{
    // The text ends in three CR LF pairs: one closes the Content-Type line, and two empty lines
    // follow. composeHttpRequest drops such trailing empty lines when it builds a request.
    EXPECT_EQ(composeHeaderText("10.77.0.11", 8200, kCd, "StopTransferResource"),
              "Host: 10.77.0.11:8200\r\n"
              "USER-AGENT: Lumacaster Client DLNADOC/1.50\r\n"
              "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#StopTransferResource\"\r\n"
              "Content-Type: text/xml; charset=\"utf-8\"\r\n"
              "\r\n\r\n");
}

TEST(ComposeHeaderText, DefaultPortIsWrittenToo)
{
    // rygel refuses a Host line without the port, whatever the port is.
    const std::string text = composeHeaderText("192.168.1.2", 80, kCd, "GetSystemUpdateID");
    // rfind with start position 0 can match only at the beginning, so this is a prefix test: Host
    // has to be the first line.
    EXPECT_EQ(text.rfind("Host: 192.168.1.2:80\r\n", 0), 0u) << text;
}

const std::string kPrefix =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";

TEST(SoapRequest, StopTransferResourceBody)
{
    EXPECT_EQ(SoapRequest(kCd, "StopTransferResource").number("TransferID", 7).body(),
              kPrefix +
                  "<u:StopTransferResource xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                  "<TransferID>7</TransferID></u:StopTransferResource></s:Body></s:Envelope>");
}

TEST(SoapRequest, NoArgumentsAndLargestNumber)
{
    // Without arguments the action element still gets separate start and end tags, not the short
    // "/>" form.
    EXPECT_EQ(SoapRequest(kCd, "GetSortCapabilities").body(),
              kPrefix +
                  "<u:GetSortCapabilities xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                  "</u:GetSortCapabilities></s:Body></s:Envelope>");
    // 4294967295 is 2^32 - 1; a number formatted as signed 32-bit would come out as -1.
    const std::string body = SoapRequest(kCd, "StopTransferResource").number("TransferID", 4294967295u).body();
    EXPECT_NE(body.find("<TransferID>4294967295</TransferID>"), std::string::npos) << body;
}

TEST(SoapRequest, TextArgumentsInOrderAndEscaped)
{
    com::Bstr id = com::Bstr::fromUtf8("0&1 <x>");
    com::Bstr current = com::Bstr::fromUtf8("<dc:title>Old</dc:title>");
    // Elements appear in the order of the calls. A null BSTR still writes its element, only empty;
    // the cast gives the null pointer its BSTR type.
    const std::string body = SoapRequest(kCd, "UpdateObject")
                                 .text("ObjectID", id.get())
                                 .text("CurrentTagValue", current.get())
                                 .text("NewTagValue", static_cast<BSTR>(nullptr))
                                 .body();
    EXPECT_EQ(body, kPrefix +
                        "<u:UpdateObject xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                        "<ObjectID>0&amp;1 &lt;x&gt;</ObjectID>"
                        "<CurrentTagValue>&lt;dc:title&gt;Old&lt;/dc:title&gt;</CurrentTagValue>"
                        "<NewTagValue></NewTagValue>"
                        "</u:UpdateObject></s:Body></s:Envelope>");
}

TEST(SoapRequest, BstrTextIsUtf8AndEndsAtAnEmbeddedNul)
{
    const char16_t units[] = u"A\u2019B\0tail";
    // The eight units are A, U+2019, B, the NUL and "tail". SysAllocStringLen takes the length
    // from the caller, so the NUL and what follows are part of the BSTR, yet the argument has to
    // end at the NUL.
    com::Bstr value(SysAllocStringLen(units, 8));
    const std::string body = SoapRequest(kCd, "DestroyObject").text("ObjectID", value.get()).body();
    // The literal is split because a hex escape takes every hex digit after it: "\x99B" would be
    // read as one escape.
    EXPECT_NE(body.find("<ObjectID>A\xE2\x80\x99"
                        "B</ObjectID>"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("tail"), std::string::npos);
}

}  // namespace
}  // namespace kvx::soap
