// The component's registration: exactly its keys and values, written over older ones, and
// removed again without touching anyone else's keys.
#include "component/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "com/support/com_test_support.h"

namespace kvx::component {
namespace {

using test::dumpRegistry;
using ::testing::UnorderedElementsAreArray;

// Absolute on purpose: registerServer answers E_INVALIDARG to a relative path, as a test below
// checks.
const std::string kModule = "/opt/kvx/lib/libkvxcps.so";
// The dumps are compared as exact strings, so the case of the letters matters here, although
// lookups in the registry ignore it.
const std::string kClass = "CLSID\\{BBD62E76-F850-41B6-85EC-AF2490F99951}";
const std::string kLib = "TypeLib\\{AF3DA233-BEAB-45B4-AC5F-EC851AF1474E}";

// Each entry has the form that dumpRegistry prints: a bare path for a key, "path @ text" for its
// default value, "path [name] text" for a named value. Keys that only serve as parents, such as
// "CLSID" or the library's "1.0\0", need an entry too, because creating a path also creates the
// keys above it.
std::vector<std::string> expectedKeys(const std::string& module)
{
    return {
        "CLSID",
        kClass,
        kClass + " @ KVXCPS Class",
        kClass + "\\InprocServer32",
        kClass + "\\InprocServer32 @ " + module,
        kClass + "\\InprocServer32 [ThreadingModel] Both",
        kClass + "\\ProgID",
        kClass + "\\ProgID @ KVXCPS.KVXCPS.1",
        kClass + "\\TypeLib",
        kClass + "\\TypeLib @ {AF3DA233-BEAB-45B4-AC5F-EC851AF1474E}",
        kClass + "\\VersionIndependentProgID",
        kClass + "\\VersionIndependentProgID @ KVXCPS.KVXCPS",
        "KVXCPS.KVXCPS",
        "KVXCPS.KVXCPS @ KVXCPS Class",
        "KVXCPS.KVXCPS\\CLSID",
        "KVXCPS.KVXCPS\\CLSID @ {BBD62E76-F850-41B6-85EC-AF2490F99951}",
        "KVXCPS.KVXCPS\\CurVer",
        "KVXCPS.KVXCPS\\CurVer @ KVXCPS.KVXCPS.1",
        "KVXCPS.KVXCPS.1",
        "KVXCPS.KVXCPS.1 @ KVXCPS Class",
        "KVXCPS.KVXCPS.1\\CLSID",
        "KVXCPS.KVXCPS.1\\CLSID @ {BBD62E76-F850-41B6-85EC-AF2490F99951}",
        "TypeLib",
        kLib,
        kLib + "\\1.0",
        kLib + "\\1.0 @ KVXCPS 1.0 Type Library",
        kLib + "\\1.0\\0",
        kLib + "\\1.0\\0\\linux64",
        kLib + "\\1.0\\0\\linux64 @ " + module,
        kLib + "\\1.0\\FLAGS",
        kLib + "\\1.0\\FLAGS @ 0",
    };
}

// Keys of other components that must survive both directions.
void addForeignKeys(com::Registry& r)
{
    // ASSERT_EQ returns from the function it stands in, so this helper has to return void, and a
    // failure here ends the helper but not the calling test.
    ASSERT_EQ(r.setDefaultValue("CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", "/other.so"), S_OK);
    ASSERT_EQ(r.setDefaultValue("Other.Thing.1\\CLSID", "{11111111-2222-3333-4444-555555555555}"), S_OK);
    ASSERT_EQ(r.setDefaultValue("TypeLib\\{99999999-0000-0000-0000-000000000000}\\2.0", "Other Library"), S_OK);
}

// Built through addForeignKeys on an in-memory registry, so the expectation includes the parent
// keys that arise implicitly and follows when the foreign keys change.
std::vector<std::string> foreignKeys()
{
    com::Registry r;
    addForeignKeys(r);
    return dumpRegistry(r);
}

// Both lists hold "CLSID" and "TypeLib", while the dump of one registry shows each key once.
// UnorderedElementsAreArray counts duplicates, so plain concatenation would demand two "CLSID"
// lines and fail.
std::vector<std::string> merged(std::vector<std::string> a, const std::vector<std::string>& b)
{
    for (const auto& line : b)
        if (std::find(a.begin(), a.end(), line) == a.end()) a.push_back(line);
    return a;
}

class RegistrationTest : public ::testing::Test {
protected:
    // Loads the file afresh, so the tests judge what reached the disk. It uses EXPECT_EQ because
    // ASSERT_EQ cannot stand in a function that returns a value.
    com::Registry read()
    {
        com::Registry r;
        EXPECT_EQ(com::readRegistry(file_, r), S_OK);
        return r;
    }

    // The order of these members matters: file_ is built from dir_, and env_ from file_.
    // Destruction runs the other way, so the variable is restored before the directory goes.
    test::TempDir dir_;
    std::string file_ = dir_.file("registry");
    // registerServer and unregisterServer take no registry path. This variable is what steers them
    // to the scratch file instead of the user's own registry.
    test::ScopedEnv env_{"KVXCPS_REGISTRY", file_};
};

TEST_F(RegistrationTest, WritesExactlyTheRegistrationKeys)
{
    ASSERT_EQ(registerServer(kModule), S_OK);
    EXPECT_THAT(dumpRegistry(read()), UnorderedElementsAreArray(expectedKeys(kModule)));
}

TEST_F(RegistrationTest, KeepsOtherKeysAndReplacesAnOlderClassKey)
{
    com::Registry before;
    addForeignKeys(before);
    // What an older registration of ours may have left: a value and a key no longer written.
    ASSERT_EQ(before.setValue(kClass + "\\InprocServer32", "Stale", "1"), S_OK);
    // LocalServer32 is not in expectedKeys, so overwriting the values one by one would leave it
    // behind. The test passes only if the old class key goes with everything below it.
    ASSERT_EQ(before.setDefaultValue(kClass + "\\LocalServer32", "/old/server"), S_OK);
    ASSERT_EQ(before.setDefaultValue(kClass + "\\InprocServer32", "/old/libkvxcps.so"), S_OK);
    ASSERT_EQ(com::writeRegistry(file_, before), S_OK);

    ASSERT_EQ(registerServer(kModule), S_OK);
    EXPECT_THAT(dumpRegistry(read()), UnorderedElementsAreArray(merged(expectedKeys(kModule), foreignKeys())));
}

TEST_F(RegistrationTest, RegisteringTwiceChangesNothing)
{
    ASSERT_EQ(registerServer(kModule), S_OK);
    const auto first = test::readFile(file_);
    ASSERT_EQ(registerServer(kModule), S_OK);
    // Compares the bytes of the file, so a change in order or layout would show as well as a
    // change in content.
    EXPECT_EQ(test::readFile(file_), first);
}

TEST_F(RegistrationTest, UnregisterRemovesOursOnly)
{
    com::Registry before;
    addForeignKeys(before);
    ASSERT_EQ(com::writeRegistry(file_, before), S_OK);
    ASSERT_EQ(registerServer(kModule), S_OK);
    ASSERT_EQ(unregisterServer(), S_OK);
    // "CLSID" and "TypeLib" stay, as do the other library and class.
    EXPECT_THAT(dumpRegistry(read()), UnorderedElementsAreArray(foreignKeys()));
}

TEST_F(RegistrationTest, UnregisterKeepsTheLibraryKeyWhileAnotherVersionIsThere)
{
    ASSERT_EQ(registerServer(kModule), S_OK);
    com::Registry r = read();
    ASSERT_EQ(r.setDefaultValue(kLib + "\\2.0", "a later version"), S_OK);
    ASSERT_EQ(com::writeRegistry(file_, r), S_OK);
    ASSERT_EQ(unregisterServer(), S_OK);
    // Only "1.0" and what lies below it goes from the library. kLib itself stays because "2.0"
    // still hangs under it, and "CLSID" stays although it is now empty.
    const std::vector<std::string> expected = {"CLSID", "TypeLib", kLib, kLib + "\\2.0",
                                               kLib + "\\2.0 @ a later version"};
    EXPECT_THAT(dumpRegistry(read()), UnorderedElementsAreArray(expected));
}

TEST_F(RegistrationTest, UnregisterWithNothingRegisteredWritesNothing)
{
    EXPECT_EQ(unregisterServer(), S_OK);
    // readFile gives nullopt for a file that cannot be opened, so this checks that no file was
    // created, not that it is empty.
    EXPECT_FALSE(test::readFile(file_));
}

TEST_F(RegistrationTest, RefusesARelativeModulePath)
{
    EXPECT_EQ(registerServer("libkvxcps.so"), E_INVALIDARG);
    EXPECT_EQ(registerServer(""), E_INVALIDARG);
    EXPECT_FALSE(test::readFile(file_));
}

TEST_F(RegistrationTest, CorruptRegistryIsNotOverwritten)
{
    ASSERT_TRUE(test::writeFile(file_, "garbage\n"));
    // Both directions have to read the registry before they edit it, so text that does not parse
    // stops them before a write.
    EXPECT_EQ(registerServer(kModule), REGDB_E_READREGDB);
    EXPECT_EQ(unregisterServer(), REGDB_E_READREGDB);
    EXPECT_EQ(test::readFile(file_), "garbage\n");
}

}  // namespace
}  // namespace kvx::component
