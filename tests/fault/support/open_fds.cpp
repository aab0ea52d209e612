#include "fault/support/open_fds.h"

#include <dirent.h>
#include <unistd.h>

namespace kvx::test {
namespace {

// What /proc/self/fd/<name> refers to, "?" when it cannot be read (it closed meanwhile).
std::string fdTarget(const char* name)
{
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
}

// Calls `visit` (name, target) for each open descriptor but the listing's own.
template <class Visit>
void forEachFd(Visit visit)
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    const std::string own = std::to_string(dirfd(dir));
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.' && entry->d_name != own) visit(entry->d_name, fdTarget(entry->d_name));
    closedir(dir);
}

}  // namespace

std::size_t OpenFdCount()
{
    std::size_t count = 0;
    forEachFd([&](const char*, const std::string& target) {
        if (!target.starts_with("pipe:") && target != "?") ++count;
    });
    return count;
}

std::string DescribeOpenFds()
{
    std::string text;
    forEachFd([&](const char* name, const std::string& target) { text += std::string(name) + " " + target + "\n"; });
    return text;
}

}  // namespace kvx::test
