// The file-backed registry that stands in for HKEY_CLASSES_ROOT: keys named by backslash
// paths ("CLSID\\{...}\\InprocServer32"), each with an optional default value and named
// string values. The text format and its parser live in <kvxcps/host.h>, which hosts read
// the same file with; this side adds editing and the safe write.
//
// Writes replace the file atomically (temporary file in the same directory, fsync, rename),
// so a reader sees the old or the new content, never a part. updateRegistry() holds an
// exclusive flock on "<file>.lock" from its read to its write, so that processes registering
// at the same time do not lose each other's keys. Readers take no lock.
#ifndef KVXCPS_PLATFORM_COM_REGISTRY_H
#define KVXCPS_PLATFORM_COM_REGISTRY_H

#include <kvxcps/com.h>
#include <kvxcps/host.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace kvx::com {

// How long updateRegistry() waits for another writer's lock before it gives up.
inline constexpr std::chrono::milliseconds kMaxRegistryLockWait{10'000};

class Registry : public kvxcps::detail::RegistryDocument {
public:
    // Each creates the key and the keys above it when missing. E_INVALIDARG for a malformed
    // path (see validKeyPath). An empty value name means the default value.
    HRESULT createKey(std::string_view path);
    HRESULT setDefaultValue(std::string_view path, std::string_view data);
    HRESULT setValue(std::string_view path, std::string_view name, std::string_view data);
    // Removes the key, its values and every key below it; nothing when it does not exist.
    void deleteTree(std::string_view path);
    // True when the key has no subkey.
    bool isLeaf(std::string_view path) const;

    // The file text: what parse() reads back into the same keys and values.
    std::string serialize() const;
};

// The registry file of this process (see kvxcps::RegistryPath).
std::string registryFilePath();

// Reads `file` into `out`. A missing file reads as empty; REGDB_E_READREGDB (E_ACCESSDENIED
// for permissions) when it cannot be read, is too large or is malformed.
HRESULT readRegistry(const std::string& file, Registry& out);

// Replaces `file` with `registry` atomically, creating missing parent directories (0700).
// REGDB_E_WRITEREGDB (E_ACCESSDENIED for permissions) on failure; the old file is then intact.
HRESULT writeRegistry(const std::string& file, const Registry& registry);

// Read-modify-write under the file's lock: reads `file`, calls `edit`, and writes the result
// when `edit` succeeded and changed something. A malformed file is refused (its read error is
// returned and the file is left as it is); `edit`'s failure is returned and nothing is written.
using RegistryEdit = std::function<HRESULT(Registry&)>;
HRESULT updateRegistry(const std::string& file, const RegistryEdit& edit);

}  // namespace kvx::com

#endif  // KVXCPS_PLATFORM_COM_REGISTRY_H
