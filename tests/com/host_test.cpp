// The host helper of <kvxcps/host.h>: creation from a module path and by ProgID through a
// registry written by the module's own registration, and every way that lookup can fail.
#include <kvxcps/kvxcps.h>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "com/support/com_test_support.h"
#include "common/fake_http_server.h"
#include "component/registration.h"
#include "platform/com/com_ptr.h"
#include "platform/com/registry.h"

namespace {

using kvx::com::ComPtr;

// Runs the host helper against a registry file in a temporary directory, which the fixture names
// through the KVXCPS_REGISTRY variable. A test first fills that file, by the component's own
// registration or by hand, and then asks for an object: the lookup leads from ProgID to CLSID,
// from there to the InprocServer32 path, and on to the module's class factory. Later tests skip
// the registry and give the module path directly, or keep the module in a kvxcps::Module and use
// its string functions. Whether objects were really released is judged by asking the loaded module
// if it can unload.
constexpr CLSID kOtherClsid = {0x0B6A4C1E, 0x57D2, 0x4F08, {0xA3, 0xC9, 0x1E, 0x2D, 0x3F, 0x40, 0x50, 0x61}};
// Registry key of the component's class; cases append a subkey such as \InprocServer32 to it.
const std::string kClass = "CLSID\\{BBD62E76-F850-41B6-85EC-AF2490F99951}";

// Resolves links and relative parts, so the result can be compared with the path the loader or the
// registration reports. A path that cannot be resolved gives an empty string.
std::string realModulePath()
{
    char resolved[PATH_MAX];
    return ::realpath(KVX_MODULE_PATH, resolved) ? std::string(resolved) : std::string();
}

// DllCanUnloadNow of the copy of the module that the host loaded.
HRESULT loadedModuleCanUnload()
{
    // RTLD_NOLOAD returns a handle only if the module is already in the process, so the question
    // itself never loads it. A successful call still adds a loader reference, which the dlclose
    // below gives back. E_FAIL therefore means not loaded or no such entry point, and an S_OK
    // result also shows that the module is still resident.
    void* module = dlopen(KVX_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return E_FAIL;
    const auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllCanUnloadNow"));
    const HRESULT hr = canUnload ? canUnload() : E_FAIL;
    dlclose(module);
    return hr;
}

// A stack outer object for aggregation; counts its references.
struct Outer final : IUnknown {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        // Any other interface is left to the inner unknown. Before inner is filled and after it is
        // reset, the answer is E_NOINTERFACE.
        if (inner) return inner->QueryInterface(riid, ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Starts at one for the stack variable, and Release never deletes.
    ULONG refs = 1;
    ComPtr<IUnknown> inner;
};

class HostTest : public ::testing::Test {
protected:
    // Builds a registry from nothing but what fill sets and writes it to the fixture's file. The
    // inner call needs its full namespace because this method's name hides the function. A failed
    // assertion returns from this helper only, not from the test that called it.
    void writeRegistry(const std::function<void(kvx::com::Registry&)>& fill)
    {
        kvx::com::Registry r;
        fill(r);
        ASSERT_EQ(kvx::com::writeRegistry(file_, r), S_OK);
    }

    // The order of these members matters: file_ is made from dir_ and env_ from file_. Destruction
    // runs the other way, so the variable's scope ends before the directory object does.
    kvx::test::TempDir dir_;
    std::string file_ = dir_.file("registry");
    kvx::test::ScopedEnv env_{"KVXCPS_REGISTRY", file_};
};

TEST_F(HostTest, CreatesTheComponentByEitherProgId)
{
    ASSERT_EQ(kvx::component::registerServer(realModulePath()), S_OK);
    // The last spelling is all lower case and shows that the lookup ignores case.
    for (const char* progId : {"KVXCPS.KVXCPS", "KVXCPS.KVXCPS.1", "kvxcps.kvxcps"}) {
        ComPtr<IKVXCPS> component;
        ASSERT_EQ(kvxcps::CreateInstanceByProgID(progId, nullptr, IID_IKVXCPS, component.out()), S_OK) << progId;
        ComPtr<IKVXCPS2> second;
        EXPECT_EQ(component.queryInterface(IID_IKVXCPS2, second), S_OK);
        // S_FALSE while component and second are held. Both end with each round, so after the loop
        // the answer must be S_OK.
        EXPECT_EQ(loadedModuleCanUnload(), S_FALSE);
    }
    EXPECT_EQ(loadedModuleCanUnload(), S_OK);
}

TEST_F(HostTest, CreatesAnAggregatedComponent)
{
    ASSERT_EQ(kvx::component::registerServer(realModulePath()), S_OK);
    Outer outer;
    ASSERT_EQ(kvxcps::CreateInstanceByProgID("KVXCPS.KVXCPS", &outer, IID_IUnknown, outer.inner.out()), S_OK);
    ComPtr<IKVXCPS> component;
    ASSERT_EQ(outer.QueryInterface(IID_IKVXCPS, component.out()), S_OK);
    ComPtr<IUnknown> identity;
    ASSERT_EQ(component.queryInterface(IID_IUnknown, identity), S_OK);
    EXPECT_EQ(static_cast<void*>(identity.get()), static_cast<void*>(&outer));
    // The interface pointers go before the inner unknown. They count on the outer object, so its
    // count must be back at 1 before the last inner reference is dropped and the module is asked
    // whether it can unload.
    identity.reset();
    component.reset();
    EXPECT_EQ(outer.refs, 1u);
    outer.inner.reset();
    EXPECT_EQ(loadedModuleCanUnload(), S_OK);

    ComPtr<IKVXCPS> refused;
    // With an outer object only IUnknown may be requested, and the host passes the factory's
    // refusal on unchanged.
    EXPECT_EQ(kvxcps::CreateInstanceByProgID("KVXCPS.KVXCPS", &outer, IID_IKVXCPS, refused.out()),
              CLASS_E_NOAGGREGATION);
}

TEST_F(HostTest, FollowsCurVerToTheCurrentVersion)
{
    ASSERT_EQ(kvx::component::registerServer(realModulePath()), S_OK);
    kvx::com::Registry r;
    // Reads what registration wrote and adds to it, because the alias is of use only while the
    // entries of KVXCPS.KVXCPS.1 remain in the file.
    ASSERT_EQ(kvx::com::readRegistry(file_, r), S_OK);
    // Its own CLSID names no class; only its CurVer leads to the component.
    ASSERT_EQ(r.setDefaultValue("Alias.Thing\\CLSID", "{0B6A4C1E-57D2-4F08-A3C9-1E2D3F405061}"), S_OK);
    ASSERT_EQ(r.setDefaultValue("Alias.Thing\\CurVer", "KVXCPS.KVXCPS.1"), S_OK);
    ASSERT_EQ(kvx::com::writeRegistry(file_, r), S_OK);
    ComPtr<IUnknown> component;
    EXPECT_EQ(kvxcps::CreateInstanceByProgID("Alias.Thing", nullptr, IID_IUnknown, component.out()), S_OK);
}

TEST_F(HostTest, ArgumentErrors)
{
    // This test writes no registry. A well-formed lookup would end in REGDB_E_CLASSNOTREG, so
    // these codes show that the arguments are checked first.
    EXPECT_EQ(kvxcps::CreateInstanceByProgID("KVXCPS.KVXCPS", nullptr, IID_IUnknown, nullptr), E_POINTER);
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(kvxcps::CreateInstanceByProgID(nullptr, nullptr, IID_IUnknown, &p), E_INVALIDARG);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(kvxcps::CreateInstanceByProgID("", nullptr, IID_IUnknown, &p), E_INVALIDARG);
    EXPECT_EQ(kvxcps::CreateInstanceFromModule(KVX_MODULE_PATH, CLSID_KVXCPS, nullptr, IID_IUnknown, nullptr),
              E_POINTER);
    EXPECT_EQ(kvxcps::CreateInstanceFromModule(nullptr, CLSID_KVXCPS, nullptr, IID_IUnknown, &p), E_INVALIDARG);
}

// One row of the lookup table. name becomes part of the test's name, so it must be unique and made
// of letters, digits or underscores.
struct LookupCase {
    const char* name;
    const char* progId;
    std::function<void(kvx::com::Registry&)> fill;  // null: no registry file at all
    HRESULT expected;
};

class HostLookup : public HostTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(HostLookup, FailsClearly)
{
    const LookupCase& c = GetParam();
    // Without a fill function nothing is written, and the variable names a file that does not
    // exist.
    if (c.fill) writeRegistry(c.fill);
    // Starts non-null, so the check for null below proves that a failed lookup clears the output.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(kvxcps::CreateInstanceByProgID(c.progId, nullptr, IID_IUnknown, &p), c.expected);
    EXPECT_EQ(p, nullptr);
}

// Returns void because ASSERT_EQ needs that. A failed write is reported here, but the calling
// lambda carries on.
void set(kvx::com::Registry& r, const std::string& key, const std::string& value)
{
    ASSERT_EQ(r.setDefaultValue(key, value), S_OK);
}

const std::string kClsidText = "{BBD62E76-F850-41B6-85EC-AF2490F99951}";

// The codes fall into two groups. REGDB_E_CLASSNOTREG covers every case where the registry leads
// to no server path, including a CurVer chain from A to B and back to A, which has to end instead
// of looping. E_FAIL covers a path that was found but gives no module: a relative one, or one
// where no file exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostLookup,
    ::testing::Values(
        LookupCase{"NoRegistryFile", "KVXCPS.KVXCPS", nullptr, REGDB_E_CLASSNOTREG},
        LookupCase{"UnknownProgId", "Nobody.Here", [](auto& r) { set(r, "KVXCPS.KVXCPS\\CLSID", kClsidText); },
                   REGDB_E_CLASSNOTREG},
        LookupCase{"ProgIdWithoutClsid", "P", [](auto& r) { set(r, "P", "Some Class"); }, REGDB_E_CLASSNOTREG},
        LookupCase{"MalformedClsid", "P", [](auto& r) { set(r, "P\\CLSID", "{not-a-guid}"); }, REGDB_E_CLASSNOTREG},
        LookupCase{"ClassWithoutServer", "P",
                   [](auto& r) {
                       set(r, "P\\CLSID", kClsidText);
                       set(r, kClass, "KVXCPS Class");
                   },
                   REGDB_E_CLASSNOTREG},
        LookupCase{"EmptyServerPath", "P",
                   [](auto& r) {
                       set(r, "P\\CLSID", kClsidText);
                       set(r, kClass + "\\InprocServer32", "");
                   },
                   REGDB_E_CLASSNOTREG},
        LookupCase{"PathIsAKeyNotAProgId", "CLSID\\{BBD62E76-F850-41B6-85EC-AF2490F99951}",
                   [](auto& r) { set(r, kClass + "\\CLSID", kClsidText); }, REGDB_E_CLASSNOTREG},
        LookupCase{"CurVerCycle", "A",
                   [](auto& r) {
                       set(r, "A\\CurVer", "B");
                       set(r, "B\\CurVer", "A");
                   },
                   REGDB_E_CLASSNOTREG},
        LookupCase{"RelativeServerPath", "P",
                   [](auto& r) {
                       set(r, "P\\CLSID", kClsidText);
                       set(r, kClass + "\\InprocServer32", "libkvxcps.so");
                   },
                   E_FAIL},
        LookupCase{"MissingModule", "P",
                   [](auto& r) {
                       set(r, "P\\CLSID", kClsidText);
                       set(r, kClass + "\\InprocServer32", "/nonexistent/libkvxcps.so");
                   },
                   E_FAIL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostTest, UnreadableRegistryFails)
{
    // The value has no closing quote. A file that exists but cannot be parsed gets a different
    // code from a missing one, which counts as an unregistered class.
    ASSERT_TRUE(kvx::test::writeFile(file_, "[KVXCPS.KVXCPS]\n@ = \"broken"));
    void* p = nullptr;
    EXPECT_EQ(kvxcps::CreateInstanceByProgID("KVXCPS.KVXCPS", nullptr, IID_IUnknown, &p), REGDB_E_READREGDB);
    // Overrides the fixture's setting for the rest of this test, and ends before env_ does.
    kvx::test::ScopedEnv dir("KVXCPS_REGISTRY", dir_.path());  // a directory, not a file
    EXPECT_EQ(kvxcps::CreateInstanceByProgID("KVXCPS.KVXCPS", nullptr, IID_IUnknown, &p), REGDB_E_READREGDB);
}

// Needs no fixture, since a module given by path is loaded without consulting the registry.
TEST(HostFromModule, LoadsTheModuleAndAsksItsFactory)
{
    ComPtr<IKVXCPS> component;
    ASSERT_EQ(kvxcps::CreateInstanceFromModule(KVX_MODULE_PATH, CLSID_KVXCPS, nullptr, IID_IKVXCPS, component.out()),
              S_OK);
    component.reset();
    ComPtr<IUnknown> none;
    // The module loads, but its entry point knows no such class. That code reaches the caller as
    // it is, while a failure to load becomes E_FAIL.
    EXPECT_EQ(kvxcps::CreateInstanceFromModule(KVX_MODULE_PATH, kOtherClsid, nullptr, IID_IUnknown, none.out()),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(kvxcps::CreateInstanceFromModule("/nonexistent.so", CLSID_KVXCPS, nullptr, IID_IUnknown, none.out()),
              E_FAIL);
    // A library that is no component.
    EXPECT_EQ(kvxcps::CreateInstanceFromModule("libm.so.6", CLSID_KVXCPS, nullptr, IID_IUnknown, none.out()), E_FAIL);
    EXPECT_FALSE(none);
}

// The module's own string functions: found in the loaded file (not in this program, which links
// a copy of them), and what the component returns is freed with them.
TEST(HostModule, GivesTheBstrFunctionsOfTheModuleItCreatesFrom)
{
    // Declared before the strings and the component so that it is destroyed after them: the
    // strings are freed with functions it supplies.
    kvxcps::Module module;
    EXPECT_FALSE(module.loaded());
    ASSERT_EQ(module.Load(KVX_MODULE_PATH), S_OK);
    EXPECT_EQ(module.path(), KVX_MODULE_PATH);
    Dl_info where{};
    // dladdr tells which loaded file an address lies in and returns zero if it finds none. The
    // path is then resolved so that links do not spoil the comparison.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(module.freeFunction()), &where), 0);
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath(where.dli_fname, resolved), nullptr);
    EXPECT_EQ(std::string(resolved), realModulePath());
    EXPECT_NE(reinterpret_cast<void*>(module.freeFunction()), reinterpret_cast<void*>(&::SysFreeString));

    kvxcps::Bstr text = kvxcps::Bstr::Copy(module, u"caf\u00e9");
    // Length is counted in UTF-16 units: the accented letter is one unit, so the text has 4.
    EXPECT_EQ(text.length(), 4u);
    EXPECT_EQ(std::u16string(text.get(), text.length()), u"caf\u00e9");
    // The length comes from the argument and not from a terminator: a, b, the null, c and d make
    // 5.
    kvxcps::Bstr sized(module, module.SysAllocStringLen(u"ab\0cd", 5));
    EXPECT_EQ(module.SysStringLen(sized.get()), 5u);
    kvxcps::Bstr moved = std::move(sized);
    EXPECT_EQ(sized.get(), nullptr);
    EXPECT_EQ(moved.length(), 5u);
    // After release the holder no longer frees the string, so it is freed by hand below with the
    // same module's function.
    BSTR released = moved.release();
    EXPECT_EQ(moved.get(), nullptr);
    module.SysFreeString(released);

    // A string the component made, freed by the holder with the same module's SysFreeString.
    kvx::test::FakeHttpServer server;
    server.serve("/", "<root/>");
    server.serve("/control/ContentDirectory",
                 "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                 "<u:GetSearchCapabilitiesResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                 "<SearchCaps>dc:title</SearchCaps></u:GetSearchCapabilitiesResponse></s:Body></s:Envelope>");
    // Declared after the server, so the component is released while the server still exists.
    ComPtr<IKVXCPSLocal> local;
    ASSERT_EQ(module.CreateInstance(CLSID_KVXCPS, nullptr, IID_IKVXCPSLocal, local.out()), S_OK);
    ASSERT_EQ(local->RegisterLocalServer(server.port(), 0), S_OK);
    // Bound to the module from the start, so whatever the component stores through out() is later
    // freed by the module's own function.
    kvxcps::Bstr caps(module);
    ASSERT_EQ(local->LocalContentDirectory_GetSearchCapabilities(nullptr, caps.out()), S_OK);
    EXPECT_EQ(std::u16string(caps.get(), caps.length()), u"dc:title");
    EXPECT_EQ(local->LocalContentDirectory_GetSearchCapabilities(nullptr, caps.out()), S_OK);  // the old one freed
    EXPECT_EQ(caps.length(), 8u);
}

TEST_F(HostTest, ModuleByProgIdAndItsFailures)
{
    ASSERT_EQ(kvx::component::registerServer(realModulePath()), S_OK);
    kvxcps::Module module;
    // Filled in by LoadByProgID, so the caller can create the class without looking it up again.
    CLSID clsid{};
    ASSERT_EQ(module.LoadByProgID("KVXCPS.KVXCPS", &clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_KVXCPS);
    EXPECT_EQ(module.path(), realModulePath());
    ComPtr<IKVXCPS> component;
    // The object stays alive during the reload below, which is handed a pointer into the module's
    // own path string. Load must therefore cope with its argument belonging to the object it is
    // changing.
    EXPECT_EQ(module.CreateInstance(clsid, nullptr, IID_IKVXCPS, component.out()), S_OK);
    // Loading again by its own path keeps a usable module.
    ASSERT_EQ(module.Load(module.path().c_str()), S_OK);
    EXPECT_TRUE(module.loaded());

    // One way to make loading fail, run against a Module that is already loaded.
    struct Case {
        const char* name;
        std::function<HRESULT(kvxcps::Module&)> load;
        HRESULT expected;
    };
    const Case cases[] = {
        {"NullPath", [](auto& m) { return m.Load(nullptr); }, E_INVALIDARG},
        {"EmptyPath", [](auto& m) { return m.Load(""); }, E_INVALIDARG},
        {"MissingFile", [](auto& m) { return m.Load("/nonexistent.so"); }, E_FAIL},
        {"NoComponent", [](auto& m) { return m.Load("libm.so.6"); }, E_FAIL},
        {"UnknownProgId", [](auto& m) { return m.LoadByProgID("Nobody.Here"); }, REGDB_E_CLASSNOTREG},
        {"EmptyProgId", [](auto& m) { return m.LoadByProgID(""); }, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        kvxcps::Module failed;
        // Loaded successfully first, so the checks show that a failed load leaves the holder empty
        // and not still on its earlier module.
        ASSERT_EQ(failed.Load(KVX_MODULE_PATH), S_OK);
        EXPECT_EQ(c.load(failed), c.expected) << c.name;
        EXPECT_FALSE(failed.loaded()) << c.name;
        EXPECT_EQ(failed.SysAllocString(u"x"), nullptr) << c.name;
        // Freeing null must be harmless even when no module is there to supply the function.
        failed.SysFreeString(nullptr);
        void* object = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(failed.CreateInstance(CLSID_KVXCPS, nullptr, IID_IUnknown, &object), E_FAIL) << c.name;
        EXPECT_EQ(object, nullptr);
    }
}

// The file name the loader knows the module by is the SONAME it was linked with.
TEST(HostModule, ModuleFileNameIsTheModulesSoname)
{
    const std::filesystem::path module(KVX_MODULE_PATH);
    // Looks only in the module's own directory. exists follows symbolic links, so a link with that
    // name satisfies it as long as its target is there.
    EXPECT_TRUE(std::filesystem::exists(module.parent_path() / kvxcps::kModuleFileName)) << module;
}

}  // namespace
