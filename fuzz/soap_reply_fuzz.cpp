// SOAP replies: byte 0 picks an action, the rest is its reply body, read as the action's
// worker reads it once the exchange succeeded: one document (CreateXmlDocument,
// OpenResponseDocument) and each output in the table's order by "//Name" (ReadOutputText,
// ReadOutputNumber), with the output's fallback name when it is absent, stopping at the first
// failure. Actions 0-13 are the exchange actions of soap/action_table.h; 14 is Browse and
// Search (their four list outputs) and 15 GetSearchCapabilities, as soap/socket_workers.cpp
// reads them. Byte 0's bit 4 reads once more with null out-parameters.
//
// Checks: the result is S_OK, E_FAIL or E_OUTOFMEMORY (E_POINTER only with null
// out-parameters); outputs after a failure are not written; every text written is a BSTR that
// is freed here (so the leak checker sees one that is not).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/com/bstr.h"
#include "soap/action_table.h"
#include "soap/xml_response.h"
#include "support/memory_check.h"

namespace {

using kvx::fuzz::Check;
namespace soap = kvx::soap;

constexpr soap::OutArgShape kListOut[] = {{"NumberReturned", soap::ArgForm::Number},
                                          {"TotalMatches", soap::ArgForm::Number},
                                          {"UpdateID", soap::ArgForm::Number},
                                          {"Result", soap::ArgForm::Text}};
constexpr soap::OutArgShape kSearchCapsOut[] = {{"SearchCaps", soap::ArgForm::Text}};
constexpr std::size_t kMaxOutputs = 8;
constexpr ULONG kUntouched = 0xA5A5A5A5u;

std::span<const soap::OutArgShape> outputsOf(uint8_t choice)
{
    const auto actions = soap::exchangeActions();
    const std::size_t index = choice & 15;
    if (index < actions.size()) return actions[index]->out;
    return index == actions.size() ? std::span<const soap::OutArgShape>(kListOut)
                                   : std::span<const soap::OutArgShape>(kSearchCapsOut);
}

HRESULT readOne(pugi::xml_node root, const char* element, const soap::OutArgShape& shape, BSTR* text, ULONG* number)
{
    const std::string expression = std::string("//") + element;
    return shape.form == soap::ArgForm::Text ? soap::ReadOutputText(root, expression.c_str(), text)
                                             : soap::ReadOutputNumber(root, expression.c_str(), number);
}

HRESULT readAll(std::string_view body, std::span<const soap::OutArgShape> shapes, bool nullOut)
{
    BSTR texts[kMaxOutputs];
    ULONG numbers[kMaxOutputs];
    for (std::size_t i = 0; i < kMaxOutputs; ++i) {
        texts[i] = nullptr;
        numbers[i] = kUntouched;
    }
    HRESULT hr = S_OK;
    std::size_t written = 0;
    {
        const std::unique_ptr<soap::ResponseDocument> document = soap::CreateXmlDocument();
        Check(document != nullptr, "a document is made");
        const pugi::xml_node root = soap::OpenResponseDocument(*document, body);
        if (!root) hr = E_FAIL;
        for (std::size_t i = 0; SUCCEEDED(hr) && i < shapes.size(); ++i) {
            BSTR* text = nullOut ? nullptr : &texts[i];
            ULONG* number = nullOut ? nullptr : &numbers[i];
            hr = readOne(root, shapes[i].element, shapes[i], text, number);
            if (hr == E_FAIL && shapes[i].fallbackElement)
                hr = readOne(root, shapes[i].fallbackElement, shapes[i], text, number);
            if (SUCCEEDED(hr)) written = i + 1;
        }
    }
    Check(hr == S_OK || hr == E_FAIL || hr == E_OUTOFMEMORY || (nullOut && hr == E_POINTER), "a documented result");
    for (std::size_t i = 0; i < kMaxOutputs; ++i) {
        if (i >= written) Check(texts[i] == nullptr && numbers[i] == kUntouched, "nothing written after a failure");
        if (i < written && shapes[i].form == soap::ArgForm::Text) {
            Check(texts[i] != nullptr, "a text output is written");
            (void)kvx::com::utf8FromBstr(texts[i]);
        }
        SysFreeString(texts[i]);
    }
    return hr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::span<const soap::OutArgShape> shapes = outputsOf(data[0]);
    Check(shapes.size() <= kMaxOutputs, "the outputs fit");
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const HRESULT hr = readAll(body, shapes, false);
    if (data[0] & 16) {
        const HRESULT withNull = readAll(body, shapes, true);
        Check(FAILED(hr) || shapes.empty() || withNull == E_POINTER, "a null out-parameter is E_POINTER");
    }
    return 0;
}
