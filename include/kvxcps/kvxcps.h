// The one header a kvxcps host includes: the COM subset, the interfaces and their identifiers,
// and the helper that creates the component through the registry or from a module path.
#ifndef KVXCPS_KVXCPS_H
#define KVXCPS_KVXCPS_H

#include <kvxcps/com.h>
#include <kvxcps/error_info.h>
#include <kvxcps/host.h>
#include <kvxcps/interfaces.h>

#endif  // KVXCPS_KVXCPS_H
