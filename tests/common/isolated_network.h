// Test isolation: tests that open sockets on the machine's interfaces first move the test
// process into a network namespace of its own, so that nothing they send (multicast searches
// above all) leaves the machine. Needs root; without it such tests skip themselves.
#ifndef KVXCPS_TESTS_COMMON_ISOLATED_NETWORK_H
#define KVXCPS_TESTS_COMMON_ISOLATED_NETWORK_H

#include <string>

namespace kvx::test {

// Moves the calling thread (and every thread it starts afterwards) into a new network namespace
// with only the loopback interface, up, with multicast enabled. Done once per process; later
// calls return the first result. False when not root or the namespace cannot be made.
bool EnterIsolatedNetwork();

// The reason to give GTEST_SKIP when EnterIsolatedNetwork() is false.
std::string IsolationSkipReason();

// Runs a shell command (for `ip`), returning its exit status; in the isolated namespace once
// entered.
int Run(const std::string& command);

// Creates the veth pair `a`-`b` in the isolated namespace, gives each end its address ("" for
// none, else "10.0.0.1/24" style) and brings both up, then waits (bounded) until the kernel
// reports both operationally up: until then it drops what is sent on them, so a search sent
// at once would be lost. False when a step fails or the link is not up within a few seconds.
bool AddVethPair(const std::string& a, const std::string& b, const std::string& addressA = "",
                 const std::string& addressB = "");

}  // namespace kvx::test

#define KVX_REQUIRE_ISOLATED_NETWORK()                                                                \
    do {                                                                                              \
        if (!::kvx::test::EnterIsolatedNetwork()) GTEST_SKIP() << ::kvx::test::IsolationSkipReason(); \
    } while (0)

#endif  // KVXCPS_TESTS_COMMON_ISOLATED_NETWORK_H
