// GUIDs as registry text: "{BBD62E76-F850-41B6-85EC-AF2490F99951}".
#ifndef KVXCPS_PLATFORM_COM_GUID_H
#define KVXCPS_PLATFORM_COM_GUID_H

#include <kvxcps/com.h>

#include <optional>
#include <string>
#include <string_view>

namespace kvx::com {

// Braced, upper-case hexadecimal.
std::string guidToString(const GUID& guid);

// Accepts the braced form and the same without braces, hexadecimal digits in either case, and
// nothing else (no spaces, no missing digits).
std::optional<GUID> guidFromString(std::string_view text);

}  // namespace kvx::com

#endif  // KVXCPS_PLATFORM_COM_GUID_H
