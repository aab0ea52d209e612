// Browse and Search replies read both ways: with the Result's text taken out before the parse
// (OpenResponseDocumentTakingText, as the list workers read them) and as a whole document
// (OpenResponseDocument). The input is the reply body.
//
// Checks: both accept or both refuse the reply, and the four outputs come out alike, results
// and values, whether the taken Result is converted into a new BSTR or into the reply's block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/com/bstr.h"
#include "soap/xml_response.h"
#include "support/memory_check.h"

namespace {

using kvx::fuzz::Check;
namespace soap = kvx::soap;

struct Reading {
    bool opened = false;
    HRESULT hr[4] = {};
    ULONG numbers[3] = {};
    std::u16string result;
};

// `front`: the room kept before the reply in its buffer; the list workers keep room for the
// Result's BSTR there (com::bstrRoomBefore), which it is then converted into.
Reading read(std::string_view body, bool taking, std::size_t front = 0)
{
    Reading reading;
    const std::unique_ptr<soap::ResponseDocument> document = soap::CreateXmlDocument();
    Check(document != nullptr, "a document is made");
    kvx::platform::OwnedBytes buffer;
    buffer.block.reset(static_cast<char*>(std::malloc(front + body.size() + 1)));
    Check(buffer.block != nullptr, "a buffer is made");
    buffer.front = front;
    buffer.size = body.size();
    buffer.capacity = body.size() + 1;
    std::memcpy(buffer.data(), body.data(), body.size());
    const pugi::xml_node root = taking ? soap::OpenResponseDocumentTakingText(*document, std::move(buffer), "Result")
                                       : soap::OpenResponseDocument(*document, body);
    reading.opened = static_cast<bool>(root);
    const char* names[] = {"//NumberReturned", "//TotalMatches", "//UpdateID"};
    for (int i = 0; i < 3; ++i)
        reading.hr[i] = taking ? soap::ReadOutputNumber(*document, root, names[i], &reading.numbers[i])
                               : soap::ReadOutputNumber(root, names[i], &reading.numbers[i]);
    BSTR out = nullptr;
    reading.hr[3] =
        taking ? soap::ReadOutputText(*document, root, "//Result", &out) : soap::ReadOutputText(root, "//Result", &out);
    if (SUCCEEDED(reading.hr[3])) reading.result.assign(out, SysStringLen(out));
    SysFreeString(out);
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const Reading whole = read(body, false);
    for (const std::size_t front : {std::size_t{0}, kvx::com::bstrRoomBefore(body.size())}) {
        const Reading taken = read(body, true, front);
        Check(taken.opened == whole.opened, "both accept or both refuse");
        for (int i = 0; i < 4; ++i) Check(taken.hr[i] == whole.hr[i], "the same result for each output");
        for (int i = 0; i < 3; ++i) Check(taken.numbers[i] == whole.numbers[i], "the same numbers");
        Check(taken.result == whole.result, "the same Result");
    }
    return 0;
}
