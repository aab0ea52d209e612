// Keeps a target's connections on this machine: a target whose input names the URLs that its
// HTTP client requests (a description's URLBase, its SCPD URLs) must never reach the network.
//
// Linking this file replaces connect() for the whole process: IPv4 connections to 127.0.0.0/8
// go ahead; any other is refused with ENETUNREACH before a packet leaves, as if there were no
// route. A target calls LoopbackOnly() once, which also makes the linker keep this file.
#ifndef KVXCPS_FUZZ_SUPPORT_LOOPBACK_ONLY_H
#define KVXCPS_FUZZ_SUPPORT_LOOPBACK_ONLY_H

namespace kvx::fuzz {

// Aborts unless a connection to an address off this machine is refused.
void LoopbackOnly();

}  // namespace kvx::fuzz

#endif  // KVXCPS_FUZZ_SUPPORT_LOOPBACK_ONLY_H
