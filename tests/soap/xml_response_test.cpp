/*
 * Checks how SOAP replies are parsed and how their output elements are read as BSTR text or ULONG
 * numbers. Tables cover the plain path, in which a reply is loaded into a document and outputs are
 * selected from its root by expression. Later tests compare that path with the ones that parse in
 * the caller's buffer or take one element's text out before the parse, using the plain reading as
 * the reference. Others pin the byte and node limits that refuse a reply. Captured replies come
 * from the test data folder, and the rest are built by small helpers.
 */
#include "soap/xml_response.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/com/bstr.h"

namespace kvx::soap {
namespace {

// The body of a captured raw HTTP reply in tests/data/soap.
std::string fixtureBody(const std::string& name)
{
    // Binary mode keeps the CR LF pairs, without which the blank line ending the headers would not
    // be found. A file that cannot be opened gives an empty text, so the result is empty too and
    // the case using it fails to load.
    std::ifstream in(std::string(KVX_TEST_DATA) + "/soap/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string raw = text.str();
    const std::size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

// The outputs are inserted as they are, so a caller escapes its own text and can also pass broken
// markup on purpose. Output names carry no prefix, while the elements around them do.
std::string envelope(const std::string& outputs)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<u:ActResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" +
           outputs + "</u:ActResponse></s:Body></s:Envelope>";
}

// Loads `reply` and keeps the document alive for the reads of one case.
struct Loaded {
    // The root is only a handle into the document's tree, so the two are kept together. If the
    // reply is refused, root stays a null node, which a test can check with ASSERT_TRUE.
    explicit Loaded(std::string_view reply) : document(CreateXmlDocument())
    {
        if (document) root = OpenResponseDocument(*document, reply);
    }
    std::unique_ptr<ResponseDocument> document;
    pugi::xml_node root;
};

// When a failure is expected, expectUtf8 is not looked at, because the test then checks that the
// out-parameter did not change.
struct TextCase {
    const char* name;
    std::string reply;
    const char* expression;
    HRESULT expectResult;
    std::string expectUtf8;  // when S_OK
};

// The fixtures are read while this table is initialised, before any test runs. Names are compared
// with their prefix, so "//Body" does not find s:Body. References are resolved in a single pass:
// "&amp;amp;" gives "&amp;" and not "&".
const TextCase kTextCases[] = {
    {"minidlna system update id", fixtureBody("minidlna-GetSystemUpdateID.resp"), "//Id", S_OK, "1"},
    {"gerbera empty sort caps is an empty text", fixtureBody("gerbera-GetSortCapabilities.resp"), "//SortCaps", S_OK,
     ""},
    {"rygel created object id", fixtureBody("rygel-CreateObject.resp"), "//ObjectID", S_OK,
     "d58d774eaea76e5a139aa593c1110415"},
    {"response element is qualified and never matches", fixtureBody("minidlna-GetSystemUpdateID.resp"),
     "//GetSystemUpdateIDResponse", E_FAIL, ""},
    {"envelope body is qualified and never matches", fixtureBody("minidlna-GetSystemUpdateID.resp"), "//Body", E_FAIL,
     ""},
    {"fault reply has no outputs", fixtureBody("rygel-GetCurrentConnectionInfo-99.resp"), "//Status", E_FAIL, ""},
    {"fault detail can be read by name", fixtureBody("gerbera-GetCurrentConnectionInfo-99.resp"), "//errorCode", S_OK,
     "501"},
    {"first match in document order wins", envelope("<A>one</A><B><A>two</A></B>"), "//A", S_OK, "one"},
    {"found at any depth", envelope("<B><C><Deep>x</Deep></C></B>"), "//Deep", S_OK, "x"},
    {"names are case-sensitive", envelope("<result>x</result>"), "//Result", E_FAIL, ""},
    {"entities resolved once", envelope("<R>a &amp;amp; &lt;b&gt; &#x41;&#66; &quot;q&apos;</R>"), "//R", S_OK,
     "a &amp; <b> AB \"q'"},
    {"CDATA read as text", envelope("<R><![CDATA[<DIDL-Lite/>]]></R>"), "//R", S_OK, "<DIDL-Lite/>"},
    {"mixed content is joined in order", envelope("<R>a<i>b<j>c</j></i>d<![CDATA[e]]></R>"), "//R", S_OK, "abcde"},
    {"element with only a child element gives its text", envelope("<R><i>in</i></R>"), "//R", S_OK, "in"},
    {"self-closing element is empty", envelope("<R/>"), "//R", S_OK, ""},
    {"inner white space kept", envelope("<R> a  b </R>"), "//R", S_OK, " a  b "},
    {"non-ASCII UTF-8 text", envelope("<R>root\xE2\x80\x99s media</R>"), "//R", S_OK, "root\xE2\x80\x99s media"},
    {"invalid expression fails without throwing", envelope("<R>x</R>"), "//[", E_FAIL, ""},
};

class ReadOutputTextTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReadOutputTextTable, ReadsTheSelectedText)
{
    const TextCase& c = GetParam();
    Loaded loaded(c.reply);
    ASSERT_TRUE(loaded.root) << "fixture did not load";
    // A non-null marker that is never dereferenced. With a null start value, a failed read that
    // stored null could not be told from one that stored nothing.
    BSTR sentinel = reinterpret_cast<BSTR>(0x1);
    BSTR out = sentinel;
    EXPECT_EQ(ReadOutputText(loaded.root, c.expression, &out), c.expectResult);
    if (c.expectResult == S_OK) {
        // Holds for empty texts as well: a self-closing element must give an allocated empty
        // string, not a null BSTR.
        ASSERT_NE(out, nullptr);
        com::Bstr owned(out);
        EXPECT_EQ(owned.utf8(), c.expectUtf8);
    } else {
        EXPECT_EQ(out, sentinel) << "a failed read must leave the out-parameter untouched";
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, ReadOutputTextTable, ::testing::ValuesIn(kTextCases), [](const auto& info) {
    std::string name;
    // GoogleTest accepts only letters, digits and underscores in these names, and they must be
    // unique, so two cases must differ in more than punctuation. The cast is needed because
    // isalnum is undefined for negative char values.
    for (const char* p = info.param.name; *p; ++p) name += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name;
});

TEST(ReadOutputText, EscapedDidlResultComesBackAsMarkup)
{
    Loaded loaded(fixtureBody("rygel-CreateObject.resp"));
    ASSERT_TRUE(loaded.root);
    BSTR out = nullptr;
    ASSERT_EQ(ReadOutputText(loaded.root, "//Result", &out), S_OK);
    const std::string text = com::Bstr(out).utf8();
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"", 0), 0u) << text;
    // The title was escaped twice on the wire: one level is left for the DIDL-Lite parser.
    EXPECT_NE(text.find("<dc:title>Tom &amp; Jerry &lt;upload&gt;</dc:title>"), std::string::npos) << text;
    EXPECT_EQ(text.find("&quot;"), std::string::npos);
}

TEST(ReadOutputText, NonAsciiBecomesUtf16)
{
    // The first character takes three UTF-8 bytes and one UTF-16 unit. The second takes four bytes
    // and becomes a surrogate pair, so three units are expected in all.
    Loaded loaded(envelope("<R>\xE2\x80\x99\xF0\x9F\x8E\xB5</R>"));
    BSTR out = nullptr;
    ASSERT_EQ(ReadOutputText(loaded.root, "//R", &out), S_OK);
    com::Bstr owned(out);
    EXPECT_EQ(std::u16string(com::bstrView(owned.get())), u"\u2019\U0001F3B5");
}

TEST(ReadOutputText, NullOutParameterIsEPointerOnlyWhenTheElementExists)
{
    Loaded loaded(envelope("<R>x</R>"));
    // The two results together fix the order of the checks: the element is looked up first, and
    // the pointer matters only once it is found.
    EXPECT_EQ(ReadOutputText(loaded.root, "//R", nullptr), E_POINTER);
    EXPECT_EQ(ReadOutputText(loaded.root, "//Missing", nullptr), E_FAIL);
}

TEST(ReadOutputText, NullDocumentElementOrExpressionFails)
{
    BSTR out = nullptr;
    EXPECT_EQ(ReadOutputText(pugi::xml_node{}, "//R", &out), E_FAIL);
    Loaded loaded(envelope("<R>x</R>"));
    EXPECT_EQ(ReadOutputText(loaded.root, nullptr, &out), E_FAIL);
    // Covers both failed calls above, since neither may store anything.
    EXPECT_EQ(out, nullptr);
}

TEST(ReadOutputText, MegabyteResultIsReadWhole)
{
    std::string didl;
    std::string expect;
    // The loop is bounded by the escaped size, not by i. Both strings grow in step, but the
    // expected one is shorter: the first item takes 42 bytes escaped and 20 once its references
    // are resolved.
    for (int i = 0; didl.size() < 5 * 1024 * 1024; ++i) {
        didl += "&lt;item id=&quot;" + std::to_string(i) + "&quot;&gt;&lt;/item&gt;";
        expect += "<item id=\"" + std::to_string(i) + "\"></item>";
    }
    Loaded loaded(envelope("<Result>" + didl + "</Result><NumberReturned>7</NumberReturned>"));
    ASSERT_TRUE(loaded.root);
    BSTR out = nullptr;
    ASSERT_EQ(ReadOutputText(loaded.root, "//Result", &out), S_OK);
    const std::string text = com::Bstr(out).utf8();
    // Comparing inside EXPECT_TRUE makes a failure print the two sizes instead of megabytes of
    // text.
    EXPECT_TRUE(text == expect) << "sizes " << text.size() << " and " << expect.size();
    ULONG number = 0;
    // This element follows the large text, so reading it shows that the parse went on past the
    // text to the end.
    EXPECT_EQ(ReadOutputNumber(loaded.root, "//NumberReturned", &number), S_OK);
    EXPECT_EQ(number, 7u);
}

struct NumberCase {
    const char* text;
    ULONG expect;
};

// Leading white space is skipped, one sign may follow, and digits are read up to the first other
// character, so "12abc" gives 12. The sign must touch a digit: "- 1" and "--1" both give 0.
// Negative numbers wrap modulo 2^32, so "-2" becomes 4294967294.
const NumberCase kNumberCases[] = {
    {"0", 0u},
    {"46", 46u},
    {"4294967295", 4294967295u},
    {"4294967296", 0u},  // modulo 2^32
    {"4294967297", 1u},
    {"abc", 0u},
    {"", 0u},
    {"  \t\r\n 12", 12u},
    {"12abc", 12u},
    {"1 2", 1u},
    {"0007", 7u},
    // The ConnectionManager's connection, RCS and AVTransport IDs are signed: -1 means "none"
    // and must not read as the valid ID 0.
    {"-1", 4294967295u},
    {"  -2", 4294967294u},
    {"+5", 5u},
    {"- 1", 0u},
    {"--1", 0u},
};

class ParseOutputNumberTable : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseOutputNumberTable, ReadsLeadingDecimal)
{
    // The function returns only the number, so a text without digits cannot be told from "0" here.
    EXPECT_EQ(ParseOutputNumber(GetParam().text), GetParam().expect) << "text: \"" << GetParam().text << "\"";
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseOutputNumberTable, ::testing::ValuesIn(kNumberCases));

TEST(ReadOutputNumber, ReadsElementsOfRealReplies)
{
    Loaded rygel(fixtureBody("rygel-GetSystemUpdateID.resp"));
    ULONG value = 0;
    EXPECT_EQ(ReadOutputNumber(rygel.root, "//Id", &value), S_OK);
    EXPECT_EQ(value, 46u);

    Loaded minidlna(fixtureBody("minidlna-GetCurrentConnectionInfo-0.resp"));
    value = 0;
    EXPECT_EQ(ReadOutputNumber(minidlna.root, "//RcsID", &value), S_OK);
    // This is how "-1" reads as an unsigned 32-bit number.
    EXPECT_EQ(value, 4294967295u);
}

TEST(ReadOutputNumber, MissingElementLeavesTheValueAndNullOutIsEPointer)
{
    Loaded loaded(envelope("<Id>9</Id><Word>abc</Word>"));
    // The start value matches nothing in the reply, so a stray write would show.
    ULONG value = 1234;
    EXPECT_EQ(ReadOutputNumber(loaded.root, "//SystemUpdateID", &value), E_FAIL);
    EXPECT_EQ(value, 1234u);
    EXPECT_EQ(ReadOutputNumber(loaded.root, "//Id", nullptr), E_POINTER);
    // An element that exists but holds no number still succeeds and overwrites the value with 0.
    // Only the HRESULT tells a missing element from a zero.
    EXPECT_EQ(ReadOutputNumber(loaded.root, "//Word", &value), S_OK);
    EXPECT_EQ(value, 0u);
}

struct OpenCase {
    const char* name;
    std::string reply;
    bool expectRoot;
};

// The root's name is not checked: a plain "a" element opens as well as an envelope. The HTML page
// leaves its html element unclosed, and the cut at 120 characters falls inside the start tag of
// u:ActResponse.
const OpenCase kOpenCases[] = {
    {"minidlna reply", fixtureBody("minidlna-GetSystemUpdateID.resp"), true},
    {"gerbera reply without declaration", fixtureBody("gerbera-GetSortCapabilities.resp"), true},
    {"empty", "", false},
    {"white space only", " \r\n", false},
    {"html error page", "<html><body>400 Bad Request</body>", false},
    {"truncated envelope", envelope("<R>x</R>").substr(0, 120), false},
    {"plain text", "Bad Request", false},
    {"raw ampersand", "<a>x & y</a>", true},  // kept as a literal "&", as in descriptions
};

class OpenResponseDocumentTable : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenResponseDocumentTable, GivesTheDocumentElementOnlyForADocument)
{
    auto document = CreateXmlDocument();
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(static_cast<bool>(OpenResponseDocument(*document, GetParam().reply)), GetParam().expectRoot);
}

INSTANTIATE_TEST_SUITE_P(Replies, OpenResponseDocumentTable, ::testing::ValuesIn(kOpenCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p) name += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name;
});

TEST(OpenResponseDocument, ReloadReplacesTheEarlierReply)
{
    // One document is used for all three loads. Loading replaces the tree, so a node kept from an
    // earlier load must not be used afterwards, and only the second root is kept here.
    auto document = CreateXmlDocument();
    ASSERT_TRUE(OpenResponseDocument(*document, envelope("<A>1</A>")));
    const pugi::xml_node root = OpenResponseDocument(*document, envelope("<B>2</B>"));
    BSTR out = nullptr;
    EXPECT_EQ(ReadOutputText(root, "//A", &out), E_FAIL);
    EXPECT_EQ(ReadOutputText(root, "//B", &out), S_OK);
    com::Bstr owned(out);
    EXPECT_FALSE(OpenResponseDocument(*document, "not xml"));
}

TEST(OpenResponseDocument, RefusesReplyOverTheLimit)
{
    std::string big = "<a>";
    // The filler alone equals the limit and the two tags add 7 bytes. The reply is well-formed, so
    // its size is the only reason to refuse it.
    big.append(kMaxResponseDocumentBytes, 'x');
    big += "</a>";
    auto document = CreateXmlDocument();
    EXPECT_FALSE(OpenResponseDocument(*document, big));
}

// The nodes and attributes pugixml builds for `text`, counted on the parsed tree.
std::size_t builtNodes(const std::string& text)
{
    pugi::xml_document document;
    // The parse result is ignored on purpose of the count: pugixml keeps the nodes built before an
    // error, and malformed texts must be covered by the bound too.
    document.load_buffer(text.data(), text.size());
    std::size_t count = 0;
    struct Walker : pugi::xml_tree_walker {
        std::size_t* count;
        bool for_each(pugi::xml_node& node) override
        {
            // The traversal visits every node below the document but not the document node itself.
            // Attributes are not visited as nodes, so they are added by hand.
            ++*count;
            for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) ++*count;
            return true;
        }
    } walker;
    walker.count = &count;
    document.traverse(walker);
    return count;
}

TEST(ResponseNodeBound, NeverBelowWhatTheParserBuilds)
{
    // The texts put "=", ">" and "<" where they are not markup, in attribute values, comments,
    // CDATA and plain text, and also include processing instructions, a DOCTYPE and an unfinished
    // attribute.
    const std::string cases[] = {
        envelope("<Result>&lt;DIDL-Lite&gt;&lt;item id=&quot;1&quot;/&gt;&lt;/DIDL-Lite&gt;</Result>"),
        envelope("<A x=\"1\" y='2' z=\"a>b=c\">t<B/>u<!-- \" = > --><C w=\"=\"/></A>"),
        envelope("<Result><![CDATA[<item id=\"1\"/><item/>]]></Result>"),
        "<?xml version=\"1.0\"?><!DOCTYPE a [<!ELEMENT a ANY>]><a b=\"1\"><?pi x=\"y\"?>text</a>",
        "<a>" + std::string(500, 'x') + "<b c=\"d\" e=\"f\">" + std::string(10, '=') + "</b></a>",
        "<a><b/><b/><b/><b k=\"v\"/></a>",
        "<a b=\"unterminated",
        "",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        // The bound may count too many but never too few, since a low count would let a reply
        // through that builds more nodes than the limit.
        EXPECT_GE(ResponseNodeBound(text, kMaxResponseNodes), builtNodes(text));
    }
}

TEST(ResponseNodeBound, EveryCapturedReplyIsFarBelowTheBound)
{
    for (const char* folder : {"/soap", "/post", "/upload"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::string(KVX_TEST_DATA) + folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            SCOPED_TRACE(entry.path().string());
            // The hundredfold margin keeps the limit from coming near the replies in these
            // folders.
            EXPECT_LT(ResponseNodeBound(text.str(), kMaxResponseNodes), kMaxResponseNodes / 100);
        }
    }
}

// A reply of tiny elements would cost many times its size as a DOM: past the node bound it is
// refused before anything is built, although it is well-formed and far below the byte bound.
TEST(OpenResponseDocument, RefusesReplyPastTheNodeBound)
{
    std::string padding;
    // Half the node limit in elements of 4 bytes each. The shorter reply below takes half of these
    // bytes, which ends between two tags only while the number of elements is even.
    for (std::size_t i = 0; i < kMaxResponseNodes / 2; ++i) padding += "<a/>";
    const std::string justUnder = envelope("<Id>1</Id><pad>" + padding.substr(0, padding.size() / 2) + "</pad>");
    const std::string over = envelope("<Id>1</Id><pad>" + padding + "</pad>");
    // Shows that the byte limit cannot be what refuses the longer reply.
    ASSERT_LT(over.size(), kMaxResponseDocumentBytes / 100);
    EXPECT_LE(ResponseNodeBound(justUnder, kMaxResponseNodes), kMaxResponseNodes);
    // The reply has only half as many padding elements as the limit, so the bound has to count
    // about two or more for each.
    EXPECT_GT(ResponseNodeBound(over, kMaxResponseNodes), kMaxResponseNodes);
    auto document = CreateXmlDocument();
    EXPECT_TRUE(OpenResponseDocument(*document, justUnder));
    EXPECT_FALSE(OpenResponseDocument(*document, over));
}

// The list outputs of `reply` read as the list workers read them (the Result taken out before
// the parse) and as the whole-document path reads them, side by side.
struct ListReading {
    bool opened = false;
    HRESULT hr[4] = {};
    ULONG numbers[3] = {};
    std::u16string result;
    bool operator==(const ListReading&) const = default;
};

// How a list reply is read: whole, as a document; with the Result's text taken out of a reply
// buffer; or taken out of a buffer with room for its BSTR before it, as the list workers do.
enum class How { Whole, Taken, TakenInBlock };

// Gives one reading of the reply by the chosen path. The outputs are read even when the reply was
// refused, so the error codes of the paths are compared too.
ListReading readList(std::string_view reply, How how)
{
    ListReading reading;
    auto document = CreateXmlDocument();
    platform::OwnedBytes bytes;
    bytes.front = how == How::TakenInBlock ? com::bstrRoomBefore(reply.size()) : 0;
    // The block holds the room in front, then the reply, then one spare byte. The front, size and
    // capacity fields must describe this same layout.
    bytes.block.reset(static_cast<char*>(std::malloc(bytes.front + reply.size() + 1)));
    bytes.size = reply.size();
    bytes.capacity = reply.size() + 1;
    std::memcpy(bytes.data(), reply.data(), reply.size());
    // The buffer is handed over only when text is taken out. The whole reading parses the caller's
    // reply and leaves the buffer unused.
    const pugi::xml_node root = how == How::Whole
                                    ? OpenResponseDocument(*document, reply)
                                    : OpenResponseDocumentTakingText(*document, std::move(bytes), "Result");
    reading.opened = static_cast<bool>(root);
    const char* names[] = {"//NumberReturned", "//TotalMatches", "//UpdateID"};
    // Once text has been taken out, the overload that also gets the document is used, because the
    // tree alone no longer has to hold that text. The numbers need it too, since the Result may
    // lie inside one of them.
    for (int i = 0; i < 3; ++i)
        reading.hr[i] = how == How::Whole ? ReadOutputNumber(root, names[i], &reading.numbers[i])
                                          : ReadOutputNumber(*document, root, names[i], &reading.numbers[i]);
    BSTR out = nullptr;
    reading.hr[3] =
        how == How::Whole ? ReadOutputText(root, "//Result", &out) : ReadOutputText(*document, root, "//Result", &out);
    // The temporary Bstr lives until the end of the full expression, so the length is read while
    // the string still exists. Passing the length keeps any NUL inside the text.
    if (SUCCEEDED(reading.hr[3])) reading.result = std::u16string(com::Bstr(out).get(), SysStringLen(out));
    return reading;
}

// The reply read each way that takes its text out, against the whole reading.
void expectSameReadings(std::string_view reply)
{
    // The whole reading is the reference, so this proves agreement and not that the values are
    // right. Tests that need certain values check them separately.
    const ListReading whole = readList(reply, How::Whole);
    EXPECT_TRUE(readList(reply, How::Taken) == whole);
    EXPECT_TRUE(readList(reply, How::TakenInBlock) == whole);
}

// The extra markup goes between the Result and the numbers, which lets a case add a second Result
// or padding without changing the expected 2, 9 and 5.
std::string listReply(const std::string& result, const std::string& after = "")
{
    return envelope("<Result>" + result + "</Result>" + after +
                    "<NumberReturned>2</NumberReturned><TotalMatches>9</TotalMatches><UpdateID>5</UpdateID>");
}

// Every reply is accepted or refused alike and gives the same outputs, whether the Result's
// text is taken out or left to the parser: references of every kind, broken ones, line ends,
// and replies where the first "<Result>" is not the element read, or not one text.
TEST(OpenResponseDocumentTakingText, ReadsExactlyWhatTheParserReads)
{
    // The first entry is used again after the loop, so it must stay first. The reference to
    // 4294967361 is 2^32 + 65, which would show a difference in how overflow is handled. Texts
    // with NULs inside are given with their length, as a plain literal would end at the first NUL.
    const std::string cases[] = {
        listReply("&lt;DIDL-Lite&gt;&lt;item id=&quot;1&quot;&gt;Tom &amp;amp; Jerry&apos;s&lt;/item&gt;"),
        listReply("plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5"),
        listReply("&#65;&#x42;&#X43;&#x;&#;&#12a;&#x1F3B5;&#xD800;&#x110000;&#4294967361;&#0;after"),
        listReply("&#x41&lt;&a&amp;&am&ap&apo&apos&g&gt&l&lt&q&quo&quot&zz;&&;&"),
        listReply("a\r\nb\rc\n\r\r\nd&#13;e"),
        listReply(" \t\r\n  "),
        listReply(""),
        listReply("text<![CDATA[more]]>"),
        listReply("text<b>child</b>tail"),
        listReply("text<!-- c -->tail"),
        listReply("one", "<Result>two</Result>"),
        envelope("<Result/><Result>later</Result><NumberReturned>1</NumberReturned>"),
        envelope("<!-- <Result>in a comment</Result> --><Result>real</Result>"),
        envelope("<a b=\"<Result>\">x</a><Result>real</Result>"),
        envelope("<![CDATA[<Result>]]><Result>real</Result>"),
        envelope("<Result a=\"1\">with attribute</Result>"),
        // The Result inside another output: that output's text holds the Result's.
        envelope("<NumberReturned><Result>42</Result></NumberReturned><TotalMatches>1</TotalMatches>"),
        envelope("<UpdateID><Result>-1&amp;DL</Result>Matches&gt;1</UpdateID><NumberReturned>2</NumberReturned>"),
        envelope("<Result>unclosed</Resul></u:ActResponse>"),
        envelope("<Result>mismatch</Other>"),
        listReply("good") + "<trailing",
        listReply("good").substr(0, listReply("good").size() - 5),
        "<Result>no envelope</Result>",
        "<Result>to the end",
        "<Result>",
        "no document <Result>x</Result>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><Result>caf\xE9</Result></r>",
        std::string("<r><Result>nul\0inside</Result></r>", 34),
        std::string("\xEF\xBB\xBF<r><Result>bom &lt;</Result></r>"),
        std::string("<\0r\0>\0<Result>x</Result>", 25),
        // Unclosed, then NULs and the ">" it lacks: the in-place parse must not take that ">".
        listReply("x").substr(0, listReply("x").size() - 1) + std::string(3, '\0') + ">",
    };
    for (const std::string& reply : cases) {
        SCOPED_TRACE(reply);
        expectSameReadings(reply);
    }
    // Two refusals would also count as equal above, so these lines pin a real value. The doubly
    // escaped ampersand keeps one level, as "&amp;".
    EXPECT_EQ(readList(cases[0], How::TakenInBlock).result, u"<DIDL-Lite><item id=\"1\">Tom &amp; Jerry's</item>");
    EXPECT_TRUE(readList(cases[0], How::TakenInBlock).opened);
}

// Random texts of reference pieces, line ends and bytes of every kind, bounded in count.
TEST(OpenResponseDocumentTakingText, RandomTextsReadAsTheParserReadsThem)
{
    // Pieces can join into whole references, such as "&", "#", "x", "9" and ";", or into broken
    // ones. None contains "<", so a text never opens markup and stays a single run of characters.
    const std::string pieces[] = {"&",   "#",       "x",    "X",    ";",    "amp",  "lt",
                                  "gt",  "quot",    "apos", "a",    "1",    "9",    "F",
                                  "\r",  "\n",      " ",    "\xC3", "\xA9", "\xFF", "&#",
                                  "&#x", "&l",      "p;",   "uot;", "o",    "zz",   "\xF0\x9F\x8E\xB5",
                                  "0",   "FFFFFFFF"};
    // The fixed seed repeats the same texts on each run with one standard library. The
    // distributions may give other texts with another library.
    std::mt19937 random(15);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 24);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // The count is drawn once, before the loop. It may be 0, so the empty text can occur too.
        for (int i = length(random); i > 0; --i) text += pieces[pick(random)];
        SCOPED_TRACE(text);
        const std::string reply = listReply(text);
        expectSameReadings(reply);
        // Stops at the first bad round, so the output shows one failing text instead of thousands.
        if (HasFailure()) break;
    }
}

// A NUL ends an in-place parse early, which then checked the buffer's real last byte: a reply
// cut short before NULs and a ">" was accepted, unlike by the copying parse.
TEST(OpenResponseDocumentInPlace, RefusesWhatTheCopyingParseRefuses)
{
    const std::string whole = listReply("x");
    // The first reply lacks the final ">" of its envelope but has one after three NULs, so the
    // buffer's last byte looks like a proper end. The second is complete before its NULs, and the
    // third is the plain control.
    const std::string replies[] = {whole.substr(0, whole.size() - 1) + std::string(3, '\0') + ">",
                                   whole + std::string(2, '\0') + "junk", whole};
    for (const std::string& reply : replies) {
        auto copied = CreateXmlDocument();
        auto inPlace = CreateXmlDocument();
        platform::OwnedBytes buffer;
        // The allocation is exactly the reply's size, without a terminator or spare byte, so the
        // in-place parse has to manage within it.
        buffer.block.reset(static_cast<char*>(std::malloc(reply.size())));
        buffer.size = buffer.capacity = reply.size();
        std::memcpy(buffer.data(), reply.data(), reply.size());
        // The in-place parse gets its own copy in the buffer, so the copying parse still sees the
        // unchanged reply.
        EXPECT_EQ(static_cast<bool>(OpenResponseDocumentInPlace(*inPlace, std::move(buffer))),
                  static_cast<bool>(OpenResponseDocument(*copied, reply)));
    }
    // The comparison would also hold if both parses accepted this reply, so the refusal is checked
    // by itself.
    EXPECT_FALSE(Loaded(replies[0]).root);
}

// The bounds of the whole reply hold before anything is taken out.
TEST(OpenResponseDocumentTakingText, KeepsTheNodeBound)
{
    std::string padding;
    // One element for each node allowed, so the envelope and the outputs take the reply past the
    // limit whichever way it is read.
    for (std::size_t i = 0; i < kMaxResponseNodes; ++i) padding += "<a/>";
    const std::string over = listReply("&lt;x&gt;", "<pad>" + padding + "</pad>");
    EXPECT_FALSE(readList(over, How::TakenInBlock).opened);
    EXPECT_FALSE(readList(over, How::Whole).opened);
}

// The taken text becomes its BSTR in the reply's block, so it is given once; the numbers stay
// readable after it.
TEST(OpenResponseDocumentTakingText, GivesTheTakenTextOnce)
{
    const std::string reply = listReply("&lt;item/&gt;");
    platform::OwnedBytes bytes;
    bytes.front = com::bstrRoomBefore(reply.size());
    // Unlike in readList, there is no spare byte after the reply, so taking the text must also
    // work when capacity equals size.
    bytes.block.reset(static_cast<char*>(std::malloc(bytes.front + reply.size())));
    bytes.size = bytes.capacity = reply.size();
    std::memcpy(bytes.data(), reply.data(), reply.size());
    auto document = CreateXmlDocument();
    const pugi::xml_node root = OpenResponseDocumentTakingText(*document, std::move(bytes), "Result");
    ASSERT_TRUE(root);
    BSTR out = nullptr;
    ASSERT_EQ(ReadOutputText(*document, root, "//Result", &out), S_OK);
    EXPECT_EQ(com::bstrView(com::Bstr(out).get()), u"<item/>");
    // The string was released with the temporary above, so the old pointer is cleared before it is
    // passed again. It also lets the check below show that the refused read stored nothing.
    out = nullptr;
    EXPECT_EQ(ReadOutputText(*document, root, "//Result", &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    ULONG total = 0;
    // Reads through the overload without the document, so the number must still be in the parsed
    // tree after the Result was given away.
    EXPECT_EQ(ReadOutputNumber(root, "//TotalMatches", &total), S_OK);
    EXPECT_EQ(total, 9u);
}

}  // namespace
}  // namespace kvx::soap
