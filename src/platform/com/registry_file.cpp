// Reading, locking and atomically replacing the registry file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "platform/com/registry.h"
#include "platform/fd.h"

namespace kvx::com {

namespace {

using kvxcps::detail::hresultFromErrno;
using platform::UniqueFd;

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewDirectoryMode = 0700;  // as for any per-user data directory
constexpr std::chrono::milliseconds kLockRetryInterval{5};

// Unlinks the temporary file unless it was renamed into place.
class TempFile {
public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    ~TempFile()
    {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    std::string path_;
};

std::string directoryOf(const std::string& file)
{
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return file.substr(0, slash);
}

std::string baseNameOf(const std::string& file)
{
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

// mkdir -p; an existing directory is fine.
int ensureDirectories(const std::string& dir)
{
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        const std::string prefix = dir.substr(0, pos);
        if (::mkdir(prefix.c_str(), kNewDirectoryMode) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

// A registry file that is a symbolic link is replaced at the link's target, so the link stays.
std::string writeTarget(const std::string& file)
{
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
    char resolved[PATH_MAX];
    return ::realpath(file.c_str(), resolved) != nullptr ? std::string(resolved) : file;
}

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

HRESULT failure()
{
    return hresultFromErrno(errno, REGDB_E_WRITEREGDB);
}

HRESULT replaceFile(const std::string& target, std::string_view text)
{
    const std::string dir = directoryOf(target);
    if (const int err = ensureDirectories(dir); err != 0) return hresultFromErrno(err, REGDB_E_WRITEREGDB);

    std::string pattern = dir + "/." + baseNameOf(target) + ".XXXXXX";
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) return failure();
    TempFile temp(pattern);

    struct stat old {};
    const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : kNewFileMode;
    if (!writeAll(fd.get(), text) || ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return failure();
    // close() can report a write error of its own.
    if (::close(fd.release()) != 0) return failure();
    if (::rename(temp.path().c_str(), target.c_str()) != 0) return failure();
    temp.keep();

    // Makes the rename itself durable; the new content is in place whatever this reports.
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) ::fsync(dirFd.get());
    return S_OK;
}

// Waits (bounded) for the exclusive lock on "<file>.lock"; the lock lasts as long as `fd`.
HRESULT lockRegistry(const std::string& file, UniqueFd& fd)
{
    if (const int err = ensureDirectories(directoryOf(file)); err != 0)
        return hresultFromErrno(err, REGDB_E_WRITEREGDB);
    const std::string lockPath = file + ".lock";
    fd.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return failure();
    const auto deadline = std::chrono::steady_clock::now() + kMaxRegistryLockWait;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return REGDB_E_WRITEREGDB;
        std::this_thread::sleep_for(kLockRetryInterval);
    }
    return S_OK;
}

// Reads `file`, applies `edit`; `changed` tells whether the edit altered the keys.
HRESULT readAndEdit(const std::string& file, const RegistryEdit& edit, Registry& registry, bool& changed)
{
    HRESULT hr = readRegistry(file, registry);
    if (FAILED(hr)) return hr;
    const std::string before = registry.serialize();
    hr = edit(registry);
    if (FAILED(hr)) return hr;
    changed = registry.serialize() != before;
    return S_OK;
}

}  // namespace

HRESULT readRegistry(const std::string& file, Registry& out)
{
    return kvxcps::detail::readRegistryFile(file, out);
}

HRESULT writeRegistry(const std::string& file, const Registry& registry)
{
    if (file.empty()) return REGDB_E_WRITEREGDB;
    const std::string text = registry.serialize();
    // A file that could not be read back is not written.
    if (text.size() > kvxcps::detail::kMaxRegistryBytes) return REGDB_E_WRITEREGDB;
    return replaceFile(writeTarget(file), text);
}

HRESULT updateRegistry(const std::string& file, const RegistryEdit& edit)
{
    if (file.empty()) return REGDB_E_WRITEREGDB;
    // A first pass without the lock tells whether anything is to be written at all, so that
    // an edit that changes nothing (unregistering what was never registered) touches no file.
    {
        Registry probe;
        bool changed = false;
        const HRESULT hr = readAndEdit(file, edit, probe, changed);
        if (FAILED(hr) || !changed) return hr;
    }
    UniqueFd lock;
    HRESULT hr = lockRegistry(file, lock);
    if (FAILED(hr)) return hr;
    Registry registry;
    bool changed = false;
    hr = readAndEdit(file, edit, registry, changed);
    if (FAILED(hr) || !changed) return hr;
    return writeRegistry(file, registry);
}

}  // namespace kvx::com
