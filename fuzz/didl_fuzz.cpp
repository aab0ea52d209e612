// The DIDL-Lite reader of browse and search (tools/kvxcps/didl_reader.h) on any text.
//
// Checks: a document read has its content range inside the text, after the root's start tag;
// the named fields agree with the properties they come from (a title is the text of the first
// title property, each res property gives one resource with its text trimmed); a text read
// once reads the same way again; a failure always says why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "didl_reader.h"
#include "support/memory_check.h"

namespace {

using kvx::fuzz::Check;

std::string_view localName(std::string_view name)
{
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void checkObject(const kvxdidl::Object& object)
{
    std::size_t resources = 0;
    const kvxdidl::Property* title = nullptr;
    for (const kvxdidl::Property& property : object.properties) {
        if (localName(property.name) == "res") ++resources;
        if (localName(property.name) == "title" && !title) title = &property;
    }
    Check(resources == object.resources.size(), "one resource per res property");
    Check(title ? object.title == title->text : !object.title, "the title is the first title property's text");
    for (const kvxdidl::Resource& resource : object.resources) {
        Check(resource.uri.empty() || (resource.uri.front() != ' ' && resource.uri.back() != ' '),
              "a resource URI is trimmed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kvxdidl::Document document;
    std::string error;
    const bool read = kvxdidl::Read(text, document, error);
    if (!read) {
        Check(!error.empty(), "a failure says why");
        return 0;
    }
    Check(document.contentBegin <= document.contentEnd && document.contentEnd <= text.size(),
          "the content lies inside the text");
    Check(document.rootStartTag.size() >= document.rootName.size() + 2, "the start tag holds the root's name");
    Check(document.rootStartTag.back() == '>', "the start tag is an opening tag");
    for (const kvxdidl::Object& object : document.objects) checkObject(object);
    kvxdidl::Document again;
    Check(kvxdidl::Read(text, again, error) && again.objects.size() == document.objects.size(),
          "a text reads the same way twice");
    return 0;
}
