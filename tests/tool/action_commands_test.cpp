// kvxcps browse, search and call, run as a user runs them, against a fake media server in the
// test's own network namespace: it is found by discovery, answers SOAP like the real servers
// (paging Browse as minidlna does, faults as HTTP 500), and records what it was asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "common/fake_ssdp_device.h"
#include "common/isolated_network.h"
#include "common/markup.h"
#include "common/scripted_peer.h"
#include "common/soap_replies.h"

namespace {

using kvx::test::BrowseReply;
using kvx::test::Didl;
using kvx::test::EscapeMarkup;
using kvx::test::PeerOptions;
using kvx::test::ScriptedPeer;
using kvx::test::ServerReply;
using kvx::test::SoapFault;
using kvx::test::SoapReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// The same address is written out in kRootEntries, in SetUpTestSuite and in several expected
// outputs, so changing it here means changing it in those places too.
constexpr char kAddress[] = "10.200.21.2";
// Kept without the "uuid:" prefix: description() adds it, and the tests name the server both with
// and without it.
constexpr char kUdn[] = "5e7a11ce-0000-4000-8000-00000000ac01";
// Shares "Action Test S" with kSecondName on purpose of the matching test: "action test se" fits
// just this one, "SPARE" just the other, and "action test" fits both.
constexpr char kName[] = "Action Test Server";
// A second server, for the names that fit more than one.
constexpr char kSecondAddress[] = "10.200.21.3";
constexpr char kSecondUdn[] = "5e7a11ce-0000-4000-8000-00000000ac02";
constexpr char kSecondName[] = "Action Test Spare";

// The root of the fake server: the shapes real servers send (minidlna's "$" IDs and storage
// folders, rygel's container with resources, a title escaped inside the DIDL, non-ASCII).
const std::string kRootEntries =
    "<container id=\"64\" parentID=\"0\" restricted=\"1\" searchable=\"1\" childCount=\"4\">"
    "<dc:title>Browse Folders</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>"
    "<container parentID=\"0\" id=\"Filesystem\" childCount=\"1\"><dc:title>Files &amp; Folders</dc:title>"
    "<upnp:class>object.container</upnp:class><res protocolInfo=\"http-get:*:audio/x-mpegurl:*\">"
    "http://10.200.21.2/p.m3u</res></container>"
    "<item id=\"64$0$0\" parentID=\"64$0\" restricted=\"1\"><dc:title>root\xE2\x80\x99s\nsong</dc:title>"
    "<upnp:class>object.item.audioItem.musicTrack</upnp:class><upnp:artist>Root Artist</upnp:artist>"
    "<upnp:originalTrackNumber>3</upnp:originalTrackNumber>"
    "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\" size=\"3558000\" duration=\"0:03:42.000\" "
    "bitrate=\"16000\">"
    " http://10.200.21.2/MediaItems/22.mp3 </res><res protocolInfo=\"http-get:*:image/jpeg:*\">"
    "http://10.200.21.2/AlbumArt/22.jpg</res></item>"
    "<item id=\"x&lt;1&gt;\" parentID=\"0\"><dc:title><![CDATA[a <b> & c]]></dc:title>"
    "<upnp:class>object.item</upnp:class></item>";

// A media server: description and service descriptions over HTTP, SOAP on /ctl/cd and
// /ctl/cm. A scripted peer serving one connection at a time, each request read whole, bounded
// in time.
class FakeMediaServer {
public:
    using Handler = std::function<std::string(const std::string& action, const std::string& request)>;

    // The callback given to peer_ captures `this` and runs answer(), which needs the handler, the
    // strings and the mutex. Members are built in the order they are declared, so those are ready
    // by the time peer_ is constructed.
    explicit FakeMediaServer(Handler handler, std::string address = kAddress, std::string udn = kUdn,
                             std::string name = kName)
        : handler_(std::move(handler)),
          udn_(std::move(udn)),
          name_(std::move(name)),
          peer_(ScriptedPeer::Answer([this](const std::string& request) { return answer(request); }),
                PeerOptions{.address = std::move(address)})
    {}
    // Stops the peer in the destructor body, while the members that answer() uses are all still
    // alive.
    ~FakeMediaServer() { peer_.stop(); }
    // Not copyable, since the callback inside peer_ points at this very object; a copied peer
    // would go on answering from the original.
    FakeMediaServer(const FakeMediaServer&) = delete;
    FakeMediaServer& operator=(const FakeMediaServer&) = delete;

    std::string location() const { return url("/desc.xml"); }

    // The SOAP requests received, whole, in order.
    std::vector<std::string> soapRequests() const
    {
        // The list is copied under the lock, so a test can walk the result while answer() may
        // still be appending to the original.
        std::lock_guard lock(lock_);
        return soap_;
    }

private:
    std::string url(const std::string& path) const { return peer_.url(path); }

    // The paths written here must agree with the routes in answer(): /cd.xml and /cm.xml for the
    // service descriptions, and /ctl/ followed by the short name for control.
    std::string description() const
    {
        std::string services;
        const std::pair<const char*, std::string> kinds[] = {{"ContentDirectory", "cd"}, {"ConnectionManager", "cm"}};
        // For the pair ContentDirectory and "cd" this gives SCPDURL /cd.xml, controlURL /ctl/cd
        // and eventSubURL /evt/cd. answer() has no route for /evt/, so a request there gets a 404.
        for (const auto& [service, path] : kinds) {
            services += std::string("<service><serviceType>urn:schemas-upnp-org:service:") + service +
                        ":1</serviceType><serviceId>urn:upnp-org:serviceId:" + service + "</serviceId><SCPDURL>/" +
                        path + ".xml</SCPDURL><controlURL>/ctl/" + path + "</controlURL><eventSubURL>/evt/" + path +
                        "</eventSubURL></service>";
        }
        // name_ and udn_ are inserted as they stand, without escaping, so a name passed to the
        // constructor must hold no markup characters.
        return std::string(
                   "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
                   "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>") +
               name_ + "</friendlyName><manufacturer>Test</manufacturer><modelName>Fake</modelName><UDN>uuid:" + udn_ +
               "</UDN><serviceList>" + services + "</serviceList></device></root>";
    }

    // Routes on the request line alone. Description fetches are answered but not recorded, so the
    // request counts in the tests cover SOAP calls and are not disturbed by how often discovery
    // reads the descriptions.
    std::string answer(const std::string& request)
    {
        // If the request has no line break, find() gives npos and the whole text is taken as the
        // request line.
        const std::string line = request.substr(0, request.find("\r\n"));
        // rfind with position 0 is a "starts with" test. The space at the end of the pattern makes
        // the path match whole, so "/desc.xml2" would not pass.
        if (line.rfind("GET /desc.xml ", 0) == 0) return ServerReply(200, "OK", description());
        // Both services get an empty service description that names no action or argument, so
        // nothing the tests expect of `call` can come from it.
        if (line.rfind("GET /cd.xml ", 0) == 0 || line.rfind("GET /cm.xml ", 0) == 0)
            return ServerReply(200, "OK", "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"/>");
        // Any path below /ctl/ is taken, and the service is not checked against the action: the
        // handler is given just the action name and the request.
        if (line.rfind("POST /ctl/", 0) != 0) return ServerReply(404, "Not Found", "");
        std::smatch action;
        // Header names have no fixed letter case in HTTP, hence icase. The captured action keeps
        // the case it was sent in, which matters because serverAnswer compares it exactly. Being
        // static, the expression is compiled once.
        static const std::regex soapAction("SOAPACTION: \"urn:schemas-upnp-org:service:[A-Za-z]+:1#([A-Za-z]+)\"",
                                           std::regex::icase);
        // A control request without a recognisable SOAPACTION header is refused before it is
        // recorded, so it would show up as a missing entry in soapRequests().
        if (!std::regex_search(request, action, soapAction)) return ServerReply(400, "Bad Request", "");
        {
            // The request is stored before the reply is made, so once the tool has its answer the
            // test can find the request. The lock ends with this block, so the handler runs
            // without holding it and a slow one cannot block soapRequests().
            std::lock_guard lock(lock_);
            soap_.push_back(request);
        }
        return handler_(action[1], request);
    }

    Handler handler_;
    std::string udn_, name_;
    // Guards soap_; mutable so that the const soapRequests() can take it.
    mutable std::mutex lock_;
    std::vector<std::string> soap_;
    // Must stay the last member: its callback uses the ones above, so it has to be built after
    // them and destroyed before them.
    ScriptedPeer peer_;
};

// The value of one argument element of a request.
std::string argument(const std::string& request, const std::string& name)
{
    // Looks for the bare tag, so an element with a prefix or attributes is not found. The text
    // comes back as it was sent, with entities still escaped, which the search test relies on to
    // see how often the criteria were escaped.
    const std::size_t open = request.find("<" + name + ">");
    // A marker instead of an empty string, so that a test can tell an argument that was left out
    // from one sent empty. pagedBrowse would throw from std::stoi on it.
    if (open == std::string::npos) return "(absent)";
    // The 2 stands for the angle brackets: for "ObjectID" the tag is 8 + 2 = 10 characters long.
    const std::size_t start = open + name.size() + 2;
    // The closing tag is searched from the start of the value. Without one, the count is so large
    // that substr simply takes the rest of the request.
    return request.substr(start, request.find("</" + name + ">", start) - start);
}

// A container of seven items that is handed out at most three at a time, as minidlna caps
// its replies: the client has to page until TotalMatches. Its replies say `claimedTotal`.
std::string pagedBrowse(const std::string& request, int claimedTotal)
{
    constexpr int kTotal = 7;
    constexpr int kCap = 3;
    // Both arguments have to be present and numeric, since std::stoi throws otherwise.
    const int start = std::stoi(argument(request, "StartingIndex"));
    const int requested = std::stoi(argument(request, "RequestedCount"));
    // The smallest of the cap, what is left and what was asked for, where a request for 0 means no
    // limit of the client's own. Start 0 with 0 requested gives min(3, 7, 3) = 3, start 6 gives
    // min(3, 1, 3) = 1. Limiting start to kTotal keeps the middle term from going negative, so
    // start 7 or beyond gives 0 and an empty page.
    const int count = std::min({kCap, kTotal - std::min(start, kTotal), requested == 0 ? kCap : requested});
    std::string entries;
    // IDs and titles carry the position in the whole container, not in the page, so a skipped or
    // repeated entry shows in the output.
    for (int i = start; i < start + count; ++i)
        entries += "<item id=\"big$" + std::to_string(i) + "\" parentID=\"big\"><dc:title>Track " + std::to_string(i) +
                   "</dc:title><upnp:class>object.item.audioItem</upnp:class></item>";
    // claimedTotal goes into the reply alone and has no influence on how many entries are handed
    // out. The update ID 12 differs from the root's 46, so the counts line shows which reply it
    // came from.
    return BrowseReply("Browse", Didl(entries), count, claimedTotal, 12);
}

// Keeps no state: the reply depends on the action and its arguments alone. Both servers of
// TwoServerLan use it and answer alike, so a test can tell them apart just by the requests each
// recorded.
std::string serverAnswer(const std::string& action, const std::string& request)
{
    if (action == "Browse") {
        const std::string object = argument(request, "ObjectID");
        // The special IDs are checked before BrowseFlag, so asking for the metadata of "big" would
        // get a page of its children as well.
        if (object == "big") return pagedBrowse(request, 7);
        if (object == "scanning") return pagedBrowse(request, 0);  // minidlna right after its start
        // The item is closed by a container tag, so the Result is not well-formed XML although the
        // counts around it look normal. This exercises the tool's own parsing of the DIDL rather
        // than a SOAP fault.
        if (object == "broken")
            return BrowseReply("Browse", "<DIDL-Lite><item id=\"1\"></container></DIDL-Lite>", 1, 1, 3);
        // Just the root can be browsed from here on. Even "64", which the root lists, gets the
        // fault, so a test that wants to descend needs a new case above.
        if (object != "0") return SoapFault(701, "No such object");
        if (argument(request, "BrowseFlag") == "BrowseMetadata")
            return BrowseReply("Browse",
                               Didl("<container id=\"0\" parentID=\"-1\" childCount=\"4\"><dc:title>root</dc:title>"
                                    "<upnp:class>object.container</upnp:class><upnp:searchClass includeDerived=\"1\">"
                                    "object.item.audioItem</upnp:searchClass></container>"),
                               1, 1, 46);
        // The counts must match the four entries in kRootEntries; an entry added there has to be
        // counted here and in the tests that list the root.
        return BrowseReply("Browse", Didl(kRootEntries), 4, 4, 46);
    }
    // The criteria are ignored; the test reads them from the recorded request. The title is
    // escaped once inside the DIDL and again with the whole Result, so "a&b" travels as
    // "a&amp;amp;b" and the client must undo both layers.
    if (action == "Search")
        return SoapReply("Search", "ContentDirectory",
                         "<Result>" +
                             EscapeMarkup(Didl("<item id=\"s1\" parentID=\"1$2\"><dc:title>a&amp;b</dc:title>"
                                               "<upnp:class>object.item.audioItem</upnp:class></item>")) +
                             "</Result><NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches>"
                             "<UpdateID>46</UpdateID>");
    if (action == "GetSystemUpdateID") return SoapReply(action, "ContentDirectory", "<Id>46</Id>");
    if (action == "GetSearchCapabilities")
        return SoapReply(action, "ContentDirectory", "<SearchCaps>dc:title,upnp:class</SearchCaps>");
    // The empty Sink checks that an output argument without a value is still printed, as an empty
    // string.
    if (action == "GetProtocolInfo")
        return SoapReply(action, "ConnectionManager",
                         "<Source>http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*</Source><Sink></Sink>");
    // The three values of -1 show whether the tool keeps the sign, and the two empty elements
    // whether it keeps arguments without text.
    if (action == "GetCurrentConnectionInfo")
        return SoapReply(action, "ConnectionManager",
                         "<RcsID>-1</RcsID><AVTransportID>-1</AVTransportID><ProtocolInfo></ProtocolInfo>"
                         "<PeerConnectionManager></PeerConnectionManager><PeerConnectionID>-1</PeerConnectionID>"
                         "<Direction>Output</Direction><Status>OK</Status>");
    // One ID succeeds with no output arguments at all, the case where `call` has nothing to print
    // but "OK"; any other ID is faulted.
    if (action == "DestroyObject") {
        if (argument(request, "ObjectID") == "64$3") return SoapReply(action, "ContentDirectory", "");
        return SoapFault(701, "No such object");
    }
    return SoapFault(401, "Invalid Action");
}

// What one run of the tool left behind. A status of -1 means that it could not be started or did
// not end by exiting, so it can never be mistaken for one of the tool's exit codes.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> lines() const
    {
        // The newline that ends the last line adds no empty entry. A line break printed raw inside
        // a title would add one, so the line counts in the tests also check that each entry stays
        // on one line.
        std::vector<std::string> all;
        std::istringstream stream(out);
        for (std::string line; std::getline(stream, line);) all.push_back(line);
        return all;
    }
};

// Gives each test a directory for the tool's registry and error output, and the suite one small
// network. The servers are not part of the fixture: a test creates a Lan itself, after checking
// that the network is there.
class ActionCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without an isolated network no interfaces are set up and no failure is reported here.
        // Tests that need servers begin with KVX_REQUIRE_ISOLATED_NETWORK for this reason.
        if (!kvx::test::EnterIsolatedNetwork()) return;
        kvx::test::AddVethPair("tac0", "tac1", "10.200.21.1/24", "10.200.21.2/24");
        // Needs the pair to exist already. The second server gets an address of its own on the
        // same interface, so both can be there at once.
        kvx::test::Run(std::string("ip addr add ") + kSecondAddress + "/24 dev tac1");
    }

    void SetUp() override
    {
        // The process ID keeps test processes that run side by side out of each other's directory.
        // Tests within one process share the path, and TearDown empties it between them.
        directory_ = std::filesystem::temp_directory_path() / ("kvxcps-actions-" + std::to_string(getpid()));
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // Runs the tool with an empty registry of its own (so it uses the module it was built
    // with), standard output and standard error apart; `redirect` may send standard output
    // elsewhere.
    ToolRun tool(const std::string& arguments, const std::string& redirect = "")
    {
        // popen() hands back just one stream, so standard error goes to a file and is read after
        // the run.
        const std::filesystem::path err = directory_ / "stderr";
        // The shell parses this line, so arguments with spaces or "$" need quotes of their own:
        // '64$3' unquoted would lose its "$3". The redirect comes last and overrides the pipe as
        // standard output, which leaves run.out empty.
        const std::string command = "KVXCPS_REGISTRY=" + (directory_ / "registry").string() + " " + KVX_TOOL_PATH +
                                    " " + arguments + " 2>" + err.string() + " " + redirect;
        ToolRun run;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return run;
        char buffer[4096];
        // Standard output is read to its end before pclose(). Waiting first could hang, with the
        // tool blocked on a full pipe that nobody empties.
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
        // pclose() waits for the command to end, so the error file is complete when it is read
        // below.
        const int status = pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // The shell truncates this file at the start of each run, so a test that runs the tool
        // several times sees the messages of the latest run alone.
        std::ifstream in(err);
        std::stringstream text;
        text << in.rdbuf();
        run.err = text.str();
        return run;
    }

    std::filesystem::path directory_;
};

// A fake server that discovery finds, for the length of one test.
struct Lan {
    // Declared before ssdp because the announcement needs location(). Destruction runs the other
    // way round, so the announcing device goes first and the server it points to after it.
    FakeMediaServer server{serverAnswer};
    kvx::test::FakeSsdpDevice ssdp{kAddress, kUdn, server.location()};
};

// Two of them, with names that share their start.
struct TwoServerLan : Lan {
    // The base is built first, so the first server is already there when this one starts. Each
    // records its own requests.
    FakeMediaServer spare{serverAnswer, kSecondAddress, kSecondUdn, kSecondName};
    kvx::test::FakeSsdpDevice spareSsdp{kSecondAddress, kSecondUdn, spare.location()};
};

TEST_F(ActionCommands, BrowsePrintsOneJsonObjectPerEntryAndTheCounts)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    Lan lan;
    const ToolRun run = tool(std::string("browse uuid:") + kUdn + " 0 --json");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = run.lines();
    // Four entries and the closing counts line. The third title holds a line break, which must be
    // escaped in the JSON for this number to come out.
    ASSERT_EQ(lines.size(), 5u) << run.out;
    std::vector<Json> entries;
    for (const std::string& line : lines) {
        entries.push_back(Json::parse(line, nullptr, false));
        ASSERT_FALSE(entries.back().is_discarded()) << line;
    }
    // The whole object is compared, so a missing, extra or renamed key fails. Fields the entry
    // lacks are null, resources are an empty list, and childCount is a number although it arrives
    // as text.
    EXPECT_EQ(entries[0], Json::parse(R"({"type":"container","id":"64","parentID":"0","title":"Browse Folders",
                          "class":"object.container.storageFolder","container":true,"childCount":4,
                          "creator":null,"artist":null,"album":null,"genre":null,"date":null,
                          "originalTrackNumber":null,"albumArtURI":null,"res":[]})"));
    EXPECT_EQ(entries[1]["title"], "Files & Folders");
    EXPECT_EQ(entries[1]["container"], true);
    EXPECT_EQ(entries[1]["res"][0]["uri"], "http://10.200.21.2/p.m3u");
    EXPECT_EQ(entries[2]["type"], "item");
    EXPECT_EQ(entries[2]["id"], "64$0$0");
    // JSON keeps the line break in the title, while the tab-separated output turns it into a
    // space.
    EXPECT_EQ(entries[2]["title"], "root\xE2\x80\x99s\nsong");
    EXPECT_EQ(entries[2]["artist"], "Root Artist");
    EXPECT_EQ(entries[2]["originalTrackNumber"], 3);
    EXPECT_EQ(entries[2]["childCount"], nullptr);
    ASSERT_EQ(entries[2]["res"].size(), 2u);
    // The spaces around the URI in the DIDL are gone, size and bitrate have become numbers, and
    // the duration stays text.
    EXPECT_EQ(entries[2]["res"][0], Json::parse(R"({"uri":"http://10.200.21.2/MediaItems/22.mp3",
        "protocolInfo":"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3","size":3558000,"duration":"0:03:42.000",
        "bitrate":16000,"resolution":null,"sampleFrequency":null,"nrAudioChannels":null,"bitsPerSample":null})"));
    EXPECT_EQ(entries[2]["res"][1]["size"], nullptr);
    // An escaped attribute and, in the next check, a CDATA title both come out as plain text.
    EXPECT_EQ(entries[3]["id"], "x<1>");
    EXPECT_EQ(entries[3]["title"], "a <b> & c");
    EXPECT_EQ(entries[4], Json::parse(R"({"type":"counts","numberReturned":4,"totalMatches":4,"updateID":46})"));
    ASSERT_EQ(lan.server.soapRequests().size(), 1u);
    EXPECT_EQ(argument(lan.server.soapRequests()[0], "BrowseFlag"), "BrowseDirectChildren");
}

TEST_F(ActionCommands, BrowsePrintsTabSeparatedLinesForTheServerFoundByName)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    Lan lan;
    // No object ID is given, and the output shows that the root is then listed.
    const ToolRun run = tool("browse \"action test server\"");  // a friendly name, in another case
    ASSERT_EQ(run.status, 0) << run.err;
    // An absent field is printed as "-". The third entry has two resources but just the first is
    // shown, so each line keeps its six columns.
    EXPECT_THAT(run.lines(),
                ElementsAre("64\tBrowse Folders\tobject.container.storageFolder\t4\t-\t-",
                            "Filesystem\tFiles & Folders\tobject.container\t1\thttp://10.200.21.2/p.m3u\t"
                            "http-get:*:audio/x-mpegurl:*",
                            "64$0$0\troot\xE2\x80\x99s song\tobject.item.audioItem.musicTrack\t-\t"
                            "http://10.200.21.2/MediaItems/22.mp3\thttp-get:*:audio/mpeg:DLNA.ORG_PN=MP3",
                            "x<1>\ta <b> & c\tobject.item\t-\t-\t-", "numberReturned=4 totalMatches=4 updateID=46"));
}

TEST_F(ActionCommands, BrowseSendsTheOptionsItIsGivenAndPrintsRawResults)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    Lan lan;
    // The fake server ignores start, count, filter and sort order for the root's metadata, so
    // whether they were sent can be seen in the recorded request alone.
    const ToolRun raw = tool(std::string("browse ") + kUdn +
                             " 0 --metadata --start 2 --count 9 --filter "
                             "'dc:title,res' --sort +dc:title --raw");
    ASSERT_EQ(raw.status, 0) << raw.err;
    // Raw output is the DIDL document itself, with the escaping it had inside the SOAP reply
    // already removed.
    EXPECT_THAT(raw.out, ::testing::StartsWith("<DIDL-Lite "));
    EXPECT_THAT(raw.out, HasSubstr("<container id=\"0\" parentID=\"-1\" childCount=\"4\">"));
    const auto requests = lan.server.soapRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(argument(requests[0], "BrowseFlag"), "BrowseMetadata");
    EXPECT_EQ(argument(requests[0], "StartingIndex"), "2");
    EXPECT_EQ(argument(requests[0], "RequestedCount"), "9");
    EXPECT_EQ(argument(requests[0], "Filter"), "dc:title,res");
    EXPECT_EQ(argument(requests[0], "SortCriteria"), "+dc:title");
}

TEST_F(ActionCommands, BrowseAllPagesUntilTotalMatches)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    Lan lan;
    // The fake server gives at most three of the seven items at a time, so the listing needs pages
    // of 3, 3 and 1.
    const ToolRun run = tool(std::string("browse ") + kUdn + " big --all --json");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 8u) << run.out;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(Json::parse(lines[i])["id"], "big$" + std::to_string(i));
    // numberReturned is the sum over the pages, 3 + 3 + 1, not the number from the last reply.
    EXPECT_EQ(Json::parse(lines[7]),
              Json::parse(R"({"type":"counts","numberReturned":7,"totalMatches":7,"updateID":12})"));
    std::vector<std::string> starts;
    for (const std::string& request : lan.server.soapRequests()) starts.push_back(argument(request, "StartingIndex"));
    // Each start is the previous one plus what was returned. After start 6 the sum is 7, the
    // claimed total, so there is no fourth request.
    EXPECT_THAT(starts, ElementsAre("0", "3", "6"));

    // From index 5 the container has two items left, fewer than the cap of three.
    const ToolRun one = tool(std::string("browse ") + kUdn + " big --json --start 5");
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.lines().size(), 3u) << "without --all, one page: two entries and the counts";
}

// A server that claims fewer matches than it hands out (minidlna says 0 while it still scans)
// is asked on until it gives nothing: every entry is listed, with the total it claimed.
TEST_F(ActionCommands, BrowseAllListsEveryEntryWhenTheServerUnderClaimsItsTotal)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    Lan lan;
    const ToolRun run = tool(std::string("browse ") + kUdn + " scanning --all --json");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 8u) << run.out;
    // The entries are counted as received, while the total is passed on as the server claimed it,
    // even though the two disagree.
    EXPECT_EQ(Json::parse(lines[7]),
              Json::parse(R"({"type":"counts","numberReturned":7,"totalMatches":0,"updateID":12})"));
    std::vector<std::string> starts;
    for (const std::string& request : lan.server.soapRequests()) starts.push_back(argument(request, "StartingIndex"));
    // With a claimed total of 0 the count cannot tell the client when to stop. The request at 7
    // gets an empty page, and that ends the listing.
    EXPECT_THAT(starts, ElementsAre("0", "3", "6", "7"));
}

TEST_F(ActionCommands, SearchSendsTheCriteriaEscapedOnceInTheContainer)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    Lan lan;
    // The single quotes keep the shell from treating the double quotes, the "&" and the "$2" as
    // its own.
    const ToolRun run = tool(std::string("search ") + kUdn + " 'dc:title contains \"a&b\"' --container '1$2' --json");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(Json::parse(lines[0])["title"], "a&b");
    EXPECT_EQ(Json::parse(lines[1]),
              Json::parse(R"({"type":"counts","numberReturned":1,"totalMatches":1,"updateID":46})"));
    ASSERT_EQ(lan.server.soapRequests().size(), 1u);
    const std::string request = lan.server.soapRequests()[0];
    // argument() does not unescape, so this is the text on the wire. Escaping twice would show as
    // "&amp;quot;", not escaping at all as a bare quote.
    EXPECT_EQ(argument(request, "SearchCriteria"), "dc:title contains &quot;a&amp;b&quot;");
    EXPECT_EQ(argument(request, "ContainerID"), "1$2");
}

TEST_F(ActionCommands, CallPrintsTheOutputArgumentsByName)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    Lan lan;
    const ToolRun updateId = tool(std::string("call ") + kUdn + " GetSystemUpdateID");
    EXPECT_EQ(updateId.status, 0) << updateId.err;
    EXPECT_EQ(updateId.out, "Id: 46\n");

    const ToolRun json = tool(std::string("call ") + kUdn + " GetProtocolInfo --json");
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(Json::parse(json.out),
              Json::parse(R"({"Source":"http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*","Sink":""})"));

    // serverAnswer compares action names exactly and faults unknown ones with 401, so success here
    // means that the tool sent the name in its proper case.
    const ToolRun caps = tool(std::string("call ") + kUdn + " getsearchcapabilities");
    EXPECT_EQ(caps.status, 0) << caps.err;
    EXPECT_EQ(caps.out, "SearchCaps: dc:title,upnp:class\n");

    // Output arguments are printed in the order of the reply, and an empty one keeps its line with
    // nothing after the colon.
    const ToolRun info = tool(std::string("call ") + kUdn + " GetCurrentConnectionInfo ConnectionID=0");
    EXPECT_EQ(info.status, 0) << info.err;
    // i4 values print signed; ConnectionID takes one.
    EXPECT_EQ(info.out,
              "RcsID: -1\nAVTransportID: -1\nProtocolInfo: \nPeerConnectionManager: \n"
              "PeerConnectionID: -1\nDirection: Output\nStatus: OK\n");
    const ToolRun signedJson = tool(std::string("call ") + kUdn + " GetCurrentConnectionInfo ConnectionID=-1 --json");
    EXPECT_EQ(signedJson.status, 0) << signedJson.err;
    // The default of 0 makes a missing RcsID fail the comparison. The value must be a JSON number,
    // since reading a string as an int here would throw.
    EXPECT_EQ(Json::parse(signedJson.out, nullptr, false).value("RcsID", 0), -1) << signedJson.out;

    // The reply has no output arguments, so "OK" is printed to show success.
    const ToolRun destroyed = tool(std::string("call ") + kUdn + " DestroyObject 'ObjectID=64$3'");
    EXPECT_EQ(destroyed.status, 0) << destroyed.err;
    EXPECT_EQ(destroyed.out, "OK\n");
    // The tool has run five times before this one on the same server, so the last recorded request
    // is the one to look at.
    const auto requests = lan.server.soapRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(argument(requests.back(), "ObjectID"), "64$3");
}

TEST_F(ActionCommands, ExitCodesTellFailuresApart)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    Lan lan;
    // Status 1 covers a server that was found but gave a fault or an unusable reply; 3 means that
    // no server was found.
    const ToolRun faulted = tool(std::string("browse ") + kUdn + " no-such-object");
    EXPECT_EQ(faulted.status, 1);
    // The server was addressed by its UDN, yet the message gives its friendly name, which the tool
    // can know from the device description.
    EXPECT_THAT(
        faulted.err,
        HasSubstr("kvxcps: Browse of \"no-such-object\" on \"Action Test Server\" failed: 701 No such object\n"));
    EXPECT_EQ(faulted.out, "");

    const ToolRun refused = tool(std::string("call ") + kUdn + " DestroyObject ObjectID=7");
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("kvxcps: DestroyObject on \"Action Test Server\" failed: 701 No such object\n"));

    // The SOAP exchange succeeds here, and the failure comes from the Result that cannot be
    // parsed.
    const ToolRun broken = tool(std::string("browse ") + kUdn + " broken");
    EXPECT_EQ(broken.status, 1);
    EXPECT_THAT(broken.err, HasSubstr("not DIDL-Lite"));

    // Nobody answers to this UDN, so the run lasts as long as the wait; one second keeps the test
    // short.
    const ToolRun missing = tool("browse uuid:00000000-0000-0000-0000-000000000000 --wait 1");
    EXPECT_EQ(missing.status, 3);
    EXPECT_THAT(missing.err, HasSubstr("no media server"));
}

TEST_F(ActionCommands, ServersAreFoundByAPartOfTheirNameThatFitsOne)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    TwoServerLan lan;
    // Exact names, a start and a part in other letter cases, and the start of a UDN.
    const std::string servers[] = {"'Action Test Server'", "'action test se'", "SPARE",
                                   "uuid:5E7A11CE-0000-4000-8000-00000000AC01",
                                   "uuid:5e7a11ce-0000-4000-8000-00000000ac02"};
    for (const std::string& server : servers) {
        SCOPED_TRACE(server);
        const ToolRun run = tool("call " + server + " GetSystemUpdateID --wait 10");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "Id: 46\n");
    }
    // The first, second and fourth names reach the first server, the third and fifth the spare.
    // The replies are identical, so these counts are what proves the right one was asked.
    EXPECT_EQ(lan.server.soapRequests().size(), 3u);
    EXPECT_EQ(lan.spare.soapRequests().size(), 2u);

    // A part that fits both fails as soon as both are seen, long before the wait is over, and
    // lists them.
    const auto start = std::chrono::steady_clock::now();
    const ToolRun ambiguous = tool("call 'action test' GetSystemUpdateID --wait 60");
    // Half of the 60 seconds leaves plenty of room for a slow machine and still proves that the
    // wait was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // An ambiguous name counts as a usage error, 2, and not as a server that was not found, 3.
    EXPECT_EQ(ambiguous.status, 2);
    EXPECT_THAT(ambiguous.err, HasSubstr("\"action test\" matches 2 media servers"));
    EXPECT_THAT(ambiguous.err, HasSubstr(std::string("uuid:") + kUdn + " \"" + kName + "\""));
    EXPECT_THAT(ambiguous.err, HasSubstr(std::string("uuid:") + kSecondUdn + " \"" + kSecondName + "\""));

    // A name that fits none lists the servers that were there.
    const ToolRun missing = tool("call Kitchen GetSystemUpdateID --wait 2");
    EXPECT_EQ(missing.status, 3);
    EXPECT_THAT(missing.err, HasSubstr("no media server \"Kitchen\" found within 2 s; the servers seen:"));
    EXPECT_THAT(missing.err, HasSubstr(kSecondName));
    EXPECT_EQ(missing.out, "");
}

TEST_F(ActionCommands, GlobalOptionsStandAnywhereAndTwoDashesEndTheOptions)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    Lan lan;
    // The options stand before the command itself; JSON on the last line shows that --json took
    // effect.
    const ToolRun before = tool(std::string("--json --wait 9 browse ") + kUdn);
    EXPECT_EQ(before.status, 0) << before.err;
    ASSERT_FALSE(before.lines().empty());
    EXPECT_EQ(Json::parse(before.lines().back())["type"], "counts");

    // An object ID that starts with "-" after "--": sent as it is (the server knows none such).
    const ToolRun dashed = tool(std::string("browse --json ") + kUdn + " -- -1");
    // The fault for the unknown ID makes the status 1. A rejected command line would give 2, so
    // this already shows that "-1" was accepted as an object ID.
    EXPECT_EQ(dashed.status, 1) << dashed.err;
    ASSERT_FALSE(lan.server.soapRequests().empty());
    EXPECT_EQ(argument(lan.server.soapRequests().back(), "ObjectID"), "-1");
    // Without "--" the same kind of argument is read as an option, and the message tells the user
    // how to avoid that.
    const ToolRun undashed = tool(std::string("browse ") + kUdn + " -x");
    EXPECT_EQ(undashed.status, 2);
    EXPECT_THAT(undashed.err, HasSubstr("put -- before an argument that starts with -"));
}

TEST_F(ActionCommands, MetadataShowsTheWholeObject)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    Lan lan;
    const ToolRun plain = tool(std::string("browse ") + kUdn + " 0 --metadata");
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Attributes come before properties, the properties keep the order of the DIDL, and an
    // attribute of a property is indented one step deeper below it.
    EXPECT_THAT(plain.lines(),
                ElementsAre("container", "  id: 0", "  parentID: -1", "  childCount: 4", "  dc:title: root",
                            "  upnp:class: object.container", "  upnp:searchClass: object.item.audioItem",
                            "    includeDerived: 1", "numberReturned=1 totalMatches=1 updateID=46"));
    const ToolRun json = tool(std::string("browse ") + kUdn + " 0 --metadata --json");
    ASSERT_EQ(json.status, 0) << json.err;
    ASSERT_EQ(json.lines().size(), 2u);
    const Json object = Json::parse(json.lines()[0]);
    // Attribute values stay strings, so childCount is "4" here although the plain listing prints
    // the number 4.
    EXPECT_EQ(object["attributes"], Json::parse(R"({"id":"0","parentID":"-1","childCount":"4"})"));
    ASSERT_EQ(object["properties"].size(), 3u);
    EXPECT_EQ(object["properties"][2], Json::parse(R"({"name":"upnp:searchClass","text":"object.item.audioItem",
                              "attributes":{"includeDerived":"1"}})"));
}

TEST_F(ActionCommands, RawAllPrintsOneWellFormedDocument)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    Lan lan;
    const ToolRun run = tool(std::string("browse ") + kUdn + " big --all --raw");
    ASSERT_EQ(run.status, 0) << run.err;
    // Pages of 3, 3 and 1 make three replies, each a DIDL-Lite document with a root of its own,
    // which the tool has to merge.
    EXPECT_EQ(lan.server.soapRequests().size(), 3u);
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(run.out.c_str())) << run.out;
    EXPECT_EQ(std::string(document.document_element().name()), "DIDL-Lite");
    std::vector<std::string> ids;
    // Just the children of the first root element are read, so pages printed one after the other
    // would yield three IDs instead of seven.
    for (const pugi::xml_node item : document.document_element().children("item"))
        ids.push_back(item.attribute("id").value());
    EXPECT_THAT(ids, ElementsAre("big$0", "big$1", "big$2", "big$3", "big$4", "big$5", "big$6"));
}

TEST_F(ActionCommands, OutputThatCannotBeWrittenIsAFailure)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    Lan lan;
    // /dev/full accepts the open but fails each write for lack of space; ">&-" starts the tool
    // with standard output closed. The listing itself succeeds in both cases, so the status of 1
    // comes from the output alone.
    for (const char* redirect : {">/dev/full", ">&-"}) {
        SCOPED_TRACE(redirect);
        const ToolRun run = tool(std::string("browse ") + kUdn + " big --all", redirect);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr("cannot write to standard output"));
    }
}

// Needs neither the isolated network nor a Lan, because the tool must reject these command lines
// before it looks for a server.
TEST_F(ActionCommands, UsageErrorsExitWith2WithoutLookingForAServer)
{
    // The numbers cover text, a negative value and 4294967296, which is 2^32 and so one more than
    // 32 unsigned bits can hold. The DestroyObject lines cover a missing argument, an unknown one
    // and a repeated one.
    const char* invocations[] = {
        "browse",
        "browse S 0 extra",
        "browse S --bogus",
        "browse S --count many",
        "browse S --start -1",
        "browse S --count 4294967296",
        "browse S --raw --json",
        "browse S --wait soon",
        "search S",
        "call S",
        "call S Frobnicate",
        "call S DestroyObject",
        "call S DestroyObject Object=1",
        "call S DestroyObject ObjectID=1 ObjectID=2",
        "call S StopTransferResource TransferID=x",
        "call S GetSystemUpdateID --wait -1",
    };
    // No server S exists: had any of these looked for one, it would have ended with 3.
    for (const char* invocation : invocations) {
        const ToolRun run = tool(invocation);
        EXPECT_EQ(run.status, 2) << invocation << ": " << run.err;
        EXPECT_FALSE(run.err.empty()) << invocation;
        // The message belongs on standard error alone, so that a script reading the output never
        // takes it for a result.
        EXPECT_EQ(run.out, "") << invocation;
    }
}

}  // namespace
