/*
 * Reads each thread's name from its comm file under /proc/self/task; a thread that ends before the
 * file is opened gives an empty name and isn't counted.
 */
#include "component/support/component_threads.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kvx::test {

int ComponentThreads()
{
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.rfind("kvx-", 0) == 0) ++count;
    }
    return count;
}

}  // namespace kvx::test
