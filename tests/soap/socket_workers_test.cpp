// Browse, Search and GetSearchCapabilities over the POST client, end to end against a scripted
// server on 127.0.0.1: the exact request bytes, the outputs of real servers' replies, chunked
// and cut replies, and every way a call fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/device_fixtures.h"
#include "component/device_object.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "soap/action_table.h"
#include "soap/support/scripted_server.h"
#include "soap/workers.h"
#include "soap/xml_response.h"

namespace kvx::soap {
namespace {

using namespace std::chrono_literals;
using test::httpReply;
using test::ScriptedServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kCdType[] = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr ULONG kUntouched = 0xDEADBEEF;

// Binary mode keeps the CR LF pairs and the byte count of the stored reply, which its HTTP framing
// depends on. A file that cannot be read fails the test with its name, but still returns an empty
// string.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(KVX_TEST_DATA) + "/post/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << name;
    return text.str();
}

// The outputs go in as they are, so the caller has to escape any text inside them.
std::string envelope(const std::string& action, const std::string& outputs)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + "Response xmlns:u=\"" + kCdType + "\">" + outputs + "</u:" + action +
           "Response></s:Body></s:Envelope>";
}

// The DIDL text must come already escaped: a raw "<" would become an element inside Result instead
// of part of its text.
std::string browseOutputs(const std::string& escapedResult, int returned, int total, int update)
{
    return "<Result>" + escapedResult + "</Result><NumberReturned>" + std::to_string(returned) +
           "</NumberReturned><TotalMatches>" + std::to_string(total) + "</TotalMatches><UpdateID>" +
           std::to_string(update) + "</UpdateID>";
}

// `count` empty elements in one container element.
std::string tinyElements(std::size_t count)
{
    // Each child costs four bytes of reply but a node of its own in a parsed document, which is
    // how a small reply gets past a bound on nodes.
    std::string out = "<pad>";
    for (std::size_t i = 0; i < count; ++i) out += "<a/>";
    return out + "</pad>";
}

// A BSTR argument made from UTF-8 and freed at the end of the test.
struct InText {
    // The object owns the BSTR, so it has to live until the call that receives value has returned.
    // The helpers below keep theirs as locals for that reason.
    explicit InText(const std::string& utf8) : value(com::bstrFromUtf8(utf8)) {}
    ~InText() { SysFreeString(value); }
    BSTR value;
};

// A BSTR out-parameter: starts null and frees what the worker wrote.
struct OutText {
    // A worker that succeeds writes a new pointer over value without freeing the old one, so take
    // a fresh object for each call that is expected to succeed.
    BSTR value = nullptr;
    ~OutText() { SysFreeString(value); }
    // Lets a test write &out.result where the worker wants a BSTR*. It also means that & on an
    // OutText does not give the address of the object itself.
    BSTR* operator&() { return &value; }
    // Keeps a null output apart from an empty string, which a failure message would otherwise show
    // alike.
    std::string str() const { return value ? com::utf8FromBstr(value) : "(null)"; }
};

// The numbers start at kUntouched and the text at null, so a test can check exactly which outputs
// a failed call had written.
struct ListOutputs {
    OutText result;
    ULONG returned = kUntouched;
    ULONG total = kUntouched;
    ULONG update = kUntouched;
};

// Runs the workers against a scripted server: a test queues a reply with answer(), calls browse()
// or search(), then checks the HRESULT, the outputs and the bytes the server recorded. The device
// object and the fixture share one record, so a test changes the URL, the services or the removal
// flag through record between calls.
class SocketWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pointAt(*server);
        ASSERT_EQ(component::CKVXUpnpDevice::Create(device.out()), S_OK);
        com::ComPtr<IKVXUpnpDeviceRecord> access;
        ASSERT_EQ(device->QueryInterface(IID_IKVXUpnpDeviceRecord, access.out()), S_OK);
        access->SetRecord(record.get());
    }

    // Every service gets the same control URL, so a call reaches the server whichever service
    // entry the worker picks.
    void pointAt(const ScriptedServer& target)
    {
        for (auto& service : record->Services) service->ControlURL = target.url("/ctl/cd");
    }

    // A fresh server that answers every request with `script` (its queue keeps the first
    // script until a second one arrives, so each answer gets a server of its own).
    void answer(test::Script script)
    {
        // Replacing the server drops the old one together with its recorded requests, so counts
        // start again at zero. The new one has its own port, hence the pointAt below; a test that
        // sets its own control URL must do so after this call.
        server = std::make_unique<ScriptedServer>();
        server->push(std::move(script));
        pointAt(*server);
    }
    void answer(std::string reply, std::size_t pieceBytes = 0, std::chrono::milliseconds pause = {})
    {
        // A piece size of 0 goes with no pause, the defaults here; the last field leaves keepOpen
        // off, so the server closes after the reply.
        answer(test::Script{test::Script::Mode::Reply, std::move(reply), pieceBytes, pause, false});
    }

    // The filter is fixed at "*" and the sort order is empty; a test that needs other values there
    // has to call the worker directly.
    HRESULT browse(ListOutputs& out, const std::string& objectId = "0", ULONG start = 0, ULONG count = 0,
                   const std::string& flag = "BrowseDirectChildren")
    {
        InText id(objectId), browseFlag(flag), filter("*"), sort("");
        return DirectInvoke_ContentDirectory_Browse(device.get(), id.value, browseFlag.value, filter.value, start,
                                                    count, sort.value, &out.result, &out.returned, &out.total,
                                                    &out.update);
    }

    // Start 0, count 50 and the sort order are fixed, and the expected Search requests repeat
    // these values.
    HRESULT search(ListOutputs& out, const std::string& criteria, const std::string& container = "0")
    {
        InText id(container), searchCriteria(criteria), filter("*"), sort("+dc:title");
        return DirectInvoke_ContentDirectory_Search(device.get(), id.value, searchCriteria.value, filter.value, 0, 50,
                                                    sort.value, &out.result, &out.returned, &out.total, &out.update);
    }

    // Builds the expected bytes from literals instead of calling composeHeaderText or SoapRequest,
    // so an error in those cannot cancel itself out. Arguments must be given already escaped. The
    // port is read from the current server, so call this after answer().
    std::string expectedRequest(const std::string& action, const std::string& arguments) const
    {
        const std::string body =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
            "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
            action + " xmlns:u=\"" + kCdType + "\">" + arguments + "</u:" + action + "></s:Body></s:Envelope>";
        return "POST /ctl/cd HTTP/1.1\r\n"
               "User-Agent: Parva http client DLNADOC/1.50\r\n"
               "Host: 127.0.0.1:" +
               std::to_string(server->port()) +
               "\r\n"
               "SOAPACTION: \"" +
               kCdType + "#" + action +
               "\"\r\n"
               "Content-Type: text/xml; charset=\"utf-8\"\r\n"
               "Connection: close\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // A server exists from the start because SetUp points the record at it before any test has
    // called answer().
    std::unique_ptr<ScriptedServer> server = std::make_unique<ScriptedServer>();
    std::shared_ptr<cp::CPMSDevice> record = test::MakeMediaServer("socket-worker-1");
    com::ComPtr<IKVXUpnpDevice> device;
};

TEST_F(SocketWorkerTest, SendsEachActionByteForByte)
{
    answer(httpReply(500, "Internal Server Error", ""));  // only the requests matter here
    ListOutputs out;
    browse(out, "64$3&1", 0, 0);
    // The largest ULONG as starting index has to appear as 4294967295, so the number must be
    // formatted as unsigned.
    browse(out, "0", 4294967295u, 500, "BrowseMetadata");
    search(out, "upnp:class derivedfrom \"object.item.audioItem\"");
    // The criteria hold all five characters that XML escaping replaces, and the container id
    // differs from the default to show that it is passed on.
    search(out, "dc:title contains \"a&b <c> 'd'\"", "1$2");
    OutText caps;
    DirectInvoke_ContentDirectory_GetSearchCapabilities(device.get(), &caps);

    // In the order of the calls above, since the requests are compared by index.
    const std::string expected[] = {
        expectedRequest("Browse",
                        "<ObjectID>64$3&amp;1</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</"
                        "Filter><StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></"
                        "SortCriteria>"),
        expectedRequest("Browse",
                        "<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><Filter>*</Filter>"
                        "<StartingIndex>4294967295</StartingIndex><RequestedCount>500</RequestedCount>"
                        "<SortCriteria></SortCriteria>"),
        expectedRequest("Search",
                        "<ContainerID>0</ContainerID><SearchCriteria>upnp:class derivedfrom "
                        "&quot;object.item.audioItem&quot;</SearchCriteria><Filter>*</Filter>"
                        "<StartingIndex>0</StartingIndex><RequestedCount>50</RequestedCount>"
                        "<SortCriteria>+dc:title</SortCriteria>"),
        expectedRequest("Search",
                        "<ContainerID>1$2</ContainerID><SearchCriteria>dc:title contains &quot;a&amp;b &lt;c&gt; "
                        "&apos;d&apos;&quot;</SearchCriteria><Filter>*</Filter><StartingIndex>0</StartingIndex>"
                        "<RequestedCount>50</RequestedCount><SortCriteria>+dc:title</SortCriteria>"),
        expectedRequest("GetSearchCapabilities", ""),
    };
    const auto requests = server->requests();
    // Fatal on purpose: the loop below indexes expected by the number of requests received.
    ASSERT_EQ(requests.size(), std::size(expected));
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i], expected[i]) << "request " << i;
}

// A control URL from a description ("/ctl&#13;&#10;X-Injected: yes" decodes to CR LF) goes
// into the request line encoded: it can neither add a header line nor break the line.
TEST_F(SocketWorkerTest, AControlUrlCannotBreakTheRequestLine)
{
    // The path is put into the control URL as raw bytes; target is what must stand in the request
    // line. Space, CR, LF, control bytes, 0x7F and each byte of a multibyte character turn into
    // %XX, while "/" and ":" stay.
    const struct {
        const char* name;
        std::string path;
        std::string target;
    } cases[] = {
        {"CR LF and a header", "/ctl\r\nX-Injected: yes", "/ctl%0D%0AX-Injected:%20yes"},
        {"spaces", "/Control/My Server/cds", "/Control/My%20Server/cds"},
        {"non-ASCII and control bytes", "/ctl/\xC3\xA9t\xC3\xA9\x01\x7f", "/ctl/%C3%A9t%C3%A9%01%7F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(httpReply(500, "Internal Server Error", ""));
        // Comes after answer(), which has just set every control URL to the plain path of the new
        // server.
        for (auto& service : record->Services)
            service->ControlURL = "http://127.0.0.1:" + std::to_string(server->port()) + c.path;
        ListOutputs out;
        browse(out);
        // All three workers are called because each sends a request of its own, and each has to
        // encode the target.
        search(out, "*");
        OutText caps;
        DirectInvoke_ContentDirectory_GetSearchCapabilities(device.get(), &caps);
        const auto requests = server->requests();
        ASSERT_EQ(requests.size(), 3u);
        for (const std::string& request : requests) {
            // Adding 2 keeps the CR LF that ends the last header line but leaves out the empty
            // line and the body.
            const std::string head = request.substr(0, request.find("\r\n\r\n") + 2);
            // User-Agent has to follow the request line directly, so a line slipped in between
            // would fail here as well.
            EXPECT_THAT(head, StartsWith("POST " + c.target + " HTTP/1.1\r\nUser-Agent: "));
            EXPECT_EQ(head.find("\r\nX-Injected"), std::string::npos) << head;
            // Apart from line ends, the head may hold only printable ASCII, which catches a raw
            // control or non-ASCII byte anywhere in it.
            for (const char ch : head.substr(0, head.size() - 2))
                EXPECT_TRUE(ch == '\r' || ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << static_cast<int>(ch);
        }
    }
}

TEST_F(SocketWorkerTest, SendsLongCriteriaWholeAndEscapedOnce)
{
    answer(httpReply(200, "OK", envelope("Search", browseOutputs("", 0, 0, 1))));
    std::string criteria;
    // The 300 clauses and the last one make 6,199 characters. Each of the 602 quotes grows by five
    // when escaped, which gives 9,209.
    for (int i = 0; i < 300; ++i) criteria += "dc:title = \"t" + std::to_string(i) + "\" or ";
    criteria += "@id = \"x\"";
    ListOutputs out;
    EXPECT_EQ(search(out, criteria), S_OK);
    std::string escaped;
    // Escapes by hand instead of calling xmlEscape, so the check stands on its own. Quotes are the
    // only characters in these criteria that need it.
    for (const char c : criteria) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
    ASSERT_EQ(server->requests().size(), 1u);
    const std::string request = server->requests()[0];
    EXPECT_THAT(request, HasSubstr("<SearchCriteria>" + escaped + "</SearchCriteria>"));
    // Guards the test itself: if the criteria were shortened, it would no longer show that long
    // text goes out whole.
    EXPECT_GT(escaped.size(), 1024u);
    EXPECT_EQ(request.find("&amp;quot;"), std::string::npos) << "never escaped twice";
}

TEST_F(SocketWorkerTest, ReadsTheOutputsOfRealServersReplies)
{
    // Each row gives the numbers and a piece of the result expected from one stored reply. Result
    // is unescaped exactly once: "Files &amp; Folders" keeps its reference, because the DIDL text
    // is itself XML.
    const struct {
        const char* file;
        bool isSearch;
        ULONG returned, total, update;
        const char* resultHas;
    } cases[] = {
        {"minidlna-Browse-root-children.resp", false, 4, 4, 1,
         "<container id=\"64\" parentID=\"0\" restricted=\"1\" searchable=\"1\" childCount=\"4\">"
         "<dc:title>Browse Folders</dc:title>"},
        {"gerbera-Browse-root-children.resp", false, 4, 4, 0, "<DIDL-Lite"},
        {"rygel-Browse-root-children.resp", false, 5, 5, 46, "<dc:title>Files &amp; Folders</dc:title>"},
        {"rygel-Browse-root-meta.resp", false, 1, 1, 46, "<dc:title>root\xE2\x80\x99s media</dc:title>"},
        {"minidlna-Search-audio.resp", true, 2, 2, 1, "object.item.audioItem"},
    };
    for (const auto& c : cases) {
        answer(fixture(c.file));
        ListOutputs out;
        const HRESULT hr = c.isSearch ? search(out, "upnp:class derivedfrom \"object.item.audioItem\"") : browse(out);
        EXPECT_EQ(hr, S_OK) << c.file;
        EXPECT_EQ(out.returned, c.returned) << c.file;
        EXPECT_EQ(out.total, c.total) << c.file;
        EXPECT_EQ(out.update, c.update) << c.file;
        // The text has to begin with the element itself; a result that was still escaped would
        // begin with "&lt;".
        EXPECT_THAT(out.result.str(), StartsWith("<DIDL-Lite")) << c.file;
        EXPECT_THAT(out.result.str(), HasSubstr(c.resultHas)) << c.file;
    }
}

TEST_F(SocketWorkerTest, ChunkedAndCutRepliesGiveTheSameResult)
{
    // U+2019 straddles the first 1023-byte piece of the body, and the cuts fall inside it too.
    const std::string didlOpening = "&lt;DIDL-Lite&gt;&lt;item&gt;&lt;dc:title&gt;";
    // Offset of the first byte of the Result text: the envelope up to the tag is the same whatever
    // follows, and 8 is the length of "<Result>".
    const std::size_t resultAt = envelope("Browse", "<Result>").find("<Result>") + 8;
    // The run of "t" fills the body up to offset 1022, so the three bytes of U+2019 take offsets
    // 1022 to 1024. A piece of 1,023 bytes then ends after the first of them.
    const std::string title = std::string(1022 - resultAt - didlOpening.size(), 't') + "\xE2\x80\x99" + "s media";
    const std::string didl =
        didlOpening + title + "&lt;/dc:title&gt;" + std::string(3000, ' ') + "&lt;/item&gt;&lt;/DIDL-Lite&gt;";
    const std::string body = envelope("Browse", browseOutputs(didl, 1, 1, 9));
    // Stops the test if a change to the envelope or the title moves the character away from that
    // offset, as the cases would then no longer cover the split.
    ASSERT_EQ(body.substr(1022, 3), "\xE2\x80\x99");
    const std::string expected =
        "<DIDL-Lite><item><dc:title>" + title + "</dc:title>" + std::string(3000, ' ') + "</item></DIDL-Lite>";

    const struct {
        const char* name;
        std::string reply;
        std::size_t pieceBytes;
    } cases[] = {
        {"content-length", httpReply(200, "OK", body), 0},
        {"chunked", test::chunkedReply(body, 700), 0},
        {"content-length in 97-byte receives", httpReply(200, "OK", body), 97},
        {"chunked in 13-byte receives", test::chunkedReply(body, 400), 13},
    };
    // The same body goes out in each framing and must give the same text, so neither chunk borders
    // nor the cuts between receives may leave a trace in the result.
    for (const auto& c : cases) {
        answer(c.reply, c.pieceBytes, c.pieceBytes ? 1ms : 0ms);
        ListOutputs out;
        EXPECT_EQ(browse(out), S_OK) << c.name;
        EXPECT_EQ(out.result.str(), expected) << c.name;
        EXPECT_EQ(out.returned, 1u) << c.name;
        EXPECT_EQ(out.update, 9u) << c.name;
    }
}

TEST_F(SocketWorkerTest, AFaultWritesNoOutput)
{
    // A fault makes the call fail as a whole: the string stays null and the three numbers keep the
    // values they had before the call.
    answer(fixture("minidlna-fault-Browse-bad-objectid.resp"));
    ListOutputs out;
    EXPECT_EQ(browse(out, "no-such-object-xyz"), E_FAIL);
    EXPECT_EQ(out.result.value, nullptr);
    EXPECT_EQ(out.returned, kUntouched);
    EXPECT_EQ(out.total, kUntouched);
    EXPECT_EQ(out.update, kUntouched);

    // Nothing in this fixture's name says so, but its reply is also expected to end in E_FAIL with
    // no number written.
    answer(fixture("gerbera-Search-audio.resp"));
    ListOutputs searched;
    EXPECT_EQ(search(searched, "upnp:class derivedfrom \"object.item.audioItem\""), E_FAIL);
    EXPECT_EQ(searched.returned, kUntouched);
}

TEST_F(SocketWorkerTest, StopsAtTheFirstMissingOutputKeepingThoseBefore)
{
    // All the numbers are there and only Result is missing. They are written even so, which shows
    // that Result is read last.
    answer(httpReply(200, "OK",
                     envelope("Browse",
                              "<NumberReturned>3</NumberReturned><TotalMatches>30</TotalMatches>"
                              "<UpdateID>7</UpdateID>")));
    ListOutputs noResult;
    EXPECT_EQ(browse(noResult), E_FAIL);
    EXPECT_EQ(noResult.returned, 3u);
    EXPECT_EQ(noResult.total, 30u);
    EXPECT_EQ(noResult.update, 7u);
    EXPECT_EQ(noResult.result.value, nullptr);

    // Now NumberReturned is missing. TotalMatches is in the reply but stays unwritten, because
    // reading stops at the first output that cannot be found.
    answer(httpReply(200, "OK", envelope("Browse", "<Result>x</Result><TotalMatches>30</TotalMatches>")));
    ListOutputs noCount;
    EXPECT_EQ(browse(noCount), E_FAIL);
    EXPECT_EQ(noCount.returned, kUntouched);
    EXPECT_EQ(noCount.total, kUntouched) << "read in order: nothing after the missing one";
}

TEST_F(SocketWorkerTest, ANullOutputPointerIsEPointerWhereItWouldBeWritten)
{
    // Outputs are read in the order NumberReturned, TotalMatches, UpdateID, Result. With a null
    // pointer for the total, the first one is already written when the call stops with E_POINTER,
    // and the last two stay as they were.
    answer(httpReply(200, "OK", envelope("Browse", browseOutputs("r", 1, 2, 3))));
    InText id("0"), flag("BrowseDirectChildren"), filter("*"), sort("");
    ULONG returned = kUntouched, update = kUntouched;
    OutText result;
    EXPECT_EQ(DirectInvoke_ContentDirectory_Browse(device.get(), id.value, flag.value, filter.value, 0, 0, sort.value,
                                                   &result, &returned, nullptr, &update),
              E_POINTER);
    EXPECT_EQ(returned, 1u);
    EXPECT_EQ(update, kUntouched);
    EXPECT_EQ(result.value, nullptr);
    // The server still sends the Browse reply. The missing output is noticed before the null
    // pointer, so the code is E_FAIL and not E_POINTER.
    EXPECT_EQ(DirectInvoke_ContentDirectory_GetSearchCapabilities(device.get(), nullptr), E_FAIL)
        << "the reply has no SearchCaps, so nothing would be written";
}

TEST_F(SocketWorkerTest, FailsOnRepliesThatCarryNoDocument)
{
    // These replies fail at different stages: the connection closes before the head is complete,
    // the status is an error, or the body is empty, not XML or too large as a document. The caller
    // sees the same E_FAIL for each.
    const struct {
        const char* name;
        test::Script script;
    } cases[] = {
        {"empty body", {test::Script::Mode::Reply, httpReply(200, "OK", ""), 0, {}, false}},
        {"not XML", {test::Script::Mode::Reply, httpReply(200, "OK", "<html><body>oops"), 0, {}, false}},
        {"closed before the head ended", {test::Script::Mode::Reply, "HTTP/1.1 200 O", 0, {}, false}},
        {"closed without a word", {test::Script::Mode::CloseNow, "", 0, {}, false}},
        {"412 from a strict Host check",
         {test::Script::Mode::Reply, httpReply(412, "Host header mismatch", ""), 0, {}, false}},
        // Every output is there, but the tiny elements after them would build a DOM of many
        // times the reply's size.
        {"a document past the node bound",
         {test::Script::Mode::Reply,
          httpReply(200, "OK", envelope("Browse", browseOutputs("r", 1, 1, 1) + tinyElements(kMaxResponseNodes / 2))),
          0,
          {},
          false}},
    };
    for (const auto& c : cases) {
        answer(c.script);
        ListOutputs out;
        EXPECT_EQ(browse(out), E_FAIL) << c.name;
        // For the last case this shows that the whole document is judged before any output is
        // written, since NumberReturned comes ahead of the excess elements.
        EXPECT_EQ(out.returned, kUntouched) << c.name;
    }
}

// A control character that XML 1.0 cannot carry, escaped or not, would make a request no server
// can parse: such a text argument is refused before anything is sent. Tab, CR and LF are text.
TEST_F(SocketWorkerTest, TextArgumentsXmlCannotCarryAreRefusedBeforeSending)
{
    // A good reply is waiting, so a failure below can only come from the argument check, and the
    // valid call at the end can succeed.
    answer(httpReply(200, "OK", envelope("Browse", browseOutputs("r", 1, 1, 1))));
    // The values sit next to the allowed ones: 0x08 just before tab, 0x0B and 0x0C between LF and
    // CR, 0x1F just before the space. The position varies too: alone, first, in the middle and
    // last.
    const std::string bad[] = {"a\x01z", "\x08", "a\x0bz", "a\x0cz", "\x1b[0m", "z\x1f"};
    for (const std::string& text : bad) {
        // PrintToString writes the control characters as escapes, so a failing case can be
        // recognised in the output.
        SCOPED_TRACE(::testing::PrintToString(text));
        ListOutputs out;
        EXPECT_EQ(browse(out, text), E_INVALIDARG);
        EXPECT_EQ(browse(out, "0", 0, 0, text), E_INVALIDARG);
        EXPECT_EQ(search(out, "dc:title = \"" + text + "\""), E_INVALIDARG);
        EXPECT_EQ(search(out, "*", text), E_INVALIDARG);
        // The helpers fix the filter and the sort order, so these two arguments need a direct call
        // to the worker.
        InText id("0"), flag("BrowseDirectChildren"), filter(text), sort(text);
        EXPECT_EQ(DirectInvoke_ContentDirectory_Browse(device.get(), id.value, flag.value, filter.value, 0, 0,
                                                       sort.value, &out.result, &out.returned, &out.total, &out.update),
                  E_INVALIDARG);
        EXPECT_EQ(out.returned, kUntouched);
    }
    // Checked before the valid call below, which does open a connection.
    EXPECT_EQ(server->connections(), 0u);

    ListOutputs out;
    EXPECT_EQ(browse(out, "a\tb\r\nc"), S_OK);
    // Still exactly one request in total, so none of the refused calls reached the server late.
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_THAT(server->requests()[0], HasSubstr("<ObjectID>a\tb\r\nc</ObjectID>"));
}

// GetSearchCapabilities answers in bytes: its reply is bounded as those of the fourteen actions.
TEST_F(SocketWorkerTest, SearchCapabilitiesPastTheActionBoundFail)
{
    // The value alone is as long as the bound, so the tags and the envelope around it take the
    // reply past it.
    const std::string caps(kMaxActionReplyBytes, 'c');
    answer(httpReply(200, "OK", envelope("GetSearchCapabilities", "<SearchCaps>" + caps + "</SearchCaps>")));
    OutText out;
    EXPECT_EQ(DirectInvoke_ContentDirectory_GetSearchCapabilities(device.get(), &out), E_FAIL);
    EXPECT_EQ(out.value, nullptr);
}

TEST_F(SocketWorkerTest, ReadsSearchCapabilitiesIncludingAnEmptyOne)
{
    answer(fixture("minidlna-GetSearchCapabilities.resp"));
    OutText caps;
    EXPECT_EQ(DirectInvoke_ContentDirectory_GetSearchCapabilities(device.get(), &caps), S_OK);
    EXPECT_THAT(caps.str(), StartsWith("dc:creator,dc:date,dc:title,upnp:album"));

    // An empty SearchCaps is a valid answer: the call succeeds and hands out an empty string.
    answer(fixture("gerbera-GetSearchCapabilities.resp"));
    OutText empty;
    EXPECT_EQ(DirectInvoke_ContentDirectory_GetSearchCapabilities(device.get(), &empty), S_OK);
    // SysStringLen gives 0 for a null BSTR as well, so the pointer needs a check of its own before
    // the length.
    ASSERT_NE(empty.value, nullptr);
    EXPECT_EQ(SysStringLen(empty.value), 0u);
}

TEST_F(SocketWorkerTest, RefusesDevicesItCannotReachWithoutSending)
{
    ListOutputs out;
    InText id("0"), flag("BrowseDirectChildren"), filter("*"), sort("");
    // Called directly because browse() always passes the fixture's device.
    EXPECT_EQ(DirectInvoke_ContentDirectory_Browse(nullptr, id.value, flag.value, filter.value, 0, 0, sort.value,
                                                   &out.result, &out.returned, &out.total, &out.update),
              E_FAIL);

    // The device already holds this record, so the worker has to look the service up at the time
    // of the call. With the ContentDirectory entry gone there is no control URL to post to.
    std::erase_if(record->Services, [](const auto& s) { return *s->ServiceType == kCdType; });
    EXPECT_EQ(browse(out), E_FAIL) << "no ContentDirectory";
    OutText caps;
    EXPECT_EQ(DirectInvoke_ContentDirectory_GetSearchCapabilities(device.get(), &caps), E_FAIL);
    EXPECT_EQ(server->connections(), 0u);
}

TEST_F(SocketWorkerTest, ARemovedServerFailsWithoutSending)
{
    // Set after the record was attached, so the flag has to be read on each call. The services and
    // their URLs are still there; the flag alone stops the request.
    record->Removed = true;
    ListOutputs out;
    EXPECT_EQ(browse(out), E_FAIL);
    EXPECT_EQ(search(out, "*"), E_FAIL);
    EXPECT_EQ(server->connections(), 0u);
}

TEST_F(SocketWorkerTest, AServerThatRefusesTheConnectionFails)
{
    // Port 1 on loopback is expected to have no listener, so connecting fails at once. The worker
    // turns that into E_FAIL and writes no output.
    for (auto& service : record->Services) service->ControlURL = "http://127.0.0.1:1/ctl/cd";
    ListOutputs out;
    EXPECT_EQ(browse(out), E_FAIL);
    EXPECT_EQ(out.returned, kUntouched);
}

}  // namespace
}  // namespace kvx::soap
