/*
 * Adds three subcommands, browse, search and call, to a CLI11 application; each binds its options
 * to a shared struct and has a callback that runs the command and leaves the outcome in one exit
 * code. Command-line text is first checked and turned into typed values, so a usage error ends the
 * command before a server session is opened. browse and search share one path: a ListRequest
 * drives a loop that fetches pages and prints each one or, for --raw --all, gathers them into one
 * document. call is driven by a table whose rows name an action's arguments and hold the function
 * that invokes it.
 */
#include "action_commands.h"

#include <kvxcps/kvxcps.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "didl_output.h"
#include "didl_reader.h"
#include "options.h"
#include "server_finder.h"
#include "text.h"

namespace kvxtool {
namespace {

using Json = nlohmann::json;

// A walk with --all ends after this many pages even if the server keeps answering.
constexpr int kMaxPages = 1'000'000;
// How many objects' records a listing writes at once.
constexpr std::size_t kObjectsPerWrite = 64;

// An empty result means that exitCode already holds the usage error, so callers just return. On
// success exitCode is left alone.
std::optional<uint32_t> parseCount(std::string_view name, const std::string& text, int& exitCode)
{
    // Parsed in 64 bits so that the whole unsigned 32-bit range fits, up to 4294967295, and the
    // cast below loses nothing.
    const std::optional<int64_t> value = ParseWhole(text, 0, UINT32_MAX);
    if (!value) {
        exitCode = UsageError(WholeNumberMessage(name, 0, UINT32_MAX, text));
        return std::nullopt;
    }
    return static_cast<uint32_t>(*value);
}

// One line: what failed, on which server, and why.
int actionFailed(const ServerSession& session, const std::string& what, const char* action, HRESULT hr)
{
    const std::string reason = FailureReason(session.component(), action, hr);
    // Goes to standard error, which keeps standard output to the listing or the action's outputs.
    std::fprintf(stderr, "kvxcps: %s on \"%s\" failed: %s\n", what.c_str(), OneLine(session.serverName()).c_str(),
                 reason.c_str());
    return kExitActionFailed;
}

// Arguments past the declared ones (the parser keeps them as extras) are usage errors; the "--"
// that ends the options is kept among them too, and is no error.
bool refuseExtras(const CLI::App& command, int& exitCode)
{
    // Stops at the first real extra. A true result means exitCode is set and the caller must not
    // run the command.
    for (const std::string& extra : command.remaining()) {
        if (extra == "--") continue;
        exitCode = UsageError("unexpected argument \"" + extra + "\" (see kvxcps " + command.get_name() + " --help)");
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// browse and search.

struct ListOptions {
    std::string server;
    std::string target;  // browse: the object ID; search: the criteria
    std::string container = "0";
    bool metadata = false;
    bool json = false;
    bool raw = false;
    bool all = false;
    // Start and count stay text here so that parseCount can check their range and word the error
    // itself.
    std::string start = "0";
    std::string count = "0";
    std::string filter = "*";
    std::string sort;
};

// The checked form of ListOptions: checkList fills it, and runList and its helpers only read it.
struct ListRequest {
    bool search = false;
    std::string server;
    std::string objectId;  // browse: the object; search: the container
    std::string criteria;
    bool metadata = false;
    bool json = false;
    bool raw = false;
    bool all = false;
    uint32_t start = 0;
    uint32_t count = 0;
    std::string filter;
    std::string sort;
    double wait = kDefaultWaitSeconds;
};

// One answer of the server. The three numbers are this page's entry count, the total the server
// claims, and its update ID.
struct Page {
    OwnedBstr result;
    ULONG returned = 0;
    ULONG total = 0;
    ULONG update = 0;
};

HRESULT fetchPage(const ListRequest& request, const ServerSession& session, ULONG start, Page& page)
{
    // These locals own the strings whose pointers get() passes on, so they must live until the
    // call below returns.
    const OwnedBstr objectId(request.objectId), filter(request.filter), sort(request.sort);
    if (request.search) {
        const OwnedBstr criteria(request.criteria);
        return session.component()->ContentDirectory_Search(
            session.device(), objectId.get(), criteria.get(), filter.get(), start, request.count, sort.get(),
            page.result.out(), &page.returned, &page.total, &page.update);
    }
    // BrowseMetadata asks for the object itself, BrowseDirectChildren for the entries directly
    // under it.
    const OwnedBstr flag(request.metadata ? "BrowseMetadata" : "BrowseDirectChildren");
    return session.component()->ContentDirectory_Browse(session.device(), objectId.get(), flag.get(), filter.get(),
                                                        start, request.count, sort.get(), page.result.out(),
                                                        &page.returned, &page.total, &page.update);
}

// The end tag that closes the merged document `merged` starts: "</" and the start tag's name.
std::string closingTag(const std::string& merged)
{
    // The search begins at 1 to step over "<". For "<DIDL-Lite xmlns=..." it stops at index 10, so
    // nine characters are taken and the result is "</DIDL-Lite>"; a prefix such as "d:" stays part
    // of the name. `merged` must not be empty, since substr(1) throws on an empty string.
    const std::size_t end = merged.find_first_of(" \t\r\n/>", 1);
    return "</" + merged.substr(1, end == std::string::npos ? std::string::npos : end - 1) + ">";
}

// The plain text of a failed write: standard output could not take the listing.
bool outputFailed()
{
    // The stream's error flag stays set once a write has failed, so one test after a page covers
    // all the writes made for it.
    return std::ferror(stdout) != 0;
}

// Prints the objects of one page, or (for --raw --all) adds the page to `merged`; false (with a
// message) when its Result is not DIDL-Lite.
bool printPage(const ListRequest& request, const Page& page, std::string& merged)
{
    const std::string result = page.result.utf8();
    // A single raw page is printed without being parsed, so it comes out even when it is not
    // DIDL-Lite. With --all the text must be parsed, because the pages have to be cut apart to be
    // joined.
    if (request.raw && !request.all) {
        std::printf("%s\n", result.c_str());
        return true;
    }
    kvxdidl::Document document;
    std::string error;
    if (!kvxdidl::Read(result, document, error)) {
        std::fprintf(stderr, "kvxcps: the server's Result is not DIDL-Lite: %s\n", error.c_str());
        return false;
    }
    if (request.raw) {
        // One document for all pages: the first page's start tag, every page's content, one end tag.
        if (merged.empty()) merged = document.rootStartTag;
        // The content bounds are offsets into `result`, the same UTF-8 text that was given to
        // Read: a begin of 60 and an end of 500 append 440 bytes. The root's own tags lie outside
        // them, so they are not repeated for each page.
        merged.append(result, document.contentBegin, document.contentEnd - document.contentBegin);
        return true;
    }
    // --metadata picks the fuller of the two forms, in JSON and in plain output alike.
    const ObjectFormat format = request.json ? (request.metadata ? ObjectFormat::WholeJson : ObjectFormat::Json)
                                             : (request.metadata ? ObjectFormat::Details : ObjectFormat::Line);
    // A slice of the objects at a time, through one buffer: the text held stays small however
    // many objects the page has.
    const std::span<const kvxdidl::Object> objects(document.objects);
    std::string records;
    for (std::size_t at = 0; at < objects.size(); at += kObjectsPerWrite) {
        records.clear();
        // The min keeps the last slice within the span, as subspan must not run past the end: 150
        // objects are written as 64, 64 and 22.
        AppendDidlObjects(objects.subspan(at, std::min(kObjectsPerWrite, objects.size() - at)), format, records);
        // The result is not tested here; runList asks outputFailed once the page is done.
        std::fwrite(records.data(), 1, records.size(), stdout);
    }
    return true;
}

// Returns the exit code of the whole listing. Pages are printed as they arrive, so a failure on a
// later page leaves the earlier ones in the output, without the closing counts.
int runList(const ListRequest& request, const ModuleChoice& choice)
{
    ServerSession session(request.server);
    if (const int opened = session.open(choice, request.wait); opened != kExitOk) return opened;
    const char* action = request.search ? "Search" : "Browse";
    ULONG start = request.start;
    // Sums the entries of all pages, in 64 bits because the sum is not bound to the range of one
    // page's count. `total` and `update` below keep only the last page's values.
    uint64_t returned = 0;
    ULONG total = 0;
    ULONG update = 0;
    std::string merged;  // --raw --all
    for (int pages = 0;; ++pages) {
        // Tested before the fetch, so no more than kMaxPages pages are ever asked for.
        if (pages == kMaxPages) {
            std::fprintf(stderr, "kvxcps: stopped after %d pages\n", kMaxPages);
            return kExitActionFailed;
        }
        // A new Page for each pass, so no text or number of the page before can be taken for this
        // one's.
        Page page;
        const HRESULT hr = fetchPage(request, session, start, page);
        if (FAILED(hr)) {
            const std::string what =
                std::string(action) + " of \"" + OneLine(request.search ? request.criteria : request.objectId) + "\"";
            return actionFailed(session, what, action, hr);
        }
        if (!printPage(request, page, merged)) return kExitActionFailed;
        // Without this test a walk with --all would go on asking the server for pages after the
        // output had been closed, for example by a pipe's reader that has ended.
        if (outputFailed()) return kExitActionFailed;  // reported when the tool ends
        returned += page.returned;
        total = page.total;
        update = page.update;
        if (!request.all) break;
        // Unsigned addition wraps round: with 32 bits, a start of 4294967290 and 10 entries give
        // 4. A next index below start therefore means the index range is used up, and the walk
        // ends instead of beginning again near 0.
        const ULONG next = start + page.returned;
        if (next < start) break;
        // An empty page does not move the index, so asking again would repeat the same request. It
        // is a normal end when start has reached the claimed total, as for an empty container with
        // 0 of 0, and a failure when entries are still due.
        if (page.returned == 0) {
            if (start >= page.total) break;  // the end, past a total the server under-claimed
            std::fprintf(stderr, "kvxcps: the server returned nothing at index %u of %u\n", start, page.total);
            return kExitActionFailed;
        }
        // Done once a page reaches TotalMatches; a server that gives more than it claims
        // (minidlna says 0 while it still scans) is asked on until it gives nothing.
        if (next >= page.total && start < page.total) break;
        // With a total of 250 and pages of 100, start goes 0, 100, 200; the third page gives 50,
        // next is 250 and the loop has ended. With a claimed total of 0 and 100 entries, start is
        // not below the total, so the walk goes on from 100 until a page comes back empty.
        start = next;
    }
    // Raw output carries no counts line, so it holds nothing but the server's text.
    if (request.raw) {
        // Without --all the one page was already printed. Here at least one page has been merged,
        // so there is a start tag for closingTag to read.
        if (request.all) std::printf("%s%s\n", merged.c_str(), closingTag(merged).c_str());
        return kExitOk;
    }
    if (request.json) {
        // ordered_json keeps the keys as written, with "type" first; the plain json type would
        // sort them.
        const nlohmann::ordered_json counts = {
            {"type", "counts"}, {"numberReturned", returned}, {"totalMatches", total}, {"updateID", update}};
        std::printf("%s\n", JsonLine(counts).c_str());
    } else {
        // The cast makes the argument match %llu on platforms where uint64_t is a different type.
        std::printf("numberReturned=%llu totalMatches=%u updateID=%u\n", static_cast<unsigned long long>(returned),
                    total, update);
    }
    return kExitOk;
}

// The request an invocation asks for, or a usage error.
std::optional<ListRequest> checkList(const ListOptions& options, const GlobalOptions& globals, bool search,
                                     int& exitCode)
{
    // Filled in two steps: the texts that depend on the command first, then the rest once every
    // check has passed. Each early return has set exitCode, either here or in the helper that
    // failed.
    ListRequest request;
    request.search = search;
    request.server = options.server;
    if (request.server.empty()) {
        exitCode = UsageError(std::string(search ? "search" : "browse") + " needs SERVER (a UDN or a friendly name)");
        return std::nullopt;
    }
    if (search) {
        if (options.target.empty()) {
            exitCode = UsageError("search needs CRITERIA, for example 'upnp:class derivedfrom \"object.item\"'");
            return std::nullopt;
        }
        // The positional argument of search is the criteria, so the place to search comes from
        // --container and takes the objectId slot that browse uses for its object.
        request.criteria = options.target;
        request.objectId = options.container;
    } else {
        request.objectId = options.target.empty() ? "0" : options.target;
    }
    const std::optional<uint32_t> start = parseCount("--start", options.start, exitCode);
    if (!start) return std::nullopt;
    const std::optional<uint32_t> count = parseCount("--count", options.count, exitCode);
    if (!count) return std::nullopt;
    const std::optional<double> wait = WaitSeconds(globals, exitCode);
    if (!wait) return std::nullopt;
    // Without this check --raw would silently win, since both printPage and runList test raw
    // before json.
    if (options.raw && globals.json) {
        exitCode = UsageError("--raw and --json exclude each other");
        return std::nullopt;
    }
    request.start = *start;
    request.count = *count;
    request.wait = *wait;
    request.metadata = options.metadata;
    request.json = globals.json;
    request.raw = options.raw;
    request.all = options.all;
    request.filter = options.filter;
    request.sort = options.sort;
    return request;
}

// Adds the options browse and search share, and the callback that checks and runs the command.
void completeListCommand(CLI::App& command, const std::shared_ptr<ListOptions>& shared, bool search,
                         const GlobalOptions& globals, int& exitCode)
{
    // CLI11 keeps references to these fields and writes to them while parsing, after this function
    // has returned. The shared pointer copied into the callback keeps them alive until then.
    ListOptions& options = *shared;
    command.add_option("--start", options.start, "StartingIndex (default 0)")->type_name("N");
    command.add_option("--count", options.count, "RequestedCount (default 0: as many as the server gives)")
        ->type_name("N");
    command.add_option("--filter", options.filter, "Filter (default *)")->type_name("TEXT");
    command.add_option("--sort", options.sort, "SortCriteria, e.g. +dc:title (default none)")->type_name("TEXT");
    command.add_flag("--raw", options.raw, "Print the Result text as received (with --all: one document)");
    command.add_flag(
        "--all", options.all,
        "Page until TotalMatches entries are listed (or the server, if it gives more than it claims, gives none)");
    // Lets unexpected arguments through to remaining(), so that refuseExtras reports them in this
    // tool's own words and with its own exit code.
    command.allow_extras();
    // `command`, `globals` and `exitCode` are held by reference and must outlive the parse. The
    // callback returns nothing, so exitCode is the only way its outcome gets out.
    command.callback([&command, shared, search, &globals, &exitCode] {
        if (refuseExtras(command, exitCode)) return;
        const std::optional<ListRequest> request = checkList(*shared, globals, search, exitCode);
        if (request) exitCode = runList(*request, globals.module);
    });
}

// ---------------------------------------------------------------------------------------------
// call: the fifteen other actions, described by their arguments.

// ui4 arguments are numbers; i4 ones (ConnectionID, RcsID, AVTransportID, PeerConnectionID)
// are signed numbers, carried in the interface's 32-bit words as their two's complement.
enum class Form { Text, Number, Signed };

// The name is what the user types for an input and what is printed for an output; the form decides
// which field of Value is used and how it is checked or shown.
struct Argument {
    const char* name;
    Form form;
};

// One argument's value: a text or a number, as its form says.
struct Value {
    // Only the field the form calls for is filled: `text` for Text, `number` for both Number and
    // Signed.
    OwnedBstr text;
    ULONG number = 0;
};

using Values = std::vector<Value>;
using Invoke = HRESULT (*)(IKVXCPS*, IKVXUpnpDevice*, Values& in, Values& out);

// `invoke` reads and writes values by position, so the order, number and forms of the two lists
// must match the indexes its function uses. A change to a list without the function would pass the
// wrong argument or reach past the vector.
struct CallAction {
    const char* name;
    std::vector<Argument> in;
    std::vector<Argument> out;
    Invoke invoke;
};

// Built once, on first use, and kept until the program ends, so pointers to its rows stay valid.
// The functions capture nothing, which is what lets them convert to the plain function pointer
// Invoke. A new row also appears in the help and error texts, as actionList reads this table.
const std::vector<CallAction>& callActions()
{
    static const std::vector<CallAction> actions = {
        {"GetSearchCapabilities",
         {},
         {{"SearchCaps", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values&, Values& o) {
             return c->ContentDirectory_GetSearchCapabilities(d, o[0].text.out());
         }},
        {"GetSortCapabilities",
         {},
         {{"SortCaps", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values&, Values& o) {
             return c->ContentDirectory_GetSortCapabilities(d, o[0].text.out());
         }},
        {"GetSystemUpdateID",
         {},
         {{"Id", Form::Number}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values&, Values& o) {
             return c->ContentDirectory_GetSystemUpdateID(d, &o[0].number);
         }},
        {"CreateObject",
         {{"ContainerID", Form::Text}, {"Elements", Form::Text}},
         {{"ObjectID", Form::Text}, {"Result", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values& o) {
             return c->ContentDirectory_CreateObject(d, i[0].text.get(), i[1].text.get(), o[0].text.out(),
                                                     o[1].text.out());
         }},
        {"DestroyObject",
         {{"ObjectID", Form::Text}},
         {},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values&) {
             return c->ContentDirectory_DestroyObject(d, i[0].text.get());
         }},
        {"UpdateObject",
         {{"ObjectID", Form::Text}, {"CurrentTagValue", Form::Text}, {"NewTagValue", Form::Text}},
         {},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values&) {
             return c->ContentDirectory_UpdateObject(d, i[0].text.get(), i[1].text.get(), i[2].text.get());
         }},
        {"ImportResource",
         {{"SourceURI", Form::Text}, {"DestinationURI", Form::Text}},
         {{"TransferID", Form::Number}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values& o) {
             return c->ContentDirectory_ImportResource(d, i[0].text.get(), i[1].text.get(), &o[0].number);
         }},
        {"ExportResource",
         {{"SourceURI", Form::Text}, {"DestinationURI", Form::Text}},
         {{"TransferID", Form::Number}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values& o) {
             return c->ContentDirectory_ExportResource(d, i[0].text.get(), i[1].text.get(), &o[0].number);
         }},
        {"StopTransferResource",
         {{"TransferID", Form::Number}},
         {},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values&) {
             // checkArguments has already held the number to the unsigned 32-bit range.
             return c->ContentDirectory_StopTransferResource(d, i[0].number);
         }},
        {"GetTransferProgress",
         {{"TransferID", Form::Number}},
         {{"TransferStatus", Form::Text}, {"TransferLength", Form::Text}, {"TransferTotal", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values& o) {
             // Length and total are texts in this interface, so --json prints them as strings and
             // not as numbers.
             return c->ContentDirectory_GetTransferProgress(d, i[0].number, o[0].text.out(), o[1].text.out(),
                                                            o[2].text.out());
         }},
        {"DeleteResource",
         {{"ResourceURI", Form::Text}},
         {},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values&) {
             return c->ContentDirectory_DeleteResource(d, i[0].text.get());
         }},
        {"CreateReference",
         {{"ContainerID", Form::Text}, {"ObjectID", Form::Text}},
         {{"NewID", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values& o) {
             return c->ContentDirectory_CreateReference(d, i[0].text.get(), i[1].text.get(), o[0].text.out());
         }},
        {"GetProtocolInfo",
         {},
         {{"Source", Form::Text}, {"Sink", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values&, Values& o) {
             return c->ConnectionManager_GetProtocolInfo(d, o[0].text.out(), o[1].text.out());
         }},
        {"GetCurrentConnectionIDs",
         {},
         {{"ConnectionIDs", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values&, Values& o) {
             return c->ConnectionManager_GetCurrentConnectionIDs(d, o[0].text.out());
         }},
        {"GetCurrentConnectionInfo",
         {{"ConnectionID", Form::Signed}},
         {{"RcsID", Form::Signed},
          {"AVTransportID", Form::Signed},
          {"ProtocolInfo", Form::Text},
          {"PeerConnectionManager", Form::Text},
          {"PeerConnectionID", Form::Signed},
          {"Direction", Form::Text},
          {"Status", Form::Text}},
         [](IKVXCPS* c, IKVXUpnpDevice* d, Values& i, Values& o) {
             // Outputs 0, 1 and 4 are signed numbers and the others texts, in the order declared
             // above. The signed ones arrive as unsigned words, and outputJson turns them back.
             return c->ConnectionManager_GetCurrentConnectionInfo(d, i[0].number, &o[0].number, &o[1].number,
                                                                  o[2].text.out(), o[3].text.out(), &o[4].number,
                                                                  o[5].text.out(), o[6].text.out());
         }},
    };
    return actions;
}

struct CallOptions {
    std::string server;
    std::string action;
    std::vector<std::string> arguments;
};

// Used for the help text as well as for errors, so the table is built whenever the commands are
// registered, even if call is not run.
std::string actionList()
{
    std::string list;
    for (const CallAction& action : callActions()) list += std::string(list.empty() ? "" : ", ") + action.name;
    return list;
}

// Gives for example "ContainerID=TEXT ObjectID=TEXT" for CreateReference and "ConnectionID=N" for
// GetCurrentConnectionInfo.
std::string argumentList(const CallAction& action)
{
    std::string list;
    for (const Argument& argument : action.in)
        list += std::string(list.empty() ? "" : " ") + argument.name + (argument.form == Form::Text ? "=TEXT" : "=N");
    return list.empty() ? "no arguments" : list;
}

// The input values of NAME=VALUE arguments, in the action's order; a usage error (printed,
// in `exitCode`) when one is unknown, repeated, missing, or not a number where one is due.
std::optional<Values> checkArguments(const CallAction& action, const std::vector<std::string>& arguments, int& exitCode)
{
    // One slot for each declared input. The optional tells a missing argument from an empty one:
    // "ObjectID=" counts as given, with an empty text.
    std::vector<std::optional<std::string>> given(action.in.size());
    for (const std::string& argument : arguments) {
        // Only the first "=" splits, so a value may hold more of them: "NewTagValue=a=b" gives the
        // value "a=b". With no "=" at all the name is the whole argument, and the test below
        // refuses it even if it matches an input.
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        std::size_t index = 0;
        while (index < action.in.size() && !AsciiEqualNoCase(action.in[index].name, name)) ++index;
        if (equals == std::string::npos || index == action.in.size()) {
            exitCode = UsageError("\"" + argument + "\" is not an argument of " + action.name + " (it takes " +
                                  argumentList(action) + ")");
            return std::nullopt;
        }
        // Names match without regard to letter case, so "objectid=1" followed by "ObjectID=2" is a
        // repeat too.
        if (given[index]) {
            exitCode = UsageError(std::string(action.in[index].name) + " is given twice");
            return std::nullopt;
        }
        given[index] = argument.substr(equals + 1);
    }
    Values values;
    for (std::size_t i = 0; i < action.in.size(); ++i) {
        // Every declared input is required; there are no defaults to fall back on.
        if (!given[i]) {
            exitCode = UsageError(std::string(action.name) + " needs " + argumentList(action));
            return std::nullopt;
        }
        Value value;
        if (action.in[i].form != Form::Text) {
            const bool isSigned = action.in[i].form == Form::Signed;
            // Both bounds are held in 64 bits, so that one parse serves -2147483648 to 2147483647
            // for signed inputs and 0 to 4294967295 for unsigned ones.
            const int64_t min = isSigned ? INT32_MIN : 0;
            const int64_t max = isSigned ? INT32_MAX : UINT32_MAX;
            const std::optional<int64_t> number = ParseWhole(*given[i], min, max);
            if (!number) {
                exitCode = UsageError(WholeNumberMessage(action.in[i].name, min, max, *given[i]));
                return std::nullopt;
            }
            // The cast to uint32_t keeps the low 32 bits, so a ConnectionID of -1 is passed on as
            // 4294967295.
            value.number = static_cast<ULONG>(static_cast<uint32_t>(*number));
        } else {
            value.text = OwnedBstr(*given[i]);
        }
        // Added in declared order, whatever order the user typed, so that values[i] belongs to
        // action.in[i] as the invoke functions expect.
        values.push_back(std::move(value));
    }
    return values;
}

Json outputJson(const Argument& argument, const Value& value)
{
    switch (argument.form) {
        case Form::Number:
            return Json(static_cast<uint32_t>(value.number));
        case Form::Signed:
            // Undoes the cast made for signed inputs: the word 4294967295 is shown as -1.
            return Json(static_cast<int32_t>(static_cast<uint32_t>(value.number)));
        case Form::Text:
            break;
    }
    return Json(value.text.utf8());
}

void printOutputs(const CallAction& action, const Values& out, bool json)
{
    if (json) {
        // This type sorts its keys, so GetProtocolInfo prints Sink before Source although the
        // action declares them the other way round. An action without outputs prints an empty
        // object.
        Json object = Json::object();
        for (std::size_t i = 0; i < action.out.size(); ++i)
            object[action.out[i].name] = outputJson(action.out[i], out[i]);
        std::printf("%s\n", JsonLine(object).c_str());
        return;
    }
    // Without outputs there would be nothing to show that the action succeeded.
    if (action.out.empty()) std::printf("OK\n");
    for (std::size_t i = 0; i < action.out.size(); ++i) {
        const Argument& argument = action.out[i];
        // Texts go through OneLine to keep one output to a line; numbers go through outputJson so
        // that signed ones show their sign here as well.
        const std::string value =
            argument.form == Form::Text ? OneLine(out[i].text.utf8()) : outputJson(argument, out[i]).dump();
        std::printf("%s: %s\n", argument.name, value.c_str());
    }
}

int runCall(const CallOptions& options, const GlobalOptions& globals)
{
    int exitCode = kExitOk;
    if (options.server.empty() || options.action.empty())
        return UsageError("call needs SERVER and ACTION; actions: " + actionList());
    const CallAction* action = nullptr;
    // The names in the table differ, so at most one row matches. The pointer may be kept because
    // the table lives as long as the program.
    for (const CallAction& candidate : callActions())
        if (AsciiEqualNoCase(candidate.name, options.action)) action = &candidate;
    if (!action) return UsageError("\"" + options.action + "\" is not an action; actions: " + actionList());
    // Arguments and wait time are checked before the session is opened, so a mistyped call never
    // reaches a server.
    std::optional<Values> in = checkArguments(*action, options.arguments, exitCode);
    if (!in) return exitCode;
    const std::optional<double> wait = WaitSeconds(globals, exitCode);
    if (!wait) return exitCode;

    ServerSession session(options.server);
    if (const int opened = session.open(globals.module, *wait); opened != kExitOk) return opened;
    // Must have its full size before the call: the invoke functions index it unchecked and hand
    // out pointers to its elements.
    Values out(action->out.size());
    const HRESULT hr = action->invoke(session.component(), session.device(), *in, out);
    if (FAILED(hr)) return actionFailed(session, action->name, action->name, hr);
    printOutputs(*action, out, globals.json);
    return kExitOk;
}

}  // namespace

// Only registers the commands; the work is done in the callbacks when the application parses its
// arguments. These keep references to `globals` and `exitCode`, so both must outlive that parse.
void AddActionCommands(CLI::App& app, const GlobalOptions& globals, int& exitCode)
{
    // browse and search each get their own ListOptions, so a default or value of one cannot show
    // up in the other.
    auto browseOptions = std::make_shared<ListOptions>();
    CLI::App* browse = app.add_subcommand(
        "browse",
        "List a container of a media server (or, with --metadata, show one object whole).\n\n"
        "SERVER is a UDN (with or without uuid:), a friendly name, or a part of one that names a single "
        "server (letter case aside); OBJECT_ID defaults to 0, the root (put -- before one that starts "
        "with -).\n\n"
        "Plain output: one line per entry: id, title, class, child count, first resource URL, its "
        "protocolInfo (tab-separated), then the counts. With --json: one object per entry "
        "(\"type\" container or item), then one with \"type\": \"counts\".\n"
        "Example: kvxcps browse \"My Music\" 0 --json");
    browse->add_option("SERVER", browseOptions->server, "The server: UDN or friendly name, or part of one");
    browse->add_option("OBJECT_ID", browseOptions->target, "The object to browse (default 0)");
    browse->add_flag("--metadata", browseOptions->metadata,
                     "BrowseMetadata: every attribute and property of the object");
    completeListCommand(*browse, browseOptions, false, globals, exitCode);

    auto searchOptions = std::make_shared<ListOptions>();
    CLI::App* search =
        app.add_subcommand("search",
                           "Search a media server's content below a container (--container, default 0) with "
                           "SearchCriteria; output as for browse.\n"
                           "Example: kvxcps search \"My Music\" 'dc:title contains \"Blue\"' --json");
    search->add_option("SERVER", searchOptions->server, "The server: UDN or friendly name, or part of one");
    // Shares the `target` field that browse uses for its object ID; the flag given to
    // completeListCommand tells checkList which meaning applies.
    search->add_option("CRITERIA", searchOptions->target, "SearchCriteria, as the server's SearchCaps allow");
    search->add_option("--container", searchOptions->container, "ContainerID to search in (default 0)")
        ->type_name("ID");
    completeListCommand(*search, searchOptions, true, globals, exitCode);

    auto callOptions = std::make_shared<CallOptions>();
    CLI::App* call = app.add_subcommand(
        "call",
        "Call one of the other ContentDirectory and ConnectionManager actions with NAME=VALUE "
        "input arguments and print its output arguments by name (with --json as one object).\n\n"
        "Actions: " +
            actionList() + ".\nExample: kvxcps call \"My Music\" GetCurrentConnectionInfo ConnectionID=0");
    call->add_option("SERVER", callOptions->server, "The server: UDN or friendly name, or part of one");
    call->add_option("ACTION", callOptions->action, "The action's name");
    // Bound to a vector, so it takes any number of values, each NAME=VALUE as one element for
    // checkArguments to split.
    call->add_option("ARGUMENTS", callOptions->arguments, "The action's input arguments as NAME=VALUE");
    call->allow_extras();
    // The command pointer is copied, as the application owns the subcommand, and the copied shared
    // pointer keeps the options alive. Extras are refused first, so that a stray option stops the
    // command before any action is sent.
    call->callback([call, callOptions, &globals, &exitCode] {
        if (refuseExtras(*call, exitCode)) return;
        exitCode = runCall(*callOptions, globals);
    });
}

}  // namespace kvxtool
