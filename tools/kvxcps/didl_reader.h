// The tool reads DIDL-Lite with the public reader (<kvxcps/didl.hpp>), the one that the C++ API
// uses too; kvxdidl is its name here.
#ifndef KVXCPS_DIDL_READER_H
#define KVXCPS_DIDL_READER_H

#include <kvxcps/didl.hpp>

namespace kvxdidl {
using namespace kvxcps::didl;
}  // namespace kvxdidl

#endif  // KVXCPS_DIDL_READER_H
