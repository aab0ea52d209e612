// What a host needs to create the KVXCPS component: from a module path, or by ProgID through
// the registry file that the module's DllRegisterServer writes. Header-only; needs only the
// standard library and the dynamic loader (link with -ldl on older C libraries).
//
// The registry file is plain text, one key per "[path]" line followed by its values:
//
//     [CLSID\{BBD62E76-F850-41B6-85EC-AF2490F99951}\InprocServer32]
//     @ = "/usr/lib/libkvxcps.so"
//     "ThreadingModel" = "Both"
//
// "@" is the key's default value. Names and values are quoted; inside quotes \\ \" \n \r \t
// and \xHH stand for bytes, and no raw control byte may appear. Lines starting with '#' are
// comments. Key paths and value names compare without regard to ASCII case.
//
// Modules are never unloaded once an instance was created from them: objects of the module
// may live as long as the process.
//
// kvxcps::Module is the module a host created the component from, with that module's own BSTR
// functions; kvxcps::Bstr owns one BSTR and frees it with the functions of the module that
// made it. A host that uses only these needs no link with libkvxcps.so at all, and never frees
// one copy's strings with another copy's allocator.
#ifndef KVXCPS_HOST_H
#define KVXCPS_HOST_H

#include <dlfcn.h>

#include <kvxcps/com.h>
#include <kvxcps/error_info.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kvxcps {

namespace detail {

// A registry file larger than this is refused as unreadable; ours holds a few dozen lines.
inline constexpr std::size_t kMaxRegistryBytes = 4u << 20;
inline constexpr std::size_t kMaxKeyPathBytes = 4096;
// How many CurVer links a ProgID lookup follows before it gives up (guards against cycles).
inline constexpr int kMaxCurVerHops = 8;

inline char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string foldCase(std::string_view text)
{
    std::string folded(text);
    for (char& c : folded) c = asciiLower(c);
    return folded;
}

inline int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", braces optional.
inline std::optional<GUID> parseGuid(std::string_view text)
{
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    uint8_t bytes[16] = {};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    GUID g{};
    g.Data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
    g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    return g;
}

inline std::string formatGuid(const GUID& g)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(38);
    const auto put = [&text](uint32_t v, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) text.push_back(kDigits[(v >> shift) & 0xF]);
    };
    text.push_back('{');
    put(g.Data1, 8);
    text.push_back('-');
    put(g.Data2, 4);
    text.push_back('-');
    put(g.Data3, 4);
    text.push_back('-');
    for (int i = 0; i < 8; ++i) {
        if (i == 2) text.push_back('-');
        put(g.Data4[i], 2);
    }
    text.push_back('}');
    return text;
}

inline HRESULT hresultFromErrno(int err, HRESULT fallback)
{
    return (err == EACCES || err == EPERM || err == EROFS) ? E_ACCESSDENIED : fallback;
}

// The keys and values of a registry file. The host reads it; the module edits and writes it.
class RegistryDocument {
public:
    struct Value {
        std::string name;  // as written
        std::string data;
    };
    struct Key {
        std::string path;  // as written
        std::optional<std::string> defaultValue;
        std::map<std::string, Value> values;  // by folded name
    };
    // By folded path, so that a key always comes before its subkeys.
    using KeyMap = std::map<std::string, Key>;

    const KeyMap& keys() const { return keys_; }

    const Key* find(std::string_view path) const
    {
        const auto it = keys_.find(foldCase(path));
        return it == keys_.end() ? nullptr : &it->second;
    }
    std::optional<std::string> defaultValue(std::string_view path) const
    {
        const Key* key = find(path);
        return key ? key->defaultValue : std::nullopt;
    }
    std::optional<std::string> value(std::string_view path, std::string_view name) const
    {
        const Key* key = find(path);
        if (key == nullptr) return std::nullopt;
        const auto it = key->values.find(foldCase(name));
        if (it == key->values.end()) return std::nullopt;
        return it->second.data;
    }

    // Non-empty segments separated by single backslashes, no control bytes, bounded length.
    static bool validKeyPath(std::string_view path)
    {
        if (path.empty() || path.size() > kMaxKeyPathBytes) return false;
        if (path.front() == '\\' || path.back() == '\\') return false;
        for (std::size_t i = 0; i < path.size(); ++i) {
            const auto c = static_cast<unsigned char>(path[i]);
            if (c < 0x20 || c == 0x7F) return false;
            if (c == '\\' && path[i + 1] == '\\') return false;
        }
        return true;
    }

    // Replaces the content with the keys of `text`. Malformed text gives false and leaves the
    // document empty.
    bool parse(std::string_view text)
    {
        keys_.clear();
        Key* current = nullptr;
        while (!text.empty()) {
            const std::size_t eol = text.find('\n');
            std::string_view line = text.substr(0, eol);
            text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
            line = trim(line);
            if (line.empty() || line.front() == '#') continue;
            if (!parseLine(line, current)) {
                keys_.clear();
                return false;
            }
        }
        return true;
    }

protected:
    // Creates `path` (valid) and every key above it; returns the key.
    Key& ensureKey(std::string_view path)
    {
        Key* key = nullptr;
        std::size_t end = 0;
        while (end != std::string_view::npos) {
            end = path.find('\\', end + 1);
            const std::string_view prefix = path.substr(0, end);
            auto [it, inserted] = keys_.try_emplace(foldCase(prefix));
            if (inserted) it->second.path = std::string(prefix);
            key = &it->second;
        }
        return *key;
    }

    KeyMap keys_;

private:
    static std::string_view trim(std::string_view s)
    {
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        while (!s.empty() && blank(s.front())) s.remove_prefix(1);
        while (!s.empty() && blank(s.back())) s.remove_suffix(1);
        return s;
    }

    static std::string_view skipBlanks(std::string_view s)
    {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        return s;
    }

    // Reads a quoted, escaped string from the front of `s` into `out` and removes it from `s`.
    static bool takeQuoted(std::string_view& s, std::string& out)
    {
        if (s.empty() || s.front() != '"') return false;
        out.clear();
        std::size_t i = 1;
        while (i < s.size()) {
            const char c = s[i];
            const auto u = static_cast<unsigned char>(c);
            if (c == '"') {
                s.remove_prefix(i + 1);
                return true;
            }
            if (u < 0x20 || u == 0x7F) return false;
            if (c != '\\') {
                out.push_back(c);
                ++i;
                continue;
            }
            if (i + 1 >= s.size()) return false;
            switch (s[i + 1]) {
                case '\\':
                    out.push_back('\\');
                    break;
                case '"':
                    out.push_back('"');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'x': {
                    if (i + 3 >= s.size()) return false;
                    const int hi = hexValue(s[i + 2]);
                    const int lo = hexValue(s[i + 3]);
                    if (hi < 0 || lo < 0) return false;
                    out.push_back(static_cast<char>(hi << 4 | lo));
                    i += 2;
                    break;
                }
                default:
                    return false;
            }
            i += 2;
        }
        return false;  // no closing quote
    }

    bool parseLine(std::string_view line, Key*& current)
    {
        if (line.front() == '[') {
            if (line.size() < 2 || line.back() != ']') return false;
            const std::string_view path = line.substr(1, line.size() - 2);
            if (!validKeyPath(path)) return false;
            current = &ensureKey(path);
            return true;
        }
        if (current == nullptr) return false;  // a value before any key
        std::string name;
        bool isDefault = false;
        if (line.front() == '@') {
            isDefault = true;
            line.remove_prefix(1);
        } else if (!takeQuoted(line, name) || name.empty()) {
            return false;
        }
        line = skipBlanks(line);
        if (line.empty() || line.front() != '=') return false;
        line = skipBlanks(line.substr(1));
        std::string data;
        if (!takeQuoted(line, data) || !skipBlanks(line).empty()) return false;
        if (isDefault) {
            current->defaultValue = std::move(data);
        } else {
            auto [it, inserted] = current->values.try_emplace(foldCase(name));
            if (inserted) it->second.name = std::move(name);  // the first spelling stays
            it->second.data = std::move(data);
        }
        return true;
    }
};

// Reads and parses `file`. A missing file reads as an empty registry; one that cannot be read,
// is too large or is malformed gives a failing HRESULT and an empty document.
inline HRESULT readRegistryFile(const std::string& file, RegistryDocument& doc)
{
    doc.parse({});
    if (file.empty()) return REGDB_E_READREGDB;
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> f(std::fopen(file.c_str(), "rb"));
    if (!f) return errno == ENOENT ? S_OK : hresultFromErrno(errno, REGDB_E_READREGDB);
    std::string text;
    char chunk[8192];
    while (true) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
        text.append(chunk, n);
        if (text.size() > kMaxRegistryBytes) return REGDB_E_READREGDB;
        if (n < sizeof chunk) break;
    }
    if (std::ferror(f.get())) return REGDB_E_READREGDB;
    return doc.parse(text) ? S_OK : REGDB_E_READREGDB;
}

// $KVXCPS_REGISTRY when set and not empty; else $XDG_DATA_HOME/kvxcps/registry when that is
// an absolute path; else $HOME/.local/share/kvxcps/registry; "" when none applies.
inline std::string registryPath()
{
    const char* explicitPath = std::getenv("KVXCPS_REGISTRY");
    if (explicitPath != nullptr && explicitPath[0] != '\0') return explicitPath;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') return std::string(dataHome) + "/kvxcps/registry";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/kvxcps/registry";
    return {};
}

// The CLSID that `progId` names, following CurVer from a version-independent ProgID.
inline std::optional<GUID> resolveProgId(const RegistryDocument& doc, std::string progId)
{
    for (int hop = 0; hop <= kMaxCurVerHops; ++hop) {
        if (!RegistryDocument::validKeyPath(progId) || progId.find('\\') != std::string::npos) return std::nullopt;
        if (doc.find(progId) == nullptr) return std::nullopt;
        const std::optional<std::string> curVer = doc.defaultValue(progId + "\\CurVer");
        // A CurVer that names a ProgID which is not registered falls back to this key's CLSID.
        if (curVer && foldCase(*curVer) != foldCase(progId) && doc.find(*curVer) != nullptr &&
            curVer->find('\\') == std::string::npos) {
            progId = *curVer;
            continue;
        }
        const std::optional<std::string> clsid = doc.defaultValue(progId + "\\CLSID");
        return clsid ? parseGuid(*clsid) : std::nullopt;
    }
    return std::nullopt;
}

// The class and module path that `progId` is registered with: REGDB_E_CLASSNOTREG when the
// ProgID, its CLSID or the module path is not registered, REGDB_E_READREGDB (or
// E_ACCESSDENIED) when the registry file cannot be read or is malformed, E_FAIL when the path
// is not absolute.
inline HRESULT findRegisteredModule(const char* progId, GUID& clsid, std::string& path)
{
    RegistryDocument doc;
    const HRESULT hr = readRegistryFile(registryPath(), doc);
    if (FAILED(hr)) return hr;
    const std::optional<GUID> found = resolveProgId(doc, progId);
    if (!found) return REGDB_E_CLASSNOTREG;
    const std::optional<std::string> registered = doc.defaultValue("CLSID\\" + formatGuid(*found) + "\\InprocServer32");
    if (!registered || registered->empty()) return REGDB_E_CLASSNOTREG;
    // Only an absolute path: a bare name would make the loader search its library path.
    if (registered->front() != '/' || registered->find('\0') != std::string::npos) return E_FAIL;
    clsid = *found;
    path = *registered;
    return S_OK;
}

}  // namespace detail

// The registry file that registration writes and CreateInstanceByProgID reads.
inline std::string RegistryPath()
{
    return detail::registryPath();
}

// Loads `modulePath` (as dlopen finds it), gets the class factory of `clsid` from its
// DllGetClassObject and creates an instance, aggregated when `outer` is not null (then `riid`
// must be IID_IUnknown). Returns the factory's result; E_POINTER for a null `ppv`,
// E_INVALIDARG for a null or empty path, E_FAIL when the module cannot be loaded or has no
// DllGetClassObject.
inline HRESULT CreateInstanceFromModule(const char* modulePath, REFCLSID clsid, IUnknown* outer, REFIID riid,
                                        void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (modulePath == nullptr || modulePath[0] == '\0') return E_INVALIDARG;
    void* module = dlopen(modulePath, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return E_FAIL;
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    const auto getClassObject = reinterpret_cast<GetClassObject>(dlsym(module, "DllGetClassObject"));
    if (getClassObject == nullptr) {
        dlclose(module);
        return E_FAIL;
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(hr) && factory == nullptr) hr = E_FAIL;
    if (SUCCEEDED(hr)) {
        hr = factory->CreateInstance(outer, riid, ppv);
        factory->Release();
    }
    // Our load reference is kept only when an object of the module may now be alive.
    if (FAILED(hr)) dlclose(module);
    return hr;
}

// Creates an instance of the class that `progId` names in the registry file: ProgID (through
// CurVer for a version-independent ProgID) -> CLSID -> InprocServer32 -> module. Returns
// REGDB_E_CLASSNOTREG when the ProgID, its CLSID or the module path is not registered,
// REGDB_E_READREGDB (or E_ACCESSDENIED) when the registry file cannot be read or is malformed,
// E_FAIL when the registered path is not absolute or the module cannot be loaded, and
// otherwise what CreateInstanceFromModule returns.
inline HRESULT CreateInstanceByProgID(const char* progId, IUnknown* outer, REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (progId == nullptr || progId[0] == '\0') return E_INVALIDARG;
    GUID clsid{};
    std::string path;
    const HRESULT hr = detail::findRegisteredModule(progId, clsid, path);
    if (FAILED(hr)) return hr;
    return CreateInstanceFromModule(path.c_str(), clsid, outer, riid, ppv);
}

// The calling thread's error record (kvxcps/error_info.h) from the module that `object` lives
// in, for a host that loaded the module itself: the GetErrorInfo of that module, found through
// the object. What GetErrorInfo returns, or E_FAIL when the module cannot be told.
inline HRESULT GetErrorInfoOf(IUnknown* object, IErrorInfo** ppErrorInfo)
{
    if (ppErrorInfo == nullptr) return E_POINTER;
    *ppErrorInfo = nullptr;
    if (object == nullptr) return E_POINTER;
    // The object's first word points at its table of methods, which lies in its module.
    Dl_info info{};
    if (dladdr(*reinterpret_cast<void* const*>(object), &info) == 0 || info.dli_fname == nullptr) return E_FAIL;
    void* module = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return E_FAIL;
    using GetErrorInfoFunction = HRESULT (*)(ULONG, IErrorInfo**);
    const auto get = reinterpret_cast<GetErrorInfoFunction>(dlsym(module, "GetErrorInfo"));
    const HRESULT hr = get != nullptr ? get(0, ppErrorInfo) : E_FAIL;
    dlclose(module);  // the object keeps the module loaded
    return hr;
}

// The file name under which the dynamic loader finds the installed module (its SONAME): the
// copy a program links against, or the one in the loader's search path.
inline constexpr char kModuleFileName[] = "libkvxcps.so.0";

// One loaded module and its entry points. Move-only; it holds its own load reference, which it
// drops when it goes (objects and strings made through it keep the module loaded as long as
// they need: an instance holds a reference of its own, see CreateInstanceFromModule). Keep the
// Module while its BSTR functions are in use.
class Module {
public:
    using AllocStringFn = BSTR (*)(const OLECHAR*);
    using AllocStringLenFn = BSTR (*)(const OLECHAR*, UINT);
    using FreeStringFn = void (*)(BSTR);
    using StringLenFn = UINT (*)(BSTR);

    Module() = default;
    ~Module() { unload(); }
    Module(Module&& other) noexcept { *this = std::move(other); }
    Module& operator=(Module&& other) noexcept
    {
        if (this != &other) {
            unload();
            path_ = std::move(other.path_);
            handle_ = std::exchange(other.handle_, nullptr);
            allocString_ = std::exchange(other.allocString_, nullptr);
            allocStringLen_ = std::exchange(other.allocStringLen_, nullptr);
            freeString_ = std::exchange(other.freeString_, nullptr);
            stringLen_ = std::exchange(other.stringLen_, nullptr);
            other.path_.clear();
        }
        return *this;
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Loads `modulePath` (as dlopen finds it: a path, or a file name such as kModuleFileName)
    // and finds DllGetClassObject and the four BSTR functions in it, replacing what this
    // Module held. E_INVALIDARG for a null or empty path, E_FAIL when the file cannot be
    // loaded or lacks one of them (the Module is then empty).
    HRESULT Load(const char* modulePath)
    {
        const std::string requested = modulePath != nullptr ? modulePath : "";  // may be path_ itself
        unload();
        if (requested.empty()) return E_INVALIDARG;
        void* handle = dlopen(requested.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return E_FAIL;
        const auto find = [handle](const char* name) { return dlsym(handle, name); };
        void* getClassObject = find("DllGetClassObject");
        allocString_ = reinterpret_cast<AllocStringFn>(find("SysAllocString"));
        allocStringLen_ = reinterpret_cast<AllocStringLenFn>(find("SysAllocStringLen"));
        freeString_ = reinterpret_cast<FreeStringFn>(find("SysFreeString"));
        stringLen_ = reinterpret_cast<StringLenFn>(find("SysStringLen"));
        handle_ = handle;
        path_ = requested;
        if (getClassObject == nullptr || allocString_ == nullptr || allocStringLen_ == nullptr ||
            freeString_ == nullptr || stringLen_ == nullptr) {
            unload();
            return E_FAIL;
        }
        return S_OK;
    }

    // Loads the module that `progId` is registered with, by the lookup of
    // CreateInstanceByProgID (with its results for a ProgID that is not registered or a
    // registry that cannot be read); the class's CLSID goes to `clsid` when not null.
    HRESULT LoadByProgID(const char* progId, CLSID* clsid = nullptr)
    {
        unload();
        if (progId == nullptr || progId[0] == '\0') return E_INVALIDARG;
        GUID found{};
        std::string path;
        const HRESULT hr = detail::findRegisteredModule(progId, found, path);
        if (FAILED(hr)) return hr;
        if (clsid != nullptr) *clsid = found;
        return Load(path.c_str());
    }

    bool loaded() const { return handle_ != nullptr; }
    // The path or file name it was loaded by; empty when not loaded.
    const std::string& path() const { return path_; }

    // An instance of `clsid` from this module, as CreateInstanceFromModule makes it; E_FAIL
    // when no module is loaded.
    HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv) const
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (!loaded()) return E_FAIL;
        return CreateInstanceFromModule(path_.c_str(), clsid, outer, riid, ppv);
    }

    // The module's own BSTR functions (see <kvxcps/com.h>). Without a loaded module the
    // allocations give null, SysStringLen gives 0 and SysFreeString accepts only null.
    BSTR SysAllocString(const OLECHAR* text) const { return allocString_ ? allocString_(text) : nullptr; }
    BSTR SysAllocStringLen(const OLECHAR* text, UINT length) const
    {
        return allocStringLen_ ? allocStringLen_(text, length) : nullptr;
    }
    void SysFreeString(BSTR text) const
    {
        if (freeString_) freeString_(text);
    }
    UINT SysStringLen(BSTR text) const { return stringLen_ ? stringLen_(text) : 0; }
    FreeStringFn freeFunction() const { return freeString_; }
    StringLenFn lengthFunction() const { return stringLen_; }

private:
    void unload()
    {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = nullptr;
        allocString_ = nullptr;
        allocStringLen_ = nullptr;
        freeString_ = nullptr;
        stringLen_ = nullptr;
        path_.clear();
    }

    std::string path_;
    void* handle_ = nullptr;
    AllocStringFn allocString_ = nullptr;
    AllocStringLenFn allocStringLen_ = nullptr;
    FreeStringFn freeString_ = nullptr;
    StringLenFn stringLen_ = nullptr;
};

// Owns one BSTR made by a module's functions (an output of one of its methods, or
// Module::SysAllocString) and frees it with that module's SysFreeString. Move-only.
//
//     kvxcps::Bstr name(module);
//     device->GetFriendlyName(name.out());
//     const kvxcps::Bstr root = kvxcps::Bstr::Copy(module, u"0");
class Bstr {
public:
    // Takes `owned`, which `module` made (null: empty, for an output argument).
    explicit Bstr(const Module& module, BSTR owned = nullptr)
        : value_(owned), free_(module.freeFunction()), length_(module.lengthFunction())
    {}
    // A copy of the NUL-terminated `text`, made by `module`.
    static Bstr Copy(const Module& module, const OLECHAR* text) { return Bstr(module, module.SysAllocString(text)); }
    ~Bstr() { reset(); }
    Bstr(Bstr&& other) noexcept
        : value_(std::exchange(other.value_, nullptr)), free_(other.free_), length_(other.length_)
    {}
    Bstr& operator=(Bstr&& other) noexcept
    {
        if (this != &other) {
            reset();
            value_ = std::exchange(other.value_, nullptr);
            free_ = other.free_;
            length_ = other.length_;
        }
        return *this;
    }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;

    BSTR get() const { return value_; }
    UINT length() const { return length_ && value_ ? length_(value_) : 0; }
    // For an output argument: frees what was held and hands out the slot.
    BSTR* out()
    {
        reset();
        return &value_;
    }
    // Gives up ownership; the caller frees it with the module's SysFreeString.
    BSTR release() { return std::exchange(value_, nullptr); }
    void reset()
    {
        if (value_ != nullptr && free_ != nullptr) free_(value_);
        value_ = nullptr;
    }

private:
    BSTR value_ = nullptr;
    Module::FreeStringFn free_ = nullptr;
    Module::StringLenFn length_ = nullptr;
};

}  // namespace kvxcps

#endif  // KVXCPS_HOST_H
