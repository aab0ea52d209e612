// Text for the XML that the test doubles write: their replies carry DIDL-Lite escaped inside a
// SOAP value, as media servers do.
#ifndef KVXCPS_TESTS_COMMON_MARKUP_H
#define KVXCPS_TESTS_COMMON_MARKUP_H

#include <string>

namespace kvx::test {

// `text` with < > & " written as entity references.
std::string EscapeMarkup(const std::string& text);

}  // namespace kvx::test

#endif  // KVXCPS_TESTS_COMMON_MARKUP_H
