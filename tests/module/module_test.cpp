// The module as a host sees it: loaded with dlopen by a program that knows only the public
// header, inside the test's own network namespace.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/isolated_network.h"

namespace {

TEST(Module, AHostKnowingOnlyThePublicHeaderCreatesOpensAndClosesTheComponent)
{
    KVX_REQUIRE_ISOLATED_NETWORK();
    const std::string command = std::string(KVX_HOST_CHECK_PATH) + " " + KVX_MODULE_PATH + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("host check passed"), std::string::npos) << output;
}

TEST(Module, ExportsOnlyTheEntryPointsTheStringFunctionsAndGetErrorInfo)
{
    const std::string command = std::string("nm -D --defined-only ") + KVX_MODULE_PATH + " | awk '{print $3}' | sort";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
    EXPECT_EQ(output,
              "DllCanUnloadNow\nDllGetClassObject\nDllRegisterServer\nDllUnregisterServer\nGetErrorInfo\n"
              "SysAllocString\nSysAllocStringLen\nSysFreeString\nSysStringLen\n");
}

}  // namespace
