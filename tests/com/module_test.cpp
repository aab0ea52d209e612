// The module's entry points: the class factory they hand out, the unload answer, the
// registration they write from the module's own path, and the symbols the module exports.
#include <dlfcn.h>

#include <kvxcps/kvxcps.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "com/support/com_test_support.h"
#include "platform/com/com_ptr.h"
#include "platform/com/registry.h"
#include "platform/resolve.h"

namespace {

using kvx::com::ComPtr;

// Checks the entry points from two sides. The factory and unload tests call the functions linked
// into this program, while the export and registration tests inspect the built module file with nm
// or load it with dlopen. DllCanUnloadNow answers for all factories, objects, server locks and
// lookups together, so a test that relies on it first asserts S_OK and must give everything back
// by its end. The registration tests point KVXCPS_REGISTRY at a temporary place before they call
// an entry point.
constexpr BOOL kLock = 1;
constexpr BOOL kUnlock = 0;

// {0B6A4C1E-57D2-4F08-A3C9-1E2D3F405061}: no class of the module.
constexpr CLSID kOtherClsid = {0x0B6A4C1E, 0x57D2, 0x4F08, {0xA3, 0xC9, 0x1E, 0x2D, 0x3F, 0x40, 0x50, 0x61}};

std::string realModulePath()
{
    // The loader's limit PATH_MAX is the buffer size that realpath requires. A failed call gives
    // an empty string.
    char resolved[PATH_MAX];
    return ::realpath(KVX_MODULE_PATH, resolved) ? std::string(resolved) : std::string();
}

TEST(DllGetClassObject, ArgumentErrors)
{
    EXPECT_EQ(DllGetClassObject(CLSID_KVXCPS, IID_IClassFactory, nullptr), E_POINTER);
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DllGetClassObject(kOtherClsid, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    // Set again because the call above cleared it; otherwise the second null check would prove
    // nothing.
    p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DllGetClassObject(CLSID_KVXCPS, IID_IKVXCPS, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
}

TEST(DllGetClassObject, FactoryCreatesPlainAndAggregated)
{
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_KVXCPS, IID_IClassFactory, factory.out()), S_OK);
    ComPtr<IKVXCPS> plain;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IKVXCPS, plain.out()), S_OK);
    ComPtr<IKVXCPS2> second;
    EXPECT_EQ(plain.queryInterface(IID_IKVXCPS2, second), S_OK);

    // An outer object's request for anything but IUnknown is refused before creation.
    struct NoOuter final : IUnknown {
        // Fixed answers are enough here: the object lives on the stack, owns nothing, and no check
        // reads its count. It is declared before the pointers below and so outlives the inner
        // object that refers to it.
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
    } outer;
    ComPtr<IKVXCPS> refused;
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IKVXCPS, refused.out()), CLASS_E_NOAGGREGATION);
    ComPtr<IUnknown> inner;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, inner.out()), S_OK);
    ComPtr<IKVXCPS> viaInner;
    // The inner unknown answers for the component's interfaces itself, so this works although the
    // outer object refuses every query.
    EXPECT_EQ(inner.queryInterface(IID_IKVXCPS, viaInner), S_OK);
}

TEST(DllCanUnloadNow, CountsFactoriesObjectsAndServerLocks)
{
    ASSERT_EQ(DllCanUnloadNow(), S_OK);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_KVXCPS, IID_IClassFactory, factory.out()), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    ComPtr<IUnknown> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.out()), S_OK);
    ASSERT_EQ(factory->LockServer(kLock), S_OK);
    // The holders are removed one at a time, so each S_FALSE below can come only from what is
    // left: first the object with the server lock, then the lock alone.
    factory.reset();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the object
    object.reset();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the server lock
    // The first factory is gone, and unlocking needs one. The new factory holds the module itself,
    // so S_OK is due only after it is reset as well.
    ASSERT_EQ(DllGetClassObject(CLSID_KVXCPS, IID_IClassFactory, factory.out()), S_OK);
    ASSERT_EQ(factory->LockServer(kUnlock), S_OK);
    factory.reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// A host name lookup runs the module's code on a thread of its own, whoever started it and
// whether or not its answer is still awaited: the module stays until that thread has ended.
TEST(DllCanUnloadNow, WaitsForAHostNameLookupUnderWay)
{
    ASSERT_EQ(DllCanUnloadNow(), S_OK);
    // Keeps the lookup thread waiting until the test has seen S_FALSE. The thread has its own copy
    // of the shared future, so it does not depend on this stack frame.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    auto answered = std::make_shared<std::atomic<bool>>(false);  // the thread may outlive a failed test
    ASSERT_TRUE(kvx::platform::startLookup(
        "held.lan", [answered](std::optional<uint32_t>) { *answered = true; },
        [opened](const std::string&) -> std::optional<uint32_t> {
            // The wait has a limit, so the thread ends even if the gate is never opened. Returning
            // no address then finishes the lookup without asking a real resolver.
            opened.wait_for(std::chrono::seconds(10));
            return std::nullopt;
        }));
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    gate.set_value();
    // The thread needs a moment to finish after the gate opens, so the answer is polled, not
    // expected at once.
    bool unloadable = false;
    for (int i = 0; i < 200 && !unloadable; ++i) {  // at most 10 s
        unloadable = DllCanUnloadNow() == S_OK;
        if (!unloadable) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(unloadable);
    // Read only after the module reported itself unloadable: the thread has ended by then, so its
    // callback must have run.
    EXPECT_TRUE(*answered);
}

TEST(ModuleExports, ExactlyTheEntryPointsBstrFunctionsAndGetErrorInfo)
{
    const auto nm = kvx::test::runCommand({"nm", "-D", "--defined-only", KVX_MODULE_PATH});
    ASSERT_EQ(nm.status, 0) << nm.output;
    std::set<std::string> names;
    std::istringstream lines(nm.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        // A defined symbol is printed as address, type and name. Lines with fewer fields are
        // passed over.
        std::string address, type, name;
        if (fields >> address >> type >> name) names.insert(name);
    }
    // The match is exact in both directions: a missing entry point fails the test, and so does any
    // additional symbol that becomes visible.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                                                       "DllUnregisterServer", "GetErrorInfo", "SysAllocString",
                                                       "SysAllocStringLen", "SysFreeString", "SysStringLen"));
}

// The loaded module registers itself under its own absolute path and unregisters again.
TEST(ModuleRegistration, RegistersTheLoadedModulesPath)
{
    kvx::test::TempDir dir;
    kvx::test::ScopedEnv env("KVXCPS_REGISTRY", dir.file("registry"));
    // Entry points are fetched through this handle, so the loaded file's functions run and not the
    // copies linked into this program. The path they register is then that of the module.
    void* module = dlopen(KVX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using EntryPoint = HRESULT (*)();
    const auto doRegister = reinterpret_cast<EntryPoint>(dlsym(module, "DllRegisterServer"));
    const auto doUnregister = reinterpret_cast<EntryPoint>(dlsym(module, "DllUnregisterServer"));
    ASSERT_NE(doRegister, nullptr);
    ASSERT_NE(doUnregister, nullptr);

    ASSERT_EQ(doRegister(), S_OK);
    kvx::com::Registry reg;
    ASSERT_EQ(kvx::com::readRegistry(dir.file("registry"), reg), S_OK);
    const std::string cls = "CLSID\\{BBD62E76-F850-41B6-85EC-AF2490F99951}";
    // The registered path has its links resolved, hence the comparison with realModulePath.
    EXPECT_EQ(reg.defaultValue(cls + "\\InprocServer32"), realModulePath());
    EXPECT_EQ(reg.value(cls + "\\InprocServer32", "ThreadingModel"), "Both");

    ASSERT_EQ(doUnregister(), S_OK);
    // Reads the file again, since reg still holds the state from before the unregistration.
    ASSERT_EQ(kvx::com::readRegistry(dir.file("registry"), reg), S_OK);
    EXPECT_EQ(reg.find(cls), nullptr);
    EXPECT_EQ(reg.find("KVXCPS.KVXCPS"), nullptr);
    // Closed last, because both function pointers lead into the module.
    dlclose(module);
}

TEST(ModuleRegistration, UnwritableRegistryFails)
{
    kvx::test::TempDir dir;
    // A regular file in the place of a directory blocks creation for every user, whereas
    // permission bits would not stop root.
    const std::string blocker = dir.file("file");
    ASSERT_TRUE(kvx::test::writeFile(blocker, ""));
    // The registry's directory would have to be made below a regular file.
    kvx::test::ScopedEnv env("KVXCPS_REGISTRY", blocker + "/sub/registry");
    // Any failure code will do; what matters is that the error is reported and the blocking file
    // stays as it was.
    EXPECT_TRUE(FAILED(DllRegisterServer()));
    EXPECT_EQ(kvx::test::readFile(blocker), "");
}

}  // namespace
