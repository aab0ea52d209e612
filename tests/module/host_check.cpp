// A host that knows only <kvxcps/kvxcps.h>: it loads the module, creates the component plain and
// aggregated through the class factory, queries every interface, opens and closes it three
// times, and checks that the process is left with the threads and descriptors it had before.
// Prints one line per failed check and exits non-zero when any failed.
#include <kvxcps/kvxcps.h>

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>

// GCC and clang name a TSan build differently.
#if defined(__SANITIZE_THREAD__)
#define KVX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVX_THREAD_SANITIZER 1
#endif
#endif
#ifndef KVX_THREAD_SANITIZER
// Defined as 0 or 1 in every build, because main tests the value with #if rather than #ifdef.
#define KVX_THREAD_SANITIZER 0
#endif

namespace {

int failures = 0;

// A failed check is counted and the run goes on, so one run can report several failures. main
// returns early only where later steps would need the missing pointer.
void check(bool ok, const char* what)
{
    if (ok) return;
    std::printf("FAILED: %s\n", what);
    ++failures;
}

// Threads of the component: it names them "kvx-...".
int countComponentThreads()
{
    DIR* dir = opendir("/proc/self/task");
    // -1 matches neither of the counts main expects, 2 and 0, so an unreadable directory fails the
    // check.
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char path[300], name[64] = {};
        std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
        // A thread can end between readdir and this open; its file is then gone and it is not
        // counted.
        if (FILE* comm = std::fopen(path, "r")) {
            if (std::fgets(name, sizeof name, comm) && std::strncmp(name, "kvx-", 4) == 0) ++count;
            std::fclose(comm);
        }
    }
    closedir(dir);
    return count;
}

// For /proc/self/fd the count includes the descriptor that opendir itself holds. It is there in
// the count before and in the count after, so it cancels out.
int countEntries(const char* directory)
{
    DIR* dir = opendir(directory);
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// An outer object that aggregates the component.
class Outer final : public IUnknown {
public:
    // The component's own IUnknown, filled in by CreateInstance. It must be set before
    // QueryInterface is asked for anything but IUnknown.
    IUnknown* inner = nullptr;
    std::atomic<ULONG> refs{1};
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        // The outer object answers IUnknown itself, which gives the aggregate a single identity;
        // every other interface is forwarded to the component.
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Nothing is deleted at zero: main keeps the object on its stack, and the count is there only
    // to be observed.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

// Hands the obtained reference straight back, leaving the object's count as it was. A success code
// with a null pointer counts as a failure. T must be the interface that iid names, as the cast
// hides a mismatch.
template <class T>
bool queries(IUnknown* object, REFIID iid)
{
    T* p = nullptr;
    if (FAILED(object->QueryInterface(iid, reinterpret_cast<void**>(&p))) || !p) return false;
    p->Release();
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::printf("usage: %s MODULE\n", argv[0]);
        return 2;
    }
    // Both counts are taken before dlopen, so whatever loading the module leaves open or running
    // shows up in the final comparison.
    const int threadsBefore = countEntries("/proc/self/task");
    const int fdsBefore = countEntries("/proc/self/fd");

    // RTLD_NOW makes unresolved functions fail here instead of at their first call.
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    check(module != nullptr, "the module loads");
    if (!module) return 1;
    // decltype takes the signature from the public header without referring to the function at
    // link time; the address comes from dlsym alone.
    auto getClassObject = reinterpret_cast<decltype(&DllGetClassObject)>(dlsym(module, "DllGetClassObject"));
    auto canUnloadNow = reinterpret_cast<decltype(&DllCanUnloadNow)>(dlsym(module, "DllCanUnloadNow"));
    check(getClassObject && canUnloadNow, "the entry points are exported");
    if (!getClassObject || !canUnloadNow) return 1;

    IClassFactory* factory = nullptr;
    check(getClassObject(CLSID_KVXCPS, IID_IClassFactory, reinterpret_cast<void**>(&factory)) == S_OK && factory,
          "DllGetClassObject hands out the class factory");
    if (!factory) return 1;
    void* none = nullptr;
    // An interface ID serves as the class ID that the module does not know.
    check(getClassObject(IID_IKVXCPS, IID_IClassFactory, &none) == CLASS_E_CLASSNOTAVAILABLE,
          "an unknown CLSID is refused");

    IKVXCPS* plain = nullptr;
    check(factory->CreateInstance(nullptr, IID_IKVXCPS, reinterpret_cast<void**>(&plain)) == S_OK && plain,
          "plain creation");
    if (!plain) return 1;
    check(queries<IUnknown>(plain, IID_IUnknown), "IUnknown");
    check(queries<IKVXCPS2>(plain, IID_IKVXCPS2), "IKVXCPS2");
    check(queries<IKVXCPSLocal>(plain, IID_IKVXCPSLocal), "IKVXCPSLocal");
    check(plain->QueryInterface(IID_IKVXCPSEvent, &none) == E_NOINTERFACE, "no other interface");
    check(canUnloadNow() == S_FALSE, "the module stays while an object lives");

    Outer outer;
    // COM allows only IUnknown to be requested when an outer object is given, since the outer
    // needs the inner object's own IUnknown to control its lifetime.
    check(factory->CreateInstance(&outer, IID_IKVXCPS, &none) == CLASS_E_NOAGGREGATION,
          "aggregation asks for IUnknown");
    check(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)) == S_OK && outer.inner,
          "aggregated creation");
    if (outer.inner) {
        IKVXCPS2* through = nullptr;
        check(outer.QueryInterface(IID_IKVXCPS2, reinterpret_cast<void**>(&through)) == S_OK && through,
              "the outer object reaches IKVXCPS2");
        if (through) {
            IUnknown* identity = nullptr;
            through->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
            check(identity == &outer, "an aggregated interface answers the outer identity");
            if (identity) identity->Release();
            // Compared with a fresh reading, not a fixed number, because the references already
            // taken through the outer object are part of the count.
            const ULONG before = outer.refs;
            through->AddRef();
            check(outer.refs == before + 1, "an aggregated interface delegates AddRef to the outer object");
            // The first Release undoes the AddRef just above, the second gives back the reference
            // from QueryInterface.
            through->Release();
            through->Release();
        }
        // Drops the creation reference, after the interfaces obtained through the outer object
        // have been released.
        outer.inner->Release();
    }

    // Repeating the cycle on one object shows that a closed component can be opened again. The
    // threads are counted as soon as each call returns, so Open must have them running and named
    // by then, and Close must have ended them.
    for (int round = 0; round < 3; ++round) {
        check(plain->Open(nullptr) == S_OK, "Open");
        check(countComponentThreads() == 2, "an open component runs its two threads");
        check(plain->Close() == S_OK, "Close");
        check(countComponentThreads() == 0, "Close ends the component's threads");
    }
    // Every reference has to be gone before DllCanUnloadNow is asked, the factory's included; the
    // aggregated object was released above.
    plain->Release();
    factory->Release();
    check(canUnloadNow() == S_OK, "the module may unload once every object is gone");
#if !KVX_THREAD_SANITIZER  // the race detector starts a thread of its own
    check(countEntries("/proc/self/task") == threadsBefore, "no thread is left behind");
#else
    (void)threadsBefore;
#endif
    // The module itself stays mapped; its descriptors must not.
    check(countEntries("/proc/self/fd") == fdsBefore, "no descriptor is left behind");
    // The module test looks for this text as well as for exit status 0, so the two must change
    // together.
    if (failures == 0) std::printf("host check passed\n");
    return failures == 0 ? 0 : 1;
}
