// The exported BSTR functions (layout, lengths, embedded NULs, null handling), the owning
// Bstr handle and the UTF-8 conversions over BSTRs.
#include "platform/com/bstr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace kvx::com {
namespace {

uint32_t bytePrefix(BSTR b)
{
    uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<const char*>(b) - sizeof prefix, sizeof prefix);
    return prefix;
}

TEST(SysAllocString, CopiesTextWithBytePrefixAndTerminator)
{
    Bstr b(SysAllocString(u"hello"));
    ASSERT_TRUE(b);
    EXPECT_EQ(SysStringLen(b.get()), 5u);
    EXPECT_EQ(bytePrefix(b.get()), 10u);
    EXPECT_EQ(std::u16string(b.get()), u"hello");
    EXPECT_EQ(b.get()[5], u'\0');
}

TEST(SysAllocString, NullAndEmpty)
{
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    Bstr empty(SysAllocString(u""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(SysStringLen(empty.get()), 0u);
    EXPECT_EQ(empty.get()[0], u'\0');
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);  // allowed, does nothing
}

TEST(SysAllocStringLen, KeepsEmbeddedNuls)
{
    const char16_t text[] = {u'a', u'\0', u'b', u'\0'};
    Bstr b(SysAllocStringLen(text, 3));
    ASSERT_TRUE(b);
    EXPECT_EQ(SysStringLen(b.get()), 3u);
    EXPECT_EQ(bytePrefix(b.get()), 6u);
    EXPECT_EQ(bstrView(b.get()), std::u16string_view(text, 3));
    EXPECT_EQ(b.get()[3], u'\0');
    // A NUL-terminated copy stops at the first NUL, as a C reader would.
    Bstr copy(SysAllocString(b.get()));
    EXPECT_EQ(SysStringLen(copy.get()), 1u);
}

TEST(SysAllocStringLen, NullSourceGivesZeroedString)
{
    Bstr b(SysAllocStringLen(nullptr, 4));
    ASSERT_TRUE(b);
    EXPECT_EQ(SysStringLen(b.get()), 4u);
    for (UINT i = 0; i <= 4; ++i) EXPECT_EQ(b.get()[i], u'\0') << i;
    Bstr empty(SysAllocStringLen(nullptr, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(SysStringLen(empty.get()), 0u);
}

TEST(SysAllocStringLen, RefusesLengthsThePrefixCannotHold)
{
    EXPECT_EQ(SysAllocStringLen(nullptr, kMaxBstrUnits + 1), nullptr);
    EXPECT_EQ(SysAllocStringLen(u"x", 0xFFFFFFFFu), nullptr);
}

TEST(BstrHandle, MovesOwnershipAndFreesOnce)
{
    Bstr a(SysAllocString(u"one"));
    BSTR raw = a.get();
    Bstr b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    Bstr c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    c = Bstr(SysAllocString(u"two"));  // frees "one"
    EXPECT_EQ(c.utf8(), "two");
    BSTR released = c.release();
    EXPECT_FALSE(c);
    EXPECT_EQ(SysStringLen(released), 3u);
    SysFreeString(released);
}

// A callee writing through out() must not leak what the handle held before.
HRESULT produce(BSTR* out)
{
    *out = SysAllocString(u"fresh");
    return S_OK;
}

TEST(BstrHandle, OutFreesPreviousValue)
{
    Bstr b(SysAllocString(u"old"));
    ASSERT_EQ(produce(b.out()), S_OK);
    EXPECT_EQ(b.utf8(), "fresh");
    b.reset(b.get());  // resetting to the held string keeps it
    EXPECT_EQ(b.utf8(), "fresh");
}

TEST(BstrUtf8, RoundTripsWholeStrings)
{
    const std::string withNul("a\0b\xC3\xA9", 5);
    Bstr b(bstrFromUtf8(withNul));
    ASSERT_TRUE(b);
    EXPECT_EQ(b.length(), 4u);
    EXPECT_EQ(utf8FromBstr(b.get()), withNul);

    Bstr empty(bstrFromUtf8(""));
    ASSERT_TRUE(empty);  // empty is not null
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_EQ(utf8FromBstr(nullptr), "");
}

TEST(BstrUtf8, ReplacesIllFormedInput)
{
    Bstr b = Bstr::fromUtf8("x\xC0\x80y\xF0\x9F\x98\x80");
    EXPECT_EQ(bstrView(b.get()), std::u16string_view(u"x\xFFFD\xFFFDy\xD83D\xDE00"));
    EXPECT_EQ(b.utf8(), "x\xEF\xBF\xBD\xEF\xBF\xBDy\xF0\x9F\x98\x80");
}

// `text` in a block from malloc, `front` bytes into it, with `after` bytes of room past it.
platform::OwnedBytes inBlock(std::string_view text, std::size_t front, std::size_t after = 0)
{
    platform::OwnedBytes bytes;
    bytes.block.reset(static_cast<char*>(std::malloc(front + text.size() + after)));
    bytes.front = front;
    bytes.size = text.size();
    bytes.capacity = text.size() + after;
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

// Converted where it lies (room enough before it) or copied (too little, or not in the block),
// the text gives the BSTR bstrFromUtf8 gives, terminated, whatever its bytes.
TEST(BstrUtf8InBlock, GivesWhatACopyGives)
{
    std::string ascii;
    for (int i = 0; i < 4000; ++i) ascii += static_cast<char>('a' + i % 26);
    const std::string texts[] = {
        ascii,
        ascii + "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5" + ascii.substr(0, 37),
        std::string(300, '\xFF') + ascii.substr(0, 100),
        "x\xC0\x80y\xF0\x9F\x98\x80",
        std::string("a\0b", 3),
        "",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        const Bstr expected(bstrFromUtf8(text));
        ASSERT_TRUE(expected);
        for (const std::size_t front : {bstrRoomBefore(text.size()), bstrRoomBefore(text.size()) - 1, std::size_t{0}}) {
            platform::OwnedBytes bytes = inBlock(text, front);
            const std::string_view where = bytes.view();
            const Bstr converted(bstrFromUtf8InBlock(std::move(bytes), where));
            ASSERT_TRUE(converted) << front;
            EXPECT_EQ(bstrView(converted.get()), bstrView(expected.get())) << front;
            EXPECT_EQ(converted.get()[converted.length()], u'\0') << front;
        }
        // A text outside the block is copied, the block freed.
        const Bstr copied(bstrFromUtf8InBlock(inBlock("other", 64), text));
        EXPECT_EQ(bstrView(copied.get()), bstrView(expected.get()));
    }
}

}  // namespace
}  // namespace kvx::com
