#include "platform/com/guid.h"

#include <kvxcps/host.h>

namespace kvx::com {

// One implementation serves the module and the hosts that read its registry.
std::string guidToString(const GUID& guid)
{
    return kvxcps::detail::formatGuid(guid);
}

std::optional<GUID> guidFromString(std::string_view text)
{
    return kvxcps::detail::parseGuid(text);
}

}  // namespace kvx::com
