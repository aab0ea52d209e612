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
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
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
        kvxtool::AppendDidlObjects(document.objects, format, out);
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

// Random objects, with every kind of text the writers treat apart (control characters, quotes,
// backslashes, UTF-8 of each length, bytes that are not UTF-8, repeated attribute names), give
// the same records as the functions that print one object.
class RandomObjects {
public:
    explicit RandomObjects(uint32_t seed) : random_(seed) {}

    kvxdidl::Object object()
    {
        kvxdidl::Object o;
        o.container = pick(2) == 0;
        o.attributes = attributes();
        for (auto* field : {&o.id, &o.parentID, &o.refID, &o.title, &o.upnpClass, &o.creator, &o.artist, &o.album,
                            &o.genre, &o.date, &o.albumArtURI})
            if (pick(3) != 0) *field = text();
        if (pick(2) == 0) o.childCount = number<uint32_t>();
        if (pick(2) == 0) o.originalTrackNumber = number<uint32_t>();
        for (std::size_t n = pick(3); n > 0; --n) {
            kvxdidl::Resource r;
            r.uri = text();
            for (auto* field : {&r.protocolInfo, &r.duration, &r.resolution})
                if (pick(2) == 0) *field = text();
            if (pick(2) == 0) r.size = number<uint64_t>();
            for (auto* field : {&r.bitrate, &r.sampleFrequency, &r.nrAudioChannels, &r.bitsPerSample})
                if (pick(2) == 0) *field = number<uint32_t>();
            o.resources.push_back(r);
        }
        for (std::size_t n = pick(4); n > 0; --n) o.properties.push_back({text(), text(), attributes()});
        return o;
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    template <typename Number>
    Number number()
    {
        const Number edges[] = {0, 1, 9, 10, std::numeric_limits<Number>::max()};
        return pick(2) == 0 ? edges[pick(5)] : std::uniform_int_distribution<Number>()(random_);
    }

    std::string text()
    {
        using namespace std::string_view_literals;
        static const std::string_view pieces[] = {"a",
                                                  "Track 12",
                                                  " ",
                                                  "\t",
                                                  "\n",
                                                  "\r",
                                                  "\b",
                                                  "\f",
                                                  "\0"sv,
                                                  "\x01",
                                                  "\x1f",
                                                  "\x7f",
                                                  "\"",
                                                  "\\",
                                                  "/",
                                                  "&",
                                                  "<",
                                                  "\xC3\xA9",
                                                  "\xE2\x80\x99",
                                                  "\xF0\x9F\x98\x80",
                                                  "\xED\x9F\xBF",
                                                  "\xEF\xBF\xBF",
                                                  "\xF4\x8F\xBF\xBF",
                                                  "0123456789abcdef"};
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate,
        // past U+10FFFF, bytes that never start one.
        static const char* const broken[] = {
            "\x80", "\xC3", "\xE2\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xF8\x88\x80\x80\x80"};
        std::string out;
        for (std::size_t n = pick(12); n > 0; --n) out += pieces[pick(std::size(pieces))];
        if (pick(12) == 0) out.insert(pick(out.size() + 1), broken[pick(std::size(broken))]);
        return out;
    }

    std::vector<kvxdidl::Attribute> attributes()
    {
        static const char* const names[] = {"id", "parentID", "a", "dlna:x", "\"q\""};
        std::vector<kvxdidl::Attribute> out;
        for (std::size_t n = pick(5); n > 0; --n) out.push_back({pick(4) == 0 ? text() : names[pick(5)], text()});
        return out;
    }

    std::mt19937 random_;
};

TEST(Listing, EachFormatWritesWhatThePrintOfOneObjectGives)
{
    constexpr int kObjects = 3000;
    RandomObjects random(20261225);
    for (int i = 0; i < kObjects; ++i) {
        kvxdidl::Document document;
        document.objects.push_back(random.object());
        const kvxdidl::Object& object = document.objects.back();
        const auto records = [&document](ObjectFormat format) {
            std::string out;
            kvxtool::AppendDidlObjects(document.objects, format, out);
            return out;
        };
        const std::string details = kvxtool::DidlObjectDetails(object);
        ASSERT_EQ(records(ObjectFormat::Line), kvxtool::DidlObjectLine(object) + "\n") << i;
        ASSERT_EQ(records(ObjectFormat::Details), std::string(details.c_str())) << i;
        ASSERT_EQ(records(ObjectFormat::Json), kvxtool::JsonLine(kvxtool::DidlObjectJson(object, false)) + "\n") << i;
        ASSERT_EQ(records(ObjectFormat::WholeJson), kvxtool::JsonLine(kvxtool::DidlObjectJson(object, true)) + "\n")
            << i;
    }
}

}  // namespace
