// The error record a failed method leaves its calling thread, as COM's IErrorInfo: the object
// that holds one failure (http/failure.h), and GetErrorInfo, which hands it out.
#ifndef KVXCPS_COMPONENT_ERROR_INFO_H
#define KVXCPS_COMPONENT_ERROR_INFO_H

#include <kvxcps/error_info.h>

#include "http/failure.h"

namespace kvx::component {

// A new record object for `failure`, with one reference; null without memory.
IKVXErrorInfo* MakeErrorInfo(http::Failure failure);

}  // namespace kvx::component

#endif  // KVXCPS_COMPONENT_ERROR_INFO_H
