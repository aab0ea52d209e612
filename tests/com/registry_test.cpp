// The file-backed registry: the text format both ways, editing, the file's location, atomic
// replacement, refusal of corrupt files, and two processes writing at once.
#include "platform/com/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "com/support/com_test_support.h"

namespace kvx::com {
namespace {

using test::dumpRegistry;
using test::readFile;
using test::TempDir;
using test::writeFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Values that need escaping or that a careless parser would cut.
const std::string kTricky[] = {
    "",
    "plain",
    "with \"quotes\" and \\backslashes\\",
    "line\nbreak\r\nand\ttab",
    std::string("nul\0inside", 10),
    "\x01\x1F\x7F control",
    "  spaces at both ends  ",
    "= # [section] ; @",
    "caf\xC3\xA9 \xE2\x82\xAC",
    "\\x41 is not an escape here",
    "trailing backslash\\",
};

TEST(RegistryText, RoundTripsTrickyNamesAndValues)
{
    Registry reg;
    int i = 0;
    for (const std::string& text : kTricky) {
        // The running number gives each text a key of its own, so no text replaces an earlier one.
        const std::string key = "Root\\Key" + std::to_string(i++);
        ASSERT_EQ(reg.setDefaultValue(key, text), S_OK);
        // An empty name stands for the default value, so without this check the "!" would
        // overwrite the empty default set just above.
        if (!text.empty()) {
            ASSERT_EQ(reg.setValue(key, text, text + "!"), S_OK);
        }
    }
    // Brackets, a semicolon and an equals sign also have a meaning in the file format, so a key
    // line must not end at the first "]".
    ASSERT_EQ(reg.setValue("Odd [key] name; with = signs", "n", "v"), S_OK);

    Registry back;
    ASSERT_TRUE(back.parse(reg.serialize()));
    // The dump compares the content, the second serialize the text: writing what was parsed must
    // give the same file again.
    EXPECT_EQ(dumpRegistry(back), dumpRegistry(reg));
    EXPECT_EQ(back.serialize(), reg.serialize());
}

TEST(RegistryText, WritesOneKeyLinePerKey)
{
    Registry reg;
    ASSERT_EQ(reg.setDefaultValue("A\\B", "x\"y"), S_OK);
    ASSERT_EQ(reg.setValue("A\\B", "Mode", "tab\there"), S_OK);
    const std::string text = reg.serialize();
    // Whatever precedes the first key line is left out of the comparison. The match starts at the
    // line break, which is why the expected text begins with one.
    const std::size_t body = text.find("\n[");
    ASSERT_NE(body, std::string::npos);
    // The parent "A" was never set directly but gets its own line. A blank line separates the
    // keys, and the default value comes before the named one.
    EXPECT_EQ(text.substr(body), "\n[A]\n\n[A\\B]\n@ = \"x\\\"y\"\n\"Mode\" = \"tab\\there\"\n");
}

TEST(RegistryText, AcceptsHandEditedLayout)
{
    Registry reg;
    // The text mixes CRLF and LF, blanks and tabs around the tokens, a repeated section and a last
    // line without a line break. "w\x41" reads as "wA", but the second section continues the
    // first, and its "name" is the same value as "Name". So the data becomes "last wins" while the
    // first spelling of the name stays.
    ASSERT_TRUE(
        reg.parse("# comment\r\n\r\n  [One\\Two]  \r\n\t@=\"v\"\r\n  \"Name\"\t =  \"w\\x41\"  \r\n"
                  "[One\\Two]\n\"name\" = \"last wins\""));
    EXPECT_THAT(dumpRegistry(reg), ElementsAre("One", "One\\Two", "One\\Two @ v", "One\\Two [Name] last wins"));
}

TEST(RegistryText, RefusesMalformedText)
{
    const char* bad[] = {
        "@ = \"value before any key\"",
        "[]",
        "[open",
        "[a\\\\b]",
        "[\\a]",
        "[a\\]",
        "[a]\nnot a value line",
        "[a]\n@ = unquoted",
        "[a]\n@ = \"unterminated",
        "[a]\n@ \"missing equals\"",
        "[a]\n@ = \"x\" trailing",
        "[a]\n@ = \"bad \\q escape\"",
        "[a]\n@ = \"short \\x4\"",
        "[a]\n@ = \"hex \\xZZ\"",
        "[a]\n@ = \"ends in backslash\\\"",
        "[a]\n\"\" = \"empty name\"",
        "[a]\n@ = \"raw\x01control\"",
        "[a\x01]",
    };
    for (const char* text : bad) {
        // A new object for each text, so that the check for emptiness below cannot see keys from
        // an earlier round.
        Registry reg;
        EXPECT_FALSE(reg.parse(text)) << text;
        // Many of these texts start with a valid "[a]". A refused parse must not leave that key
        // behind, or a caller could go on with half a registry.
        EXPECT_TRUE(reg.keys().empty()) << text;
    }
}

TEST(RegistryEdit, LooksUpWithoutRegardToCase)
{
    Registry reg;
    ASSERT_EQ(reg.setValue("CLSID\\{ABC}\\InprocServer32", "ThreadingModel", "Both"), S_OK);
    // Every part is spelled differently from the line above, yet it addresses the same key and
    // value, so the data is replaced and no second entry appears.
    ASSERT_EQ(reg.setValue("clsid\\{abc}\\inprocserver32", "threadingmodel", "Apartment"), S_OK);
    EXPECT_EQ(reg.value("Clsid\\{Abc}\\InprocServer32", "THREADINGMODEL"), "Apartment");
    // The spelling of the first creation is kept.
    EXPECT_THAT(dumpRegistry(reg), ElementsAre("CLSID", "CLSID\\{ABC}", "CLSID\\{ABC}\\InprocServer32",
                                               "CLSID\\{ABC}\\InprocServer32 [ThreadingModel] Apartment"));
}

TEST(RegistryEdit, EmptyNameIsTheDefaultValue)
{
    Registry reg;
    ASSERT_EQ(reg.setValue("K", "", "d"), S_OK);
    EXPECT_EQ(reg.defaultValue("K"), "d");
    // A missing key and a missing value in an existing key, on the next line, both come back as an
    // empty optional, not as an error.
    EXPECT_FALSE(reg.defaultValue("Missing"));
    EXPECT_FALSE(reg.value("K", "other"));
}

TEST(RegistryEdit, DeletesOnlyTheSubtree)
{
    Registry reg;
    // "ab", "a.b" and "a b\c" begin with the letter "a" but do not lie under the key "a". In byte
    // order a space and "." come before the backslash, so "a b" and "a.b" sort between "a" and
    // "a\b". Deleting by bare prefix would take them too, and stopping at the first stranger would
    // miss "a\b".
    for (const char* path : {"a\\b\\c", "ab", "a.b", "a b\\c", "x\\a\\b"}) ASSERT_EQ(reg.createKey(path), S_OK);
    ASSERT_EQ(reg.setDefaultValue("a", "gone"), S_OK);
    EXPECT_FALSE(reg.isLeaf("a"));
    // The upper-case spelling shows that deletion folds case as lookups do. The default value set
    // on "a" goes along with the key.
    reg.deleteTree("A");
    EXPECT_THAT(dumpRegistry(reg), ElementsAre("a b", "a b\\c", "a.b", "ab", "x", "x\\a", "x\\a\\b"));
    // Deleting a key that does not exist changes nothing.
    reg.deleteTree("not there");
    EXPECT_TRUE(reg.isLeaf("x\\a\\b"));
}

TEST(RegistryEdit, RefusesMalformedPaths)
{
    Registry reg;
    // The last path has no forbidden character and is refused for its length alone.
    const std::string bad[] = {"", "\\lead", "trail\\", "dou\\\\ble", "new\nline", std::string(5000, 'k')};
    for (const auto& path : bad) {
        EXPECT_EQ(reg.createKey(path), E_INVALIDARG) << path;
        EXPECT_EQ(reg.setDefaultValue(path, "v"), E_INVALIDARG) << path;
        EXPECT_EQ(reg.setValue(path, "n", "v"), E_INVALIDARG) << path;
    }
    // The check has to come before any parent is created: "trail\" must not leave a key "trail"
    // behind.
    EXPECT_TRUE(reg.keys().empty());
}

// For the three variables nullopt means unset and "" means set but empty. The cases below need
// both, as an empty KVXCPS_REGISTRY has to act like an unset one.
struct PathCase {
    const char* name;
    std::optional<std::string> registry, dataHome, home;
    std::string expected;
};

class RegistryLocation : public ::testing::TestWithParam<PathCase> {};

TEST_P(RegistryLocation, FollowsTheEnvironment)
{
    const PathCase& c = GetParam();
    // All three variables are overridden in every case, also those to be unset, so the environment
    // of whoever runs the tests cannot change the result.
    test::ScopedEnv r("KVXCPS_REGISTRY", c.registry), x("XDG_DATA_HOME", c.dataHome), h("HOME", c.home);
    EXPECT_EQ(registryFilePath(), c.expected);
    // The two functions must agree, or code using one would look for the registry in a different
    // file from code using the other.
    EXPECT_EQ(kvxcps::RegistryPath(), c.expected);
}

// The cases fix the order of precedence: a non-empty KVXCPS_REGISTRY is taken as it is, then an
// absolute XDG_DATA_HOME, then HOME with ".local/share". With "xdg", which is relative, the result
// falls through to HOME. When nothing is set the path is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryLocation,
    ::testing::Values(PathCase{"Explicit", "/etc/x/reg", "/xdg", "/home/u", "/etc/x/reg"},
                      PathCase{"EmptyExplicitIgnored", "", "/xdg", "/home/u", "/xdg/kvxcps/registry"},
                      PathCase{"DataHome", std::nullopt, "/xdg", "/home/u", "/xdg/kvxcps/registry"},
                      PathCase{"RelativeDataHomeIgnored", std::nullopt, "xdg", "/home/u",
                               "/home/u/.local/share/kvxcps/registry"},
                      PathCase{"Home", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/kvxcps/registry"},
                      PathCase{"Nothing", std::nullopt, std::nullopt, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

class RegistryFileTest : public ::testing::Test {
protected:
    TempDir dir_;
    // Only a path: no file exists here until a test makes one, so a test can also put a directory
    // or a symbolic link in its place.
    std::string file_ = dir_.file("registry");
};

TEST_F(RegistryFileTest, WritesAndReadsBack)
{
    Registry reg;
    for (const std::string& text : kTricky)
        ASSERT_EQ(reg.setValue("K\\" + std::to_string(text.size()), "v", text), S_OK);
    ASSERT_EQ(writeRegistry(file_, reg), S_OK);
    Registry back;
    ASSERT_EQ(readRegistry(file_, back), S_OK);
    EXPECT_EQ(dumpRegistry(back), dumpRegistry(reg));
    EXPECT_THAT(test::listDirectory(dir_.path()), ElementsAre("registry"));  // no temporary file left
}

TEST_F(RegistryFileTest, MissingFileReadsAsEmpty)
{
    Registry reg;
    // The key put in beforehand shows that reading replaces the content of the object instead of
    // adding to it.
    ASSERT_EQ(reg.createKey("stale"), S_OK);
    EXPECT_EQ(readRegistry(file_, reg), S_OK);
    EXPECT_TRUE(reg.keys().empty());
}

TEST_F(RegistryFileTest, UnreadableOrOversizedFilesFail)
{
    Registry reg;
    ASSERT_EQ(::mkdir(file_.c_str(), 0700), 0);  // a directory where the file should be
    EXPECT_EQ(readRegistry(file_, reg), REGDB_E_READREGDB);
    // An empty path is what registryFilePath gives when no variable is set. It has to fail, unlike
    // a missing file, which counts as an empty registry.
    EXPECT_EQ(readRegistry("", reg), REGDB_E_READREGDB);

    const std::string big = dir_.file("big");
    // The filler is a comment line, so only the size can be the reason for refusal: with "[k]",
    // the "# " and the line breaks the file is 7 bytes over kMaxRegistryBytes.
    ASSERT_TRUE(writeFile(big, "[k]\n# " + std::string(kvxcps::detail::kMaxRegistryBytes, 'x') + "\n"));
    EXPECT_EQ(readRegistry(big, reg), REGDB_E_READREGDB);
}

TEST_F(RegistryFileTest, CreatesMissingDirectoriesPrivately)
{
    const std::string nested = dir_.file("a/b/c/registry");
    Registry reg;
    ASSERT_EQ(reg.setDefaultValue("k", "v"), S_OK);
    ASSERT_EQ(writeRegistry(nested, reg), S_OK);
    struct stat st {};
    // Looks at a directory in the middle of the path, since every created level has to be private,
    // not just the last. The mask below strips the file type from st_mode.
    ASSERT_EQ(::stat(dir_.file("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Registry back;
    ASSERT_EQ(readRegistry(nested, back), S_OK);
    EXPECT_EQ(back.defaultValue("k"), "v");
}

TEST_F(RegistryFileTest, CorruptFileIsRefusedAndKept)
{
    // The first two lines are valid, so a lenient reader would hand over the key "ok", and the
    // next write would lose the rest of the file.
    const std::string corrupt = "[ok]\n@ = \"fine\"\nthis line is not registry text\n";
    ASSERT_TRUE(writeFile(file_, corrupt));
    // Tells a refusal before the edit from one after it: the callback must not see a registry that
    // was read only in part.
    bool called = false;
    const HRESULT hr = updateRegistry(file_, [&](Registry& r) {
        called = true;
        return r.createKey("new");
    });
    EXPECT_EQ(hr, REGDB_E_READREGDB);
    EXPECT_FALSE(called);
    EXPECT_EQ(readFile(file_), corrupt);
}

TEST_F(RegistryFileTest, FailedEditWritesNothing)
{
    ASSERT_EQ(updateRegistry(file_, [](Registry& r) { return r.setDefaultValue("keep", "1"); }), S_OK);
    const auto before = readFile(file_);
    EXPECT_EQ(updateRegistry(file_,
                             [](Registry& r) {
                                 // The edit changes the registry first and fails afterwards, so
                                 // the decision to write has to rest on the returned result, not
                                 // on whether something changed.
                                 r.deleteTree("keep");
                                 return E_FAIL;
                             }),
              E_FAIL);
    EXPECT_EQ(readFile(file_), before);
}

TEST_F(RegistryFileTest, EditThatChangesNothingCreatesNoFile)
{
    const std::string deep = dir_.file("sub/registry");
    EXPECT_EQ(updateRegistry(deep,
                             [](Registry& r) {
                                 r.deleteTree("never written");
                                 return S_OK;
                             }),
              S_OK);
    // The directory "sub" must be missing too: creating the parents has to wait until there is
    // something to write.
    EXPECT_THAT(test::listDirectory(dir_.path()), IsEmpty());
}

TEST_F(RegistryFileTest, SymlinkedFileIsUpdatedAtItsTarget)
{
    const std::string target = dir_.file("real");
    ASSERT_TRUE(writeFile(target, "[old]\n"));
    ASSERT_EQ(::symlink(target.c_str(), file_.c_str()), 0);
    ASSERT_EQ(updateRegistry(file_, [](Registry& r) { return r.createKey("new"); }), S_OK);
    struct stat st {};
    // lstat looks at the link itself. Replacing a file by renaming a new one over the link's own
    // path would turn the link into a plain file and leave the target as it was.
    ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    Registry back;
    ASSERT_EQ(readRegistry(target, back), S_OK);
    EXPECT_THAT(dumpRegistry(back), ElementsAre("new", "old"));
}

// As an unprivileged user (root is dropped to nobody in a child, since root may write
// anywhere), writing into a read-only directory fails and the old file stays whole.
TEST_F(RegistryFileTest, ReadOnlyDirectoryFailsAndKeepsTheOldFile)
{
    Registry old;
    ASSERT_EQ(old.setDefaultValue("old", "value"), S_OK);
    ASSERT_EQ(writeRegistry(file_, old), S_OK);
    const auto before = readFile(file_);
    ASSERT_TRUE(before);
    // The child may run as another user and still has to read the file, so that only the write can
    // fail.
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0555), 0);

    const int status = test::runInChild([&] {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. A user other than root skips both calls.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 90;
        Registry current;
        if (readRegistry(file_, current) != S_OK) return 93;  // must fail on the write, not the read
        const HRESULT hr = updateRegistry(file_, [](Registry& r) { return r.createKey("new"); });
        if (hr == E_ACCESSDENIED) return 0;
        return SUCCEEDED(hr) ? 91 : 92;
    });
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
    EXPECT_EQ(status, 0) << "90: could not drop privileges, 91: write succeeded, 92: other failure, 93: unreadable";
    EXPECT_EQ(readFile(file_), before);
    EXPECT_THAT(test::listDirectory(dir_.path()), ElementsAre("registry"));
}

TEST_F(RegistryFileTest, TwoProcessesWritingAtOnceKeepEveryKey)
{
    constexpr int kKeysPerWriter = 60;
    // Returns the loop as a closure that holds its own copy of id. The pointer to the fixture
    // stays valid in the child, because fork copies the memory of the parent.
    const auto writer = [this](int id) {
        return [this, id] {
            for (int k = 0; k < kKeysPerWriter; ++k) {
                const std::string key = "Writer" + std::to_string(id) + "\\Key" + std::to_string(k);
                // Each round reads the file, adds one key and writes it back. If the other process
                // could write between that read and that write, its key would be lost, so the
                // whole update has to exclude others.
                if (FAILED(updateRegistry(file_, [&](Registry& r) { return r.setDefaultValue(key, "v"); }))) return 1;
            }
            return 0;
        };
    };
    // Both children run their loops at the same time; the parent only waits.
    const pid_t first = test::startChild(writer(1));
    const pid_t second = test::startChild(writer(2));
    EXPECT_EQ(test::waitForChild(first), 0);
    EXPECT_EQ(test::waitForChild(second), 0);

    Registry back;
    ASSERT_EQ(readRegistry(file_, back), S_OK);
    int found = 0;
    for (int id : {1, 2})
        for (int k = 0; k < kKeysPerWriter; ++k)
            found += back.defaultValue("Writer" + std::to_string(id) + "\\Key" + std::to_string(k)) == "v";
    EXPECT_EQ(found, 2 * kKeysPerWriter);
}

}  // namespace
}  // namespace kvx::com
