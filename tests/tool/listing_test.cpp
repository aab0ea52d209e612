// What browse and search print, byte for byte: for the Results that minidlna, gerbera and rygel
// really send (their replies as captured, under tests/data), the tool tests' own root and texts
// that reach every escape, number and nesting edge, in each of the four formats, against the
// records kept in tests/data/listing. Each Result takes the tool's own steps: a BSTR, to UTF-8,
// read, every object formatted.
//
// The kept records were written by the tool before its listing was made fast; with
// KVX_WRITE_LISTINGS=DIR the test writes what the tool prints now into DIR instead (and skips).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "didl_output.h"
#include "didl_reader.h"
#include "text.h"

namespace {

using kvxtool::ObjectFormat;

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The Result argument of a captured SOAP reply (the HTTP head and envelope taken off).
std::string resultOf(const std::string& reply)
{
    const std::size_t body = reply.find("\r\n\r\n");
    pugi::xml_document document;
    if (body == std::string::npos || !document.load_string(reply.c_str() + body + 4)) return {};
    return document.select_node("//Result").node().text().get();
}

// Everything the tool prints for `result` in the four formats, one after the other, each under
// a heading of its own.
std::string listings(BSTR result)
{
    const std::string text = kvxtool::Utf8(result);
    kvxdidl::Document document;
    std::string error;
    if (!kvxdidl::Read(text, document, error)) return "not DIDL-Lite: " + error + "\n";
    std::string out;
    const std::pair<const char*, ObjectFormat> formats[] = {{"line", ObjectFormat::Line},
                                                            {"details", ObjectFormat::Details},
                                                            {"json", ObjectFormat::Json},
                                                            {"whole json", ObjectFormat::WholeJson}};
    for (const auto& [name, format] : formats) {
        out += std::string("## ") + name + "\n";
        kvxtool::AppendDidlObjects(document, format, out);
    }
    return out;
}

struct Case {
    std::string name;      // the record's file, tests/data/listing/NAME.txt
    std::u16string utf16;  // the Result as the component hands it over
};

std::vector<Case> cases()
{
    const std::string data = KVX_TEST_DATA;
    std::vector<Case> out;
    const char* replies[] = {"didl/gerbera-Browse-root-meta",
                             "didl/gerbera-Browse-track-meta",
                             "didl/gerbera-all-audio-after-expiry",
                             "didl/gerbera-big-meta",
                             "didl/gerbera-big-past-end",
                             "didl/minidlna-Browse-root-meta",
                             "didl/minidlna-amp-escaped-Search",
                             "didl/minidlna-amp-raw-Search",
                             "didl/minidlna-big-meta",
                             "didl/rygel-Browse-photo-meta",
                             "didl/rygel-Search-audio",
                             "didl/rygel-amp-escaped-Search",
                             "didl/rygel-amp-raw-Search",
                             "didl/rygel-big-meta-check",
                             "didl/rygel-big-meta",
                             "didl/rygel-stype-v1-on-newer",
                             "post/gerbera-Browse-root-children",

                             "post/minidlna-Browse-root-children",
                             "post/minidlna-Search-audio",
                             "post/rygel-Browse-root-children",
                             "post/rygel-Browse-root-meta"};
    for (const char* reply : replies) {
        const std::string result = resultOf(fileText(data + "/" + reply + ".resp"));
        EXPECT_FALSE(result.empty()) << reply;
        const std::string name = reply;
        out.push_back({name.substr(name.find('/') + 1), kvxtool::Utf16FromUtf8(result)});
    }
    for (const char* text : {"tool-root", "edge-cases"})
        out.push_back({text, kvxtool::Utf16FromUtf8(fileText(data + "/didl/" + text + ".xml"))});
    // What only UTF-16 can hold: lone surrogates, and a NUL (which printf's "%s" stops at) in a
    // title and in an attribute's name.
    out.push_back({"utf16-odd", std::u16string(u"<DIDL-Lite><item id=\"a\xD800") + u"b\" n" + char16_t(0) +
                                    u"m=\"v\"><dc:title>x" + char16_t(0) +
                                    u"y\xDC00z\xD83D\xDE00</dc:title><upnp:class>c</upnp:class>"
                                    u"<res protocolInfo=\"p\xDBFF\">u</res></item><item id=\"next\"/></DIDL-Lite>"});
    return out;
}

TEST(Listing, PrintsWhatItPrintedBeforeForEveryResultByteForByte)
{
    const char* write = std::getenv("KVX_WRITE_LISTINGS");
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        BSTR result =
            SysAllocStringLen(reinterpret_cast<const OLECHAR*>(c.utf16.data()), static_cast<UINT>(c.utf16.size()));
        ASSERT_NE(result, nullptr);
        const std::string printed = listings(result);
        SysFreeString(result);
        if (write) {
            std::ofstream(std::string(write) + "/" + c.name + ".txt", std::ios::binary) << printed;
            continue;
        }
        const std::string kept = fileText(std::string(KVX_TEST_DATA) + "/listing/" + c.name + ".txt");
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(printed, kept);
    }
    if (write) GTEST_SKIP() << "wrote the listings into " << write;
}

}  // namespace
