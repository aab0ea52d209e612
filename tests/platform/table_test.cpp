/*
 * Checks a table from text keys to values of a chosen type: looking up, creating on demand,
 * erasing and visiting entries. The value types include raw pointers, which must start out null,
 * and unique_ptr, which rules out any copying of values inside the table.
 */
#include "platform/table.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace kvx::platform {
namespace {

TEST(TextTable, FindOrAddGivesAnEmptyEntryThenTheSameOne)
{
    TextTable<std::string> table;
    EXPECT_EQ(table.find("uuid:a"), nullptr);
    std::string& entry = table.findOrAdd("uuid:a");
    EXPECT_EQ(entry, "");
    entry = "http://10.0.0.1/d.xml";
    // Equal addresses show that the second call returns the stored entry and not a copy.
    EXPECT_EQ(&table.findOrAdd("uuid:a"), &entry);
    ASSERT_NE(table.find("uuid:a"), nullptr);
    EXPECT_EQ(*table.find("uuid:a"), "http://10.0.0.1/d.xml");
    EXPECT_EQ(table.size(), 1u);

    TextTable<int*> pointers;
    EXPECT_EQ(pointers.findOrAdd("x"), nullptr);  // value-initialised
}

TEST(TextTable, KeysCompareExactly)
{
    TextTable<int> table;
    table.findOrAdd("uuid:A") = 1;
    EXPECT_EQ(table.find("uuid:a"), nullptr);
    EXPECT_EQ(table.find("uuid:A "), nullptr);
    // Length 7 takes in the NUL, so this key is one character longer than the stored one.
    EXPECT_EQ(table.find(std::string_view("uuid:A\0", 7)), nullptr);
    const std::string longer = "uuid:AB";
    // The view ends after "uuid:A" although the buffer goes on with B, so a lookup must go by
    // length and not by a terminator.
    ASSERT_NE(table.find(std::string_view(longer).substr(0, 6)), nullptr);
}

TEST(TextTable, EraseAndForEach)
{
    TextTable<std::unique_ptr<int>> table;
    table.findOrAdd("a") = std::make_unique<int>(1);
    table.findOrAdd("b") = std::make_unique<int>(2);
    table.findOrAdd("c") = std::make_unique<int>(3);
    EXPECT_TRUE(table.erase("b"));
    EXPECT_FALSE(table.erase("b"));
    std::map<std::string, int> seen;
    table.forEach([&](const std::string& key, std::unique_ptr<int>& value) { seen[key] = *value; });
    EXPECT_EQ(seen, (std::map<std::string, int>{{"a", 1}, {"c", 3}}));
    const auto& constTable = table;
    int sum = 0;
    constTable.forEach([&](const std::string&, const std::unique_ptr<int>& value) { sum += *value; });
    EXPECT_EQ(sum, 4);
    table.clear();
    EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace kvx::platform
