// The swarm's hostile members: servers that misbehave as devices on home networks do. Both the
// swarm and the test read the mix from here, so that the test knows what each server does.
//
//   Updates       besides its announcements, sends NOTIFYs with NTS ssdp:update (UPnP 1.1)
//                 and NOTIFYs without NTS from its own address every kUpdateInterval; neither
//                 says that it left;
//   Pretty        its description is pretty-printed: white space and line breaks around the
//                 texts of UDN, SCPDURL, controlURL and eventSubURL;
//   ManyServices  its description holds kManyServices services besides its own three;
//   BadUtf8       its UDN holds a byte sequence that is not UTF-8.
#ifndef KVXCPS_TESTS_SWARM_HOSTILE_H
#define KVXCPS_TESTS_SWARM_HOSTILE_H

#include <chrono>

namespace kvx::swarm {

enum class Hostility { None, Updates, Pretty, ManyServices, BadUtf8 };

inline constexpr int kManyServices = 3000;
inline constexpr std::chrono::seconds kUpdateInterval{2};
// The index of the one server with many services (its description is big, so one is enough).
inline constexpr int kManyServicesIndex = 11;

// A fixed mix over the test's roles (swarm_test.cpp): hostile servers that stay, and of every
// kind one that leaves: by byebye (Updates), by silence (BadUtf8), by moving (Pretty). BadUtf8
// goes only to the minidlna kind (even indexes), whose description path does not hold the UDN.
inline Hostility HostilityOf(int index)
{
    if (index == kManyServicesIndex) return Hostility::ManyServices;
    switch (index % 12) {
        case 1:
        case 4:
            return Hostility::Updates;
        case 5:
        case 8:
            return Hostility::Pretty;
        case 2:
        case 10:
            return Hostility::BadUtf8;
        default:
            return Hostility::None;
    }
}

}  // namespace kvx::swarm

#endif  // KVXCPS_TESTS_SWARM_HOSTILE_H
