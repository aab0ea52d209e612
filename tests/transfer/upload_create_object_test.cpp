// The CreateObject exchange of an upload against a fake server on 127.0.0.1: the exact request
// bytes, what is taken from real and broken replies (with the code of each failure), and the
// text helpers the reply is read with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/fake_http_server.h"
#include "common/log_capture.h"
#include "transfer/upload.h"

namespace kvx::xfer {
namespace {

using test::FakeHttpServer;

// Reads the file in binary mode, so line ends reach the test as they are stored. A missing or
// empty file gives an empty string, and the expectation then names the file at fault instead of
// leaving a puzzling parse failure later.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(KVX_TEST_DATA) + "/upload/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << name;
    return text.str();
}

// Builds a new string in one pass, so the "&" of an entity it has just written is not escaped
// again. Text that is already escaped gains a level: "&amp;" becomes "&amp;amp;". An apostrophe
// stays as it is, while ComposeDidlItem turns it into "&apos;".
std::string escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// A CreateObject reply whose Result holds one item with `resAttributes` on its res element
// (given as they stand inside the DIDL-Lite, so already escaped once).
std::string createReply(const std::string& objectIdElement, const std::string& resAttributes)
{
    // The attributes go in untouched, so a caller decides how they are escaped and can also pass a
    // res without an importUri.
    const std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"><item id=\"n1\" parentID=\"7\">"
        "<dc:title>t</dc:title><res " +
        resAttributes + " protocolInfo=\"http-get:*:image/jpeg:*\"/></item></DIDL-Lite>";
    // The ObjectID element stands outside Result and goes in raw, which lets a case pass an empty
    // or overlong one. Only the DIDL-Lite goes through escape(), so an attribute holding
    // "a=1&amp;b" reaches the client as "a=1&amp;amp;b".
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<u:CreateObjectResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" +
           objectIdElement + "<Result>" + escape(didl) + "</Result></u:CreateObjectResponse></s:Body></s:Envelope>";
}

// Only the title varies. The class and protocolInfo are repeated letter for letter in the expected
// texts of two tests below, so a change here must be made there too. The mimeType does not show in
// the composed item.
UploadItem imageItem(const std::string& title)
{
    UploadItem item;
    item.title = title;
    item.upnpClass = "object.item.imageItem";
    item.protocolInfo = "*:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG";
    item.mimeType = "image/jpeg";
    return item;
}

// The request as a server receives it: the title escaped inside the item, the item escaped as
// the text of Elements (so the title's "&" stands escaped twice), as rygel accepts it.
TEST(UploadCreateObject, SendsTheExactRequestToTheControlUrl)
{
    FakeHttpServer server;
    server.serve("/ctl/cd", createReply("<ObjectID>n1</ObjectID>", "importUri=\"http://127.0.0.1:9/up\""));
    const std::string didl = ComposeDidlItem(imageItem("Tom & Jerry <upload>"));
    CreateObjectReply reply;
    // The capture has to exist before the call, because the trace is written while
    // CreateObjectOnDMS runs.
    test::LogCapture log;
    ASSERT_EQ(CreateObjectOnDMS(kAnyContainer, didl.c_str(), server.url("/ctl/cd").c_str(), &reply), 1);
    // The whole reply as it came, then what was found in it.
    const std::vector<std::string> trace = log.texts();
    // An ASSERT, since the next lines index three entries and would read past the end of a shorter
    // trace.
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0], createReply("<ObjectID>n1</ObjectID>", "importUri=\"http://127.0.0.1:9/up\""));
    EXPECT_EQ(trace[1] + trace[2], ">> Container ID n1\n>> import URI http://127.0.0.1:9/up\n");

    // Written out by hand and not built with escape(), so the expected bytes do not depend on a
    // helper of the test. The "<upload>" of the title shows both levels: "&lt;upload&gt;" inside
    // the item, then "&amp;lt;upload&amp;gt;" in Elements. Lines end in CR LF, except that nothing
    // follows the closing Envelope tag; one more byte there would also change Content-Length.
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
        "<s:Body><u:CreateObject xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">\r\n"
        "<ContainerID>DLNA.ORG_AnyContainer</ContainerID>\r\n"
        "<Elements>&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
        "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
        "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;"
        "&lt;item id=&quot;&quot; parentID=&quot;DLNA.ORG_AnyContainer&quot; restricted=&quot;0&quot;&gt;"
        "&lt;dc:title&gt;Tom &amp;amp; Jerry &amp;lt;upload&amp;gt;&lt;/dc:title&gt;"
        "&lt;upnp:class&gt;object.item.imageItem&lt;/upnp:class&gt;"
        "&lt;res protocolInfo=&quot;*:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG&quot;&gt;&lt;/res&gt;"
        "&lt;/item&gt;&lt;/DIDL-Lite&gt;</Elements>\r\n"
        "</u:CreateObject>\r\n"
        "</s:Body></s:Envelope>";
    ASSERT_EQ(server.requests().size(), 1u);
    // One comparison of the whole request, so the order, spelling and spacing of the header lines
    // count as well. Only the port and the body length are computed, because the port belongs to
    // this server and the length follows from the text above.
    EXPECT_EQ(server.requests()[0],
              "POST /ctl/cd HTTP/1.1\r\n"
              "User-Agent: Parva http client DLNADOC/1.50\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server.port()) +
                  "\r\n"
                  "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#CreateObject\"\r\n"
                  "Content-Type: text/xml; charset=\"utf-8\"\r\n"
                  "Connection: close\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The control URL comes from the server's description; whatever bytes it holds, they go into
// the request line encoded and never make a header line of their own.
TEST(UploadCreateObject, AControlUrlCannotBreakTheRequestLine)
{
    // Each pair holds the path as a description might give it and the target expected on the wire.
    // CR and LF become %0D%0A, a space becomes %20 and a colon stays. The two UTF-8 bytes C3 A9
    // are encoded one by one, as is the control byte 01.
    const struct {
        const char* path;
        const char* target;
    } cases[] = {
        {"/ctl\r\nX-Injected: yes", "/ctl%0D%0AX-Injected:%20yes"},
        {"/My Server/ctl", "/My%20Server/ctl"},
        {"/ctl/\xC3\xA9\x01", "/ctl/%C3%A9%01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // A new server for each case, so the check for exactly one request below counts this case
        // alone.
        FakeHttpServer server;
        // Registered under the encoded target, the form in which the request has to arrive, while
        // the client is given the raw path.
        server.serve(c.target, createReply("<ObjectID>n1</ObjectID>", "importUri=\"http://127.0.0.1:9/up\""));
        CreateObjectReply reply;
        // Keeps the trace of the call out of the test output; the captured text is dropped.
        // GoogleTest allows one stdout capture at a time, so nothing between here and
        // GetCapturedStdout may return early, and the result is checked only afterwards.
        testing::internal::CaptureStdout();
        const int result = CreateObjectOnDMS(kAnyContainer, "<DIDL-Lite/>", server.url(c.path).c_str(), &reply);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 1);
        ASSERT_EQ(server.requests().size(), 1u);
        const std::string request = server.requests()[0];
        // Cutting at the first CR LF shows where the request line really ends. Had the CR LF of
        // the first case gone through raw, the line would stop at "POST /ctl" and the comparison
        // would fail.
        EXPECT_EQ(request.substr(0, request.find("\r\n")), std::string("POST ") + c.target + " HTTP/1.1");
        EXPECT_EQ(request.find("\r\nX-Injected"), std::string::npos);
    }
}

struct ReplyCase {
    // Becomes the last part of the test's name through the lambda at the end of the suite, so it
    // must be unique and hold only letters, digits and underscores.
    const char* name;
    std::string reply;  // the raw HTTP reply; empty: nothing listens
    int result;
    // This and importUri are compared only when result is 1; the failure cases leave both empty.
    std::string objectId;
    std::string importUri;
};

class UploadCreateReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(UploadCreateReplies, TakesTheObjectAndImportUriOrFailsWithItsCode)
{
    const ReplyCase& c = GetParam();
    std::string url = "http://127.0.0.1:9/ctl/cd";  // the discard port: refused at once
    FakeHttpServer server;
    // An empty reply leaves the URL on the discard port. A reply with an empty body is something
    // else: it still has a status line and headers, so it is not empty here and the server does
    // answer.
    if (!c.reply.empty()) {
        server.reply("/ctl/cd", c.reply);
        url = server.url("/ctl/cd");
    }
    CreateObjectReply reply;
    test::LogCapture log;
    const int result = CreateObjectOnDMS(kAnyContainer, "<DIDL-Lite/>", url.c_str(), &reply);
    // Taken before the checks, so that a wrong result code is printed together with the trace that
    // led to it.
    const std::string out = log.take();
    EXPECT_EQ(result, c.result) << out;
    if (result == 1) {
        EXPECT_EQ(reply.objectId, c.objectId);
        EXPECT_EQ(reply.importUri, c.importUri);
    } else {
        // Only the end is compared, as other trace lines may come before the error line.
        EXPECT_THAT(out, ::testing::EndsWith(">>> ERROR >> " + std::to_string(result) + "\n"));
        // A failure must not hand over half a result. In "noResult" the reply does hold the
        // ObjectID n1, yet objectId has to stay empty because no importUri was found.
        EXPECT_TRUE(reply.objectId.empty() && reply.importUri.empty());
    }
}

std::string ok(const std::string& body)
{
    return FakeHttpServer::response(200, "OK", body);
}

// Holds no ObjectID. Sent with status 500 it counts as a failed send; sent with 200 it is read as
// a reply and fails for want of the object id.
const std::string kFault =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultcode>s:Client"
    "</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError><errorCode>712</errorCode>"
    "<errorDescription>Bad metadata</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";

INSTANTIATE_TEST_SUITE_P(
    Replies, UploadCreateReplies,
    ::testing::Values(
        ReplyCase{"rygel", ok(fixture("rygel-createobject-reply.xml")), 1, "5a31d33bd3ad4d829d56816e10f65aed",
                  "http://10.77.0.13:8300/MediaExport/i/NWEzMWQzM2JkM2FkNGQ4MjlkNTY4MTZlMTBmNjVhZWQ%3D/res/"
                  "primary_http.jpeg"},
        // An "&" of the URI stands escaped as an attribute, and once more as text of Result.
        ReplyCase{"ampersand",
                  ok(createReply("<ObjectID>n1</ObjectID>", "importUri=\"http://h:1/u?a=1&amp;b=&quot;\"")), 1, "n1",
                  "http://h:1/u?a=1&b=\""},
        ReplyCase{
            "faultAs500", FakeHttpServer::response(500, "Internal Server Error", kFault), kCreateSendFailed, {}, {}},
        ReplyCase{"faultAs200", ok(kFault), kCreateNoObjectId, {}, {}},
        ReplyCase{"emptyBody", ok(""), kCreateEmptyReply, {}, {}}, ReplyCase{"refused", "", kCreateSendFailed, {}, {}},
        ReplyCase{"noResult",
                  ok("<u:CreateObjectResponse><ObjectID>n1</ObjectID></u:CreateObjectResponse>"),
                  kCreateNoImportUri,
                  {},
                  {}},
        ReplyCase{"noImportUri", ok(createReply("<ObjectID>n1</ObjectID>", "size=\"0\"")), kCreateNoImportUri, {}, {}},
        ReplyCase{"emptyObjectId",
                  ok(createReply("<ObjectID></ObjectID>", "importUri=\"http://h:1/u\"")),
                  kCreateNoObjectId,
                  {},
                  {}},
        ReplyCase{"longestObjectId",
                  ok(createReply("<ObjectID>" + std::string(kMaxObjectIdBytes, 'o') + "</ObjectID>",
                                 "importUri=\"http://h:1/u\"")),
                  1, std::string(kMaxObjectIdBytes, 'o'), "http://h:1/u"},
        ReplyCase{"objectIdTooLong",
                  ok(createReply("<ObjectID>" + std::string(kMaxObjectIdBytes + 1, 'o') + "</ObjectID>",
                                 "importUri=\"http://h:1/u\"")),
                  kCreateNoObjectId,
                  {},
                  {}},
        ReplyCase{"importUriTooLong",
                  ok(createReply("<ObjectID>n1</ObjectID>",
                                 "importUri=\"http://h:1/" + std::string(kMaxImportUriBytes, 'u') + "\"")),
                  kCreateNoImportUri,
                  {},
                  {}},
        ReplyCase{"replyTooLong",
                  ok(createReply("<ObjectID>n1</ObjectID>", "importUri=\"http://h:1/u\"") +
                     std::string(kMaxCreateReplyBytes, ' ')),
                  kCreateReplyTooLong,
                  {},
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UploadCreateObject, RefusesMissingArguments)
{
    CreateObjectReply reply;
    test::LogCapture log;
    // Each of the four calls leaves out one argument and keeps the other three, so each pointer is
    // shown to be checked by itself.
    EXPECT_EQ(CreateObjectOnDMS(nullptr, "e", "http://127.0.0.1:9/", &reply), kCreateMissingArgument);
    EXPECT_EQ(CreateObjectOnDMS("c", nullptr, "http://127.0.0.1:9/", &reply), kCreateMissingArgument);
    EXPECT_EQ(CreateObjectOnDMS("c", "e", nullptr, &reply), kCreateMissingArgument);
    EXPECT_EQ(CreateObjectOnDMS("c", "e", "http://127.0.0.1:9/", nullptr), kCreateMissingArgument);
    // One error line for each call and nothing else; the code -1 is the value of
    // kCreateMissingArgument.
    EXPECT_EQ(log.take(), ">>> ERROR >> -1\n>>> ERROR >> -1\n>>> ERROR >> -1\n>>> ERROR >> -1\n");
}

// A positive result is the length of the value found. A negative one tells how far the search
// came, and value is then empty.
struct FindCase {
    const char* text;
    int result;
    const char* value;
};

TEST(UploadReplyText, FindObjectIdTakesTheFirstElementContent)
{
    // The codes follow the search: -2 when the name is absent, -3 when no ">" follows it, -4 when
    // no "<" ends the content, -5 when the content is empty. In the first case the later word
    // ObjectID inside Result is passed over, and "64$1" gives 4.
    const FindCase cases[] = {
        {"<ObjectID>64$1</ObjectID><Result>ObjectID</Result>", 4, "64$1"},
        {"no such element", -2, ""},
        {"ObjectID", -3, ""},
        {"<ObjectID>abc", -4, ""},
        {"<ObjectID></ObjectID>", -5, ""},
    };
    for (const FindCase& c : cases) {
        std::string out;
        EXPECT_EQ(FindObjectID(c.text, out), c.result) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
    std::string out;
    EXPECT_EQ(FindObjectID(nullptr, out), -1);
}

TEST(UploadReplyText, FindImportUriTakesTheFirstAttributeOfAResult)
{
    const FindCase cases[] = {
        {"<Result><res importUri=\"http://a/b\" x=\"y\"/></Result>", 10, "http://a/b"},
        {"<res importUri=\"http://a/b\"/>", -2, ""},  // not inside a reply with a Result
        {"<Result><res uri=\"http://a/b\"/></Result>", -2, ""},
        {"<Result>importUri", -3, ""},
        {"<Result>importUri=\"http://a", -4, ""},
        {"<Result>importUri=\"\"", -5, ""},
    };
    for (const FindCase& c : cases) {
        std::string out;
        EXPECT_EQ(FindImportUri(c.text, out), c.result) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
    std::string out;
    EXPECT_EQ(FindImportUri(nullptr, out), -1);
}

TEST(UploadReplyText, UnescapeDecodesOneLevelInOnePass)
{
    // Five named entities are decoded. An unknown name, a numeric reference such as "&#38;" and an
    // entity without its ";" stay as they are, so stray ampersands in a URI survive.
    const std::pair<std::string, std::string>
        cases[] =
            {
                {"&lt;a href=&quot;x&quot;&gt;&apos;", "<a href=\"x\">'"},
                {"&amp;amp; &amp;lt;", "&amp; &lt;"},  // what the pass makes is not decoded again
                {"& &am &unknown; &#38;", "& &am &unknown; &#38;"},
                {"tail &amp", "tail &amp"},
                {"", ""},
            };
    for (const auto& [in, expected] : cases) {
        // A copy, because the function changes the string it is given; its return value is the new
        // length.
        std::string text = in;
        EXPECT_EQ(XmlUnescapeInPlace(text), expected.size()) << in;
        EXPECT_EQ(text, expected) << in;
    }
}

TEST(UploadReplyText, TheItemEscapesEveryTextItHolds)
{
    // Both kinds of quote are escaped even in element text. This is one level only; the second is
    // added when the item is put into Elements.
    UploadItem item = imageItem("a\"b'c");
    EXPECT_EQ(ComposeDidlItem(item),
              "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
              "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
              "<item id=\"\" parentID=\"DLNA.ORG_AnyContainer\" restricted=\"0\"><dc:title>a&quot;b&apos;c</dc:title>"
              "<upnp:class>object.item.imageItem</upnp:class>"
              "<res protocolInfo=\"*:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG\"></res></item></DIDL-Lite>");
}

}  // namespace
}  // namespace kvx::xfer
