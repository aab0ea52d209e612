// rygel's media library for the checks that need its change events: lan.sh runs rygel without
// watching its folders, so it is restarted once with monitoring on (its UDN and LOCATION stay),
// and files are then added to its music folder.
#ifndef KVXCPS_TESTS_INTEROP_SUPPORT_RYGEL_LIBRARY_H
#define KVXCPS_TESTS_INTEROP_SUPPORT_RYGEL_LIBRARY_H

#include <chrono>
#include <string>

#include "interop/support/interop_lan.h"

namespace kvx::interop {

// Turns rygel's folder monitoring on (with a grace time of 1 s) and restarts it; the folder
// where new files are to appear, or "" with `error` set.
std::string WatchRygelLibrary(const Lan& lan, std::string& error);

// Copies the tune of `folder` there under a new name; the time it appeared.
std::chrono::steady_clock::time_point AddToRygelLibrary(const std::string& folder, const std::string& fileName);

}  // namespace kvx::interop

#endif  // KVXCPS_TESTS_INTEROP_SUPPORT_RYGEL_LIBRARY_H
