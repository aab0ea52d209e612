// kvxcps::Controller against fake media servers in the test's own network namespace: found by
// discovery, browsed and searched with the Results the real servers send, paged, failing in the
// ways servers fail, and transferring files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kvxcps/controller.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/support/media_server.h"
#include "common/isolated_network.h"

namespace {

using kvx::test::Argument;
using kvx::test::BrowseReply;
using kvx::test::Didl;
using kvx::test::HttpRequest;
using kvx::test::MediaServer;
using kvx::test::ServerReply;
using kvx::test::SoapFault;
using kvx::test::SoapReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kAddress[] = "10.200.31.2";
constexpr char kSecondAddress[] = "10.200.31.3";
constexpr char kUdn[] = "5e7a11ce-0000-4000-8000-0000000a0001";
constexpr char kName[] = "API Test Server";
// Bounds each wait that depends on discovery: the first server in SetUp, and the second one's
// coming and going.
constexpr auto kFindTimeout = 10s;

kvxcps::ControllerOptions fromModule(const std::string& path)
{
    kvxcps::ControllerOptions options;
    options.modulePath = path;
    return options;
}

// Reads in binary, so the bytes compare exactly. A file that cannot be opened gives an empty
// string and no error, which shows up later as a failed comparison or an empty reply.
std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A captured reply of a real server, whole, as it came off the wire.
std::string captured(const std::string& file)
{
    return fileText(std::string(KVX_TEST_DATA) + "/" + file);
}

// A container "big" of seven items handed out at most three at a time, as minidlna caps its
// replies; "liar" claims ten children but has four; "uncounted" has two and claims none, as
// minidlna answers for a root it has not counted yet.
std::string pagedBrowse(const std::string& object, const std::string& request)
{
    // `total` is what the reply claims and `present` what there is to hand out. Any name but "big"
    // and "liar" gets the values of "uncounted", 0 and 2.
    const int total = object == "big" ? 7 : object == "liar" ? 10 : 0;
    const int present = object == "big" ? 7 : object == "liar" ? 4 : 2;
    constexpr int kCap = 3;
    const int start = std::stoi(Argument(request, "StartingIndex"));
    const int requested = std::stoi(Argument(request, "RequestedCount"));
    // The smallest of the cap, what is left and what was asked, where a RequestedCount of 0 sets
    // no limit of its own. For "big" from 6 that is min(3, 1) = 1. A start past the end makes the
    // remainder negative, which is raised to 0 and gives an empty page.
    const int count = std::max(0, std::min({kCap, present - start, requested == 0 ? kCap : requested}));
    std::string entries;
    for (int i = start; i < start + count; ++i)
        entries += "<item id=\"" + object + "$" + std::to_string(i) + "\" parentID=\"" + object +
                   "\"><dc:title>Track " + std::to_string(i) +
                   "</dc:title><upnp:class>object.item.audioItem</upnp:class></item>";
    // The 12 is the update ID that the paging test expects to find in the joined page.
    return BrowseReply("Browse", Didl(entries), count, total, 12);
}

// Gives each test a fresh fake server, a controller that has already found it and a scratch
// directory, inside a network set up once for the suite. A test picks the server's behaviour by
// the object or container ID it asks for, since answer chooses the reply by that ID.
class Fixture : public ::testing::Test {
protected:
    // Leaves the network unmade when the namespace cannot be entered; SetUp checks for that before
    // it starts a server.
    static void SetUpTestSuite()
    {
        if (!kvx::test::EnterIsolatedNetwork()) return;
        kvx::test::AddVethPair("tapi0", "tapi1", "10.200.31.1/24", std::string(kAddress) + "/24");
        // A second address on the server's end of the pair lets another fake server run beside the
        // first.
        kvx::test::Run(std::string("ip addr add ") + kSecondAddress + "/24 dev tapi1");
    }

    void SetUp() override
    {
        KVX_REQUIRE_ISOLATED_NETWORK();
        // The process ID keeps test processes that run at the same time apart. Tests of one
        // process reuse the path in turn, as TearDown removes it.
        directory_ = std::filesystem::temp_directory_path() / ("kvxcps-api-" + std::to_string(getpid()));
        std::filesystem::create_directories(directory_);
        server_ =
            std::make_unique<MediaServer>(kAddress, kUdn, kName, [this](const HttpRequest& r) { return answer(r); });
        controller_ = std::make_unique<kvxcps::Controller>(fromModule(KVX_MODULE_PATH));
        // A fatal failure here keeps the test body from running, so the tests can take the server
        // as known. TearDown still runs.
        ASSERT_TRUE(controller_->wait_for_server(kName, kFindTimeout)) << "the fake server was not found";
    }
    void TearDown() override
    {
        // The controller goes while its server is still up, so the server's leaving is no event
        // for it.
        controller_.reset();
        server_.reset();
        std::filesystem::remove_all(directory_);
    }

    // Serves plain HTTP by method and target first, then SOAP by action. The order matters: a
    // download or an upload carries no SOAP action and would otherwise end at the 404. An action
    // not handled here gets fault 401.
    std::string answer(const HttpRequest& request)
    {
        if (request.method == "GET" && request.target == "/media/tone.mp3")
            return ServerReply(200, "OK", kMedia, "audio/mpeg");
        // Where the importUri of the CreateObject reply below leads. The body is kept under the
        // lock for uploaded() to compare with the file.
        if (request.method == "POST" && request.target == "/upload") {
            std::lock_guard lock(lock_);
            uploaded_ = request.body;
            return ServerReply(200, "OK", "");
        }
        // Also the answer to a GET of a media file that does not exist, which the failed download
        // relies on.
        if (request.action.empty()) return ServerReply(404, "Not Found", "");
        const std::string& a = request.action;
        const std::string& w = request.whole;
        if (a == "Browse") {
            // The ID selects a paged container, a captured reply or a malformed one. Any other ID,
            // such as "missing", falls through to fault 701.
            const std::string object = Argument(w, "ObjectID");
            if (object == "big" || object == "liar" || object == "uncounted") return pagedBrowse(object, w);
            if (object == "minidlna") return captured("post/minidlna-Browse-root-children.resp");
            if (object == "gerbera") return captured("post/gerbera-Browse-root-children.resp");
            if (object == "rygel") return captured("post/rygel-Browse-root-children.resp");
            if (object == "photo") return captured("didl/rygel-Browse-photo-meta.resp");
            // The item is closed by a container's end tag, so the Result is not well-formed
            // although the SOAP reply around it is.
            if (object == "broken")
                return BrowseReply("Browse", "<DIDL-Lite><item id=\"1\"></container></DIDL-Lite>", 1, 1, 3);
            return SoapFault(701, "No such object");
        }
        if (a == "Search") {
            // Containers other than these two get minidlna's reply, so a search of "0" reads that
            // one.
            if (Argument(w, "ContainerID") == "gerbera") return captured("post/gerbera-Search-audio.resp");
            if (Argument(w, "ContainerID") == "rygel") return captured("didl/rygel-Search-audio.resp");
            return captured("post/minidlna-Search-audio.resp");
        }
        if (a == "GetSystemUpdateID") return SoapReply(a, "ContentDirectory", "<Id>46</Id>");
        if (a == "GetSearchCapabilities")
            return SoapReply(a, "ContentDirectory", "<SearchCaps>dc:title,upnp:class</SearchCaps>");
        if (a == "GetProtocolInfo")
            return SoapReply(a, "ConnectionManager", "<Source>http-get:*:audio/mpeg:*</Source><Sink></Sink>");
        if (a == "GetCurrentConnectionInfo")
            return SoapReply(a, "ConnectionManager",
                             "<RcsID>-1</RcsID><AVTransportID>-1</AVTransportID><ProtocolInfo></ProtocolInfo>"
                             "<PeerConnectionManager></PeerConnectionManager><PeerConnectionID>-1</PeerConnectionID>"
                             "<Direction>Output</Direction><Status>OK</Status>");
        // Ties the two halves of an upload together: the importUri points back at this server's
        // own upload target. The DIDL-Lite is escaped because it travels as text inside Result.
        // The reply is the same whatever item was sent.
        if (a == "CreateObject")
            return SoapReply(a, "ContentDirectory",
                             "<ObjectID>up1</ObjectID><Result>" +
                                 kvx::test::EscapeMarkup(Didl("<item id=\"up1\" parentID=\"DLNA.ORG_AnyContainer\">"
                                                              "<res importUri=\"" +
                                                              server_->url("/upload") + "\"/></item>")) +
                                 "</Result>");
        if (a == "DestroyObject") {
            // The one object that can be destroyed; another ID, such as "64$9", gives the fault
            // that the failure test expects.
            if (Argument(w, "ObjectID") == "64$3") return SoapReply(a, "ContentDirectory", "");
            return SoapFault(701, "No such object");
        }
        return SoapFault(401, "Invalid Action");
    }

    // Returns a copy made under the lock, so the caller compares a value that a later request
    // cannot change.
    std::string uploaded()
    {
        std::lock_guard lock(lock_);
        return uploaded_;
    }

    // 200,010 bytes, with an end unlike the filling, so that a file cut short or joined wrongly
    // does not compare equal.
    const std::string kMedia = std::string(200000, 'a') + "tone bytes";
    std::filesystem::path directory_;
    std::unique_ptr<MediaServer> server_;
    std::unique_ptr<kvxcps::Controller> controller_;
    std::mutex lock_;
    std::string uploaded_;
};

using Controller = Fixture;

// Apart from the UDN, the name and the URLs built from the server's address, the expected values
// are those of the description the fake server hands out.
TEST_F(Controller, ReportsTheServerWithItsDescriptionFieldsAndIcons)
{
    const std::vector<kvxcps::Server> servers = controller_->servers();
    ASSERT_EQ(servers.size(), 1u);
    const kvxcps::Server& s = servers[0];
    EXPECT_EQ(s.udn, kUdn);
    EXPECT_EQ(s.deviceType, "urn:schemas-upnp-org:device:MediaServer:1");
    EXPECT_EQ(s.locationURL, server_->url("/desc.xml"));
    EXPECT_EQ(s.friendlyName, kName);
    // XML cannot hold a bare ampersand in text, so this value shows that the field's escaping was
    // undone.
    EXPECT_EQ(s.manufacturer, "Test & Co");
    EXPECT_EQ(s.manufacturerURL, "http://example.org/");
    EXPECT_EQ(s.modelName, "Fake");
    EXPECT_EQ(s.modelDescription, "A fake server");
    EXPECT_EQ(s.modelNumber, "7");
    EXPECT_EQ(s.modelURL, "http://example.org/fake");
    EXPECT_EQ(s.presentationURL, "");
    EXPECT_FALSE(s.local);
    ASSERT_EQ(s.icons.size(), 1u);
    EXPECT_EQ(s.icons[0].mimetype, "image/png");
    EXPECT_EQ(s.icons[0].width, 48u);
    EXPECT_EQ(s.icons[0].height, 32u);
    EXPECT_EQ(s.icons[0].depth, 24u);
    EXPECT_EQ(s.icons[0].url, server_->url("/icon.png"));
}

TEST_F(Controller, TakesTheUdnWithOrWithoutItsPrefix)
{
    // SetUp has already found the server, so a wait of 1 ms is enough and what is tested is the
    // matching of the name. The same three spellings must also work as the argument of an action.
    for (const std::string& name : {std::string(kUdn), "uuid:" + std::string(kUdn), "UUID:" + std::string(kUdn)}) {
        EXPECT_TRUE(controller_->wait_for_server(name, 1ms)) << name;
        EXPECT_EQ(controller_->system_update_id(name), 46u) << name;
    }
    // A server that does not turn up in time makes the wait return false; it does not throw.
    EXPECT_FALSE(controller_->wait_for_server("uuid:someone-else", 1ms));
}

TEST_F(Controller, ReportsServersAddedAndRemovedThroughTheCallback)
{
    std::mutex lock;
    std::vector<std::string> seen;
    // The callback and the test body share `seen`, hence the lock on both sides.
    controller_->on_server([&](kvxcps::ServerChange change, const kvxcps::Server& s) {
        if (s.friendlyName != "Second Server") return;  // the first may be reported again meanwhile
        std::lock_guard guard(lock);
        seen.push_back((change == kvxcps::ServerChange::Added ? "added " : "removed ") + s.friendlyName);
    });
    const char kOtherUdn[] = "5e7a11ce-0000-4000-8000-0000000a0002";
    {
        // Answers each request it is handed with a fault. The controller must find it all the
        // same, since being found takes no successful action.
        MediaServer other(kSecondAddress, kOtherUdn, "Second Server",
                          [](const HttpRequest&) { return SoapFault(401, "x"); });
        ASSERT_TRUE(controller_->wait_for_server(kOtherUdn, kFindTimeout));
        EXPECT_EQ(controller_->servers().size(), 2u);
    }  // its FakeSsdpDevice says byebye as it goes
    // Polls until the count falls from 2 back to 1. Running out of time is not reported here; it
    // shows in the next check, where "removed" is then missing from the list.
    const auto deadline = std::chrono::steady_clock::now() + kFindTimeout;
    while (controller_->servers().size() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::lock_guard guard(lock);
    EXPECT_THAT(seen, ElementsAre("added Second Server", "removed Second Server"));
}

// The captured reply is the same whatever the options say, so they are checked in the request the
// server received, and the objects and counts in the page.
TEST_F(Controller, BrowseGivesObjectsWithTheirResourcesAndTheReplyCounts)
{
    kvxcps::BrowseOptions options;
    options.filter = "dc:title,res";
    options.start = 0;
    options.count = 10;
    options.sort = "+dc:title";
    const kvxcps::Page page = controller_->browse(kUdn, "rygel", options);
    // Kept in a variable because `request` below refers into it.
    const std::vector<HttpRequest> soap = server_->soapRequests();
    ASSERT_FALSE(soap.empty());
    const std::string& request = soap.back().whole;
    EXPECT_EQ(Argument(request, "ObjectID"), "rygel");
    EXPECT_EQ(Argument(request, "BrowseFlag"), "BrowseDirectChildren");
    EXPECT_EQ(Argument(request, "Filter"), "dc:title,res");
    EXPECT_EQ(Argument(request, "RequestedCount"), "10");
    EXPECT_EQ(Argument(request, "SortCriteria"), "+dc:title");

    // `returned` is the count the server states, so it must agree with the number of objects read
    // from the Result.
    EXPECT_EQ(page.returned, page.items.size());
    EXPECT_GT(page.total, 0u);
    ASSERT_FALSE(page.items.empty());
    const kvxcps::Object& first = page.items[0];
    EXPECT_TRUE(first.container);
    ASSERT_FALSE(first.resources.empty());
    const kvxcps::Resource& res = first.resources[0];
    // A protocolInfo has four fields parted by colons. Here "http-get:*:text/xml:DLNA.ORG_PN=..."
    // must come apart into these four members, the last one whole with its semicolons.
    EXPECT_EQ(res.protocol, "http-get");
    EXPECT_EQ(res.network, "*");
    EXPECT_EQ(res.contentFormat, "text/xml");
    EXPECT_EQ(res.additionalInfo, "DLNA.ORG_PN=DIDL_S;DLNA.ORG_FLAGS=00f00000000000000000000000000000");
    EXPECT_THAT(page.didl, HasSubstr("<DIDL-Lite"));
    EXPECT_THAT(page.didl, HasSubstr(*first.id));
}

// The Results of the three real servers read into the same objects.
TEST_F(Controller, ReadsTheThreeServersResults)
{
    struct Case {
        const char* container;
        std::size_t count;
        const char* firstTitle;
        uint32_t firstChildren;
    };
    // The two servers whose root listings are checked in the same way. The third, rygel, is
    // covered by the search and the photo further down.
    const Case cases[] = {{"minidlna", 4, "Browse Folders", 4}, {"gerbera", 4, "Audio", 6}};
    for (const Case& c : cases) {
        const kvxcps::Page page = controller_->browse(kUdn, c.container);
        ASSERT_EQ(page.items.size(), c.count) << c.container;
        EXPECT_EQ(page.returned, c.count) << c.container;
        EXPECT_EQ(page.total, c.count) << c.container;
        EXPECT_EQ(page.items[0].title, c.firstTitle) << c.container;
        EXPECT_EQ(page.items[0].childCount, c.firstChildren) << c.container;
        EXPECT_EQ(page.items[0].parentID, "0") << c.container;
        EXPECT_TRUE(page.items[0].container) << c.container;
    }

    // The quotes in the criteria matter to the check of the sent request below. Container "0"
    // brings minidlna's captured reply.
    const kvxcps::Page minidlna = controller_->search(kUdn, "0", "upnp:class derivedfrom \"object.item.audioItem\"");
    ASSERT_EQ(minidlna.items.size(), 2u);
    const kvxcps::Object& track = minidlna.items[0];
    // Markup characters in a title must come out as plain characters, with no entity left over.
    EXPECT_EQ(track.title, "Lab Tone & <A>");
    EXPECT_EQ(track.artist, "Lab Artist");
    EXPECT_EQ(track.album, "Lab Album");
    EXPECT_EQ(track.upnpClass, "object.item.audioItem.musicTrack");
    // Makes the index 0 in the following lines valid.
    ASSERT_EQ(track.resources.size(), 1u);
    EXPECT_EQ(track.resources[0].uri, "http://10.77.0.11:8200/MediaItems/29.mp3");
    EXPECT_EQ(track.resources[0].size, 49027u);
    EXPECT_EQ(track.resources[0].duration, "0:00:03.056");
    EXPECT_EQ(track.resources[0].bitrate, 128000u);
    EXPECT_EQ(track.resources[0].contentFormat, "audio/mpeg");
    EXPECT_EQ(track.resources[0].additionalInfo,
              "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    // Taken from the request as it was sent, so the quotes stand as entities: the criteria were
    // escaped once on their way into the envelope, not twice.
    const std::string criteria = Argument(server_->soapRequests().back().whole, "SearchCriteria");
    EXPECT_EQ(criteria, "upnp:class derivedfrom &quot;object.item.audioItem&quot;");

    const kvxcps::Page rygel = controller_->search(kUdn, "rygel", "*");
    ASSERT_EQ(rygel.items.size(), 2u);
    EXPECT_EQ(rygel.total, 2u);
    EXPECT_EQ(rygel.update_id, 46u);
    EXPECT_EQ(rygel.items[0].date, "2026-12-22T17:05:12Z");
    EXPECT_EQ(rygel.items[0].originalTrackNumber, 1u);

    // A metadata call gives the one object itself instead of a page. The flag checked at the end
    // is what tells it from a browse of children.
    const kvxcps::Object photo = controller_->metadata(kUdn, "photo");
    EXPECT_FALSE(photo.container);
    ASSERT_FALSE(photo.resources.empty());
    EXPECT_TRUE(photo.resources[0].resolution.has_value());
    EXPECT_EQ(Argument(server_->soapRequests().back().whole, "BrowseFlag"), "BrowseMetadata");
}

// Seven items at three a page come as 0-2, 3-5 and 6. The third page reaches the total, so no
// fourth request may follow. The exact list of starts also shows that no other SOAP request
// reached the server.
TEST_F(Controller, BrowseAllPagesUntilTheTotal)
{
    const kvxcps::Page all = controller_->browse_all(kUdn, "big");
    ASSERT_EQ(all.items.size(), 7u);
    EXPECT_EQ(all.total, 7u);
    // The sum over the pages; the last page alone returned 1.
    EXPECT_EQ(all.returned, 7u);
    EXPECT_EQ(all.update_id, 12u);
    for (std::size_t i = 0; i < all.items.size(); ++i) EXPECT_EQ(all.items[i].id, "big$" + std::to_string(i));
    std::vector<std::string> starts;
    for (const HttpRequest& r : server_->soapRequests()) starts.push_back(Argument(r.whole, "StartingIndex"));
    EXPECT_THAT(starts, ElementsAre("0", "3", "6"));
}

// Ten are claimed and four exist, so the total is never reached. The empty page has to end the
// loop, or it would ask from 4 again and again. The claimed total is passed on as it came.
TEST_F(Controller, BrowseAllStopsWhenAServerHasFewerThanItClaims)
{
    const kvxcps::Page all = controller_->browse_all(kUdn, "liar");
    EXPECT_EQ(all.items.size(), 4u);
    EXPECT_EQ(all.total, 10u);
    EXPECT_EQ(server_->soapRequests().size(), 3u);  // 0-2, 3, then an empty page
}

// The claimed total of 0 is already passed after the first page, so it cannot be what ends the
// paging; the empty page from 2 is. The total given to the caller is then the 2 objects found, not
// the 0 claimed.
TEST_F(Controller, BrowseAllGoesOnWhenAServerGivesMoreThanItsTotal)
{
    const kvxcps::Page all = controller_->browse_all(kUdn, "uncounted");
    ASSERT_EQ(all.items.size(), 2u);
    EXPECT_EQ(all.total, 2u);
    EXPECT_EQ(server_->soapRequests().size(), 2u);  // the two, then an empty page
}

TEST_F(Controller, FailuresThrowOneErrorWithTheResultTheActionAndTheReason)
{
    // `message` is what the reason must hold: from the module's error record where the module
    // itself reasons about the failure, from the facade otherwise.
    struct Case {
        const char* name;
        std::function<void()> call;
        HRESULT hr;
        const char* action;
        const char* message;
    };
    kvxcps::Controller& c = *controller_;
    // Covers faults made up by the fixture, a captured refusal, a reply that cannot be read and a
    // server that is not known. The last of these is an invalid argument, not a failed action, and
    // its reason names the UDN without its prefix.
    const Case cases[] = {
        {"a SOAP fault", [&] { c.browse(kUdn, "missing"); }, E_FAIL, "Browse", "701 No such object"},
        {"gerbera refusing Search", [&] { c.search(kUdn, "gerbera", "*"); }, E_FAIL, "Search", "501 Action Failed"},
        {"a malformed Result", [&] { c.browse(kUdn, "broken"); }, E_FAIL, "Browse", "no DIDL-Lite"},
        {"an unknown server", [&] { c.browse("uuid:nobody", "0"); }, E_INVALIDARG, "Browse", "no server nobody"},
        {"a fault of another action", [&] { c.destroy_object(kUdn, "64$9"); }, E_FAIL, "DestroyObject", "701"},
    };
    // The checks are not fatal, so one wrong case does not hide those after it. The case's name in
    // each message tells which one failed.
    for (const Case& t : cases) {
        try {
            t.call();
            ADD_FAILURE() << t.name << ": no exception";
        } catch (const kvxcps::Error& e) {
            EXPECT_EQ(e.hresult(), t.hr) << t.name;
            EXPECT_EQ(e.action(), t.action) << t.name;
            EXPECT_THAT(e.message(), HasSubstr(t.message)) << t.name;
            EXPECT_THAT(e.what(), HasSubstr(t.action)) << t.name;
        }
    }
}

TEST_F(Controller, TheOtherActionsGiveTheirNamedResults)
{
    EXPECT_EQ(controller_->search_capabilities(kUdn), "dc:title,upnp:class");
    const kvxcps::ProtocolInfo info = controller_->protocol_info(kUdn);
    EXPECT_EQ(info.source, "http-get:*:audio/mpeg:*");
    EXPECT_EQ(info.sink, "");
    const kvxcps::ConnectionInfo connection = controller_->current_connection_info(kUdn, 0);
    // The reply says -1, and the field is unsigned: the same 32 bits read as 0xFFFFFFFF.
    EXPECT_EQ(connection.rcsID, 0xFFFFFFFFu);
    EXPECT_EQ(connection.avTransportID, 0xFFFFFFFFu);
    EXPECT_EQ(connection.direction, "Output");
    EXPECT_EQ(connection.status, "OK");
    // This returns nothing, so success is that it does not throw; the request shows that the right
    // object was named.
    controller_->destroy_object(kUdn, "64$3");
    EXPECT_EQ(Argument(server_->soapRequests().back().whole, "ObjectID"), "64$3");
    // The ID and the DIDL-Lite expected next come from the fixture's fixed reply, not from the
    // empty item sent here.
    const kvxcps::CreatedObject created = controller_->create_object(kUdn, "0", Didl("<item/>"));
    EXPECT_EQ(created.id, "up1");
    EXPECT_THAT(created.didl, HasSubstr("importUri"));
}

// The file, the progress and the outcome are checked right after the call with no further wait, so
// each must be in place by the time download returns.
TEST_F(Controller, DownloadBlocksUntilTheFileIsWhole)
{
    const std::filesystem::path file = directory_ / "tone.mp3";
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::atomic<int> outcomes{0};
    controller_->on_transfer([&](const kvxcps::TransferEvent& e) {
        // Counts successful ends of downloads; progress events and failures are left out. Exactly
        // one is expected.
        if (e.done && e.kind == kvxcps::TransferKind::Download && e.result == 0) ++outcomes;
    });
    controller_->download(server_->url("/media/tone.mp3"), file.string(),
                          [&](uint64_t done, uint64_t total) { progress.emplace_back(done, total); });
    EXPECT_EQ(fileText(file), kMedia);
    ASSERT_FALSE(progress.empty());
    // The last report may lie below the full size, so the count has just an upper bound, while the
    // total must be exact.
    EXPECT_LE(progress.back().first, kMedia.size());
    EXPECT_EQ(progress.back().second, kMedia.size());
    EXPECT_EQ(outcomes.load(), 1);
}

// The target is not one the fixture serves, so the server answers 404.
TEST_F(Controller, AFailedDownloadThrowsWithTheComponentsReason)
{
    const std::filesystem::path file = directory_ / "missing.mp3";
    try {
        controller_->download(server_->url("/media/missing.mp3"), file.string());
        ADD_FAILURE() << "no exception";
    } catch (const kvxcps::Error& e) {
        // A failure HRESULT has its top bit set and so is negative. The exact code is left open
        // here.
        EXPECT_LT(e.hresult(), 0);
        EXPECT_EQ(e.action(), "DownloadFile");
        // The reason is the outcome event's.
        EXPECT_THAT(e.message(), HasSubstr("404"));
    }
    // A failed download must leave no file behind under the name asked for.
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Controller, UploadSendsTheFileToTheImportUri)
{
    const std::filesystem::path file = directory_ / "photo.jpg";
    // Bytes that are not valid UTF-8, so the body has to be sent as it is and not treated as text.
    // The space after \xD8 ends the hex escape; an "a" directly after it would be read as a
    // further digit.
    const std::string bytes = "\xFF\xD8 a picture";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the upload reads it.
    std::ofstream(file, std::ios::binary) << bytes;
    controller_->upload(kUdn, file.string(), {"A photo", kvxcps::MediaKind::Image});
    // Compared without a wait, as upload returns after the server has answered the transfer.
    EXPECT_EQ(uploaded(), bytes);
    const std::vector<HttpRequest> soap = server_->soapRequests();
    ASSERT_FALSE(soap.empty());
    // The transfer itself is a POST too, but it carries no SOAP action, so CreateObject is still
    // the last SOAP request.
    EXPECT_EQ(soap.back().action, "CreateObject");
    EXPECT_THAT(soap.back().whole, HasSubstr("A photo"));
}

TEST_F(Controller, ALocalServerThatDoesNotAnswerIsRefused)
{
    try {
        controller_->register_local_server(9);  // nothing listens on 127.0.0.1:9
        ADD_FAILURE() << "no exception";
    } catch (const kvxcps::Error& e) {
        EXPECT_EQ(e.hresult(), E_FAIL);
        EXPECT_EQ(e.action(), "RegisterLocalServer");
    }
    // The refused registration must add no entry: what remains is the fixture's own server.
    EXPECT_EQ(controller_->servers().size(), 1u);
}

TEST_F(Controller, AMovedControllerKeepsWorking)
{
    kvxcps::Controller moved(std::move(*controller_));
    // Destroying the moved-from controller must not end what the new one now owns; the call on the
    // next line would show it.
    controller_.reset();  // the moved-from one goes first
    EXPECT_EQ(moved.system_update_id(kUdn), 46u);
    // This initialises a new object, so the move constructor runs a second time, not the move
    // assignment.
    kvxcps::Controller assigned = std::move(moved);
    EXPECT_EQ(assigned.servers().size(), 1u);
}

// Stands outside the fixture, as it needs neither a network nor a server: loading fails in the
// constructor. The reason must name the path, so that a wrong setting can be told from it.
TEST(ControllerCreation, AModuleThatCannotBeLoadedThrows)
{
    try {
        kvxcps::Controller c(fromModule("/nonexistent/libkvxcps.so"));
        ADD_FAILURE() << "no exception";
    } catch (const kvxcps::Error& e) {
        EXPECT_EQ(e.hresult(), E_FAIL);
        EXPECT_THAT(e.message(), HasSubstr("/nonexistent/libkvxcps.so"));
    }
}

}  // namespace
