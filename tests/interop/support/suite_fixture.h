// The base of every interop program's fixture: the checks that the suite can run here, the LAN
// of namespaces brought up once for the program and taken down after it, this thread moved into
// the client namespace, one component opened with the program's sinks, and each test's SetUp
// skipping or failing for the reason the set-up gave. Also the test's own lookup of a server's
// ContentDirectory and ConnectionManager.
#ifndef KVXCPS_TESTS_INTEROP_SUPPORT_SUITE_FIXTURE_H
#define KVXCPS_TESTS_INTEROP_SUPPORT_SUITE_FIXTURE_H

#include <gtest/gtest.h>
#include <kvxcps/kvxcps.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "interop/support/interop_lan.h"
#include "interop/support/soap_call.h"
#include "platform/com/com_ptr.h"

namespace kvx::interop {

// The User-Agent the library sends with its description GET: rygel picks its description by it.
inline constexpr const char* kLibraryUserAgent = "WINDOWS UPnP/1.0 Intel MicroStack/1.0.2628 DLNADOC/1.50";

// A server's two services as the test itself reads them from its description.
struct ServerServices {
    std::string error;  // empty when the description and both services were read
    ServiceEndpoint contentDirectory;
    ServiceEndpoint connectionManager;
};

// GETs the server's description (with the library's User-Agent) and finds both services in it.
ServerServices ReadServerServices(const ServerInfo& info, std::chrono::milliseconds limit);

class SuiteFixture : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;

    // Whether the suite (with `extraPrograms`) can run here, then `lan.sh up`; false when the
    // program skips or fails (the reason kept for SetUp).
    static bool bringUpLan(std::initializer_list<const char*> extraPrograms = {});
    // From here on this thread, the component's threads and every child live in the client
    // namespace. Returns once every server answers a search (bounded): rygel answers, and
    // announces itself, only after indexing its media, which takes long on a busy machine.
    static bool enterClient();
    // Creates the component, advises `sinks` and opens it (openedAt_ is when Open was called);
    // "" on success, else what failed.
    static std::string openComponent(std::vector<IKVXCPSEvent*> sinks);
    // Close, then UnAdvise of the sinks; nothing when no component is open.
    static void closeComponent();
    // closeComponent(), then `lan.sh down`.
    static void takeDown();

    // Skips when the suite cannot run here, fails when its set-up did not succeed.
    void SetUp() override;

    static std::string bareUdn(const std::string& name);

    static inline std::unique_ptr<Lan> lan_;
    static inline std::string skipReason_;
    static inline std::string failReason_;
    static inline com::ComPtr<IKVXCPS> component_;
    static inline std::vector<IKVXCPSEvent*> sinks_;
    static inline Clock::time_point openedAt_;
};

}  // namespace kvx::interop

#endif  // KVXCPS_TESTS_INTEROP_SUPPORT_SUITE_FIXTURE_H
