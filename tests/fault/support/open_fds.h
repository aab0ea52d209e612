// Counting this process's open descriptors, for the leak checks of the fault tests.
#ifndef KVXCPS_TESTS_FAULT_SUPPORT_OPEN_FDS_H
#define KVXCPS_TESTS_FAULT_SUPPORT_OPEN_FDS_H

#include <cstddef>
#include <string>

namespace kvx::test {

// The open file descriptors of this process, pipes left out: the sanitizer runtimes open and
// close pipes on any thread at any moment (to probe memory), and the code under test opens none
// per exchange, so only sockets, files and the like are counted.
std::size_t OpenFdCount();
// Each open descriptor and what it refers to ("5 socket:[1234]"), for failure messages.
std::string DescribeOpenFds();

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_FAULT_SUPPORT_OPEN_FDS_H
