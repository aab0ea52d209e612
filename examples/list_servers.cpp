// Lists every media server of the network with its top containers and how many entries each
// holds, through the C++ API: list_servers [SECONDS to look for servers, default 5].
#include <kvxcps/controller.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv)
{
    try {
        kvxcps::Controller controller;  // the registered module, else the installed one
        std::this_thread::sleep_for(std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 5));
        kvxcps::BrowseOptions one;
        one.count = 1;  // the entry count is the reply's TotalMatches
        for (const kvxcps::Server& server : controller.servers()) {
            std::printf("%s (%s)\n", server.friendlyName.c_str(), server.udn.c_str());
            try {
                for (const kvxcps::Object& top : controller.browse_all(server, "0").items) {
                    if (!top.container || !top.id) continue;
                    const uint32_t entries = controller.browse(server, *top.id, one).total;
                    std::printf("  %s: %u entries\n", top.title.value_or("?").c_str(), entries);
                }
            } catch (const kvxcps::Error& e) {
                std::printf("  %s\n", e.what());
            }
        }
    } catch (const kvxcps::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
