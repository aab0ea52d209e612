// GUID registry text: the canonical form, and what the parser refuses.
#include "platform/com/guid.h"

#include <kvxcps/interfaces.h>

#include <gtest/gtest.h>

namespace kvx::com {
namespace {

TEST(GuidText, FormatsBracedUpperCase)
{
    EXPECT_EQ(guidToString(CLSID_KVXCPS), "{BBD62E76-F850-41B6-85EC-AF2490F99951}");
    EXPECT_EQ(guidToString(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
    EXPECT_EQ(guidToString(LIBID_KVXCPSLib), "{AF3DA233-BEAB-45B4-AC5F-EC851AF1474E}");
}

TEST(GuidText, ParsesWhatItFormatsAndOtherCases)
{
    for (const GUID& g : {CLSID_KVXCPS, IID_IKVXCPS, IID_IKVXCPS2, IID_IKVXCPSLocal, IID_IKVXCPSEvent,
                          IID_IKVXUpnpDevice, IID_IUnknown, IID_IClassFactory}) {
        const auto parsed = guidFromString(guidToString(g));
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(*parsed == g) << guidToString(g);
    }
    const auto lower = guidFromString("{bbd62e76-f850-41b6-85ec-af2490f99951}");
    ASSERT_TRUE(lower);
    EXPECT_TRUE(*lower == CLSID_KVXCPS);
    const auto bare = guidFromString("BBD62E76-F850-41B6-85EC-AF2490F99951");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(*bare == CLSID_KVXCPS);
}

TEST(GuidText, RefusesMalformedText)
{
    const char* bad[] = {
        "",
        "{}",
        "{BBD62E76-F850-41B6-85EC-AF2490F99951",    // missing closing brace
        "BBD62E76-F850-41B6-85EC-AF2490F99951}",    // missing opening brace
        "{BBD62E76-F850-41B6-85EC-AF2490F9995}",    // one digit short
        "{BBD62E76-F850-41B6-85EC-AF2490F999511}",  // one digit long
        "{BBD62E76-F850-41B6-85ECAAF2490F99951}",   // dash replaced
        "{BBD62E7-6F850-41B6-85EC-AF2490F99951}",   // dash moved
        "{GBD62E76-F850-41B6-85EC-AF2490F99951}",   // not hexadecimal
        "{BBD62E76-F850-41B6-85EC-AF2490F9995 }",   // space
        " {BBD62E76-F850-41B6-85EC-AF2490F99951}",  // leading space
        "(BBD62E76-F850-41B6-85EC-AF2490F99951)",   // wrong brackets
    };
    for (const char* text : bad) EXPECT_FALSE(guidFromString(text)) << text;
}

}  // namespace
}  // namespace kvx::com
