// CreateObject replies: the reply text (the whole input) goes through the steps that the
// upload's CreateObjectOnDMS takes once the reply is in: XmlUnescapeInPlace over the whole
// text, FindObjectID, FindImportUri, and XmlUnescapeInPlace over the importUri found. The
// reply is handed on as a C string, so, as there, it ends at its first NUL. The same text is
// also read as an X_DLNACAP value (ScanUploadCapabilities), which comes from the same kind
// of server.
//
// Checks: unescaping never grows a text and returns its new length; a value found has the
// length returned, within its bound, and holds no byte of the markup that ends it (no "<" in
// an ObjectID, no double quote in an importUri); the codes are the documented ones.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/memory_check.h"
#include "transfer/upload.h"

namespace {

using kvx::fuzz::Check;
namespace xfer = kvx::xfer;

void unescape(std::string& text)
{
    const std::size_t before = text.size();
    const std::size_t after = xfer::XmlUnescapeInPlace(text);
    Check(after == text.size() && after <= before, "unescaping shrinks or keeps the text and says its length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string text(input.substr(0, input.find('\0')));
    unescape(text);

    std::string objectId;
    const int idLength = xfer::FindObjectID(text.c_str(), objectId);
    Check(idLength > 0 || (idLength >= -5 && idLength <= -2), "FindObjectID gives a documented code");
    if (idLength > 0) {
        Check(static_cast<std::size_t>(idLength) == objectId.size() && objectId.size() <= xfer::kMaxObjectIdBytes,
              "an ObjectID has the length returned, within its bound");
        Check(objectId.find('<') == std::string::npos, "an ObjectID ends at the next markup");
    }

    std::string importUri;
    const int uriLength = xfer::FindImportUri(text.c_str(), importUri);
    Check(uriLength > 0 || (uriLength >= -5 && uriLength <= -2), "FindImportUri gives a documented code");
    if (uriLength > 0) {
        Check(static_cast<std::size_t>(uriLength) == importUri.size() && importUri.size() <= xfer::kMaxImportUriBytes,
              "an importUri has the length returned, within its bound");
        Check(importUri.find('"') == std::string::npos, "an importUri ends at its closing quote");
        unescape(importUri);
    }

    (void)xfer::ScanUploadCapabilities(input);
    return 0;
}
