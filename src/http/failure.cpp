/*
 * Builds Failure records, keeps at most one for each thread in tCurrent and turns a record into
 * text. The builder functions and ReadSoapFault only return a record; it takes effect once
 * NoteFailure stores it. As the failure travels outward, NameFailedStep and NoteFailedCall add the
 * step and the method to that same record. It stays until ClearFailure or TakeFailure empties the
 * slot, so a record left over from an earlier call would block the next one.
 */
#include "http/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <pugixml.hpp>

namespace kvx::http {
namespace {

// A fault body bigger than this is not looked into: a fault is a few hundred bytes.
constexpr std::size_t kMaxFaultBytes = 64 * 1024;
// The errorDescription kept, at most (servers send a few words).
constexpr std::size_t kMaxDescriptionBytes = 512;

thread_local std::optional<Failure> tCurrent;

// E_OUTOFMEMORY, the one result code whose reason is known without a record.
constexpr uint32_t kOutOfMemory = 0x8007000E;
constexpr char kOutOfMemoryText[] = "out of memory";
// The size counts the terminating zero: 13 characters and the zero make 14. A longer text could
// make OutOfMemoryFailure allocate, and a throw there would end the program because it is
// noexcept.
static_assert(sizeof kOutOfMemoryText <= 16, "short enough for std::string's own storage");

// Drops a namespace prefix, so "s:Fault" and "Fault" both give "Fault". The view points into the
// name passed in and is valid only as long as that is.
std::string_view localName(const char* name)
{
    const char* colon = std::strrchr(name, ':');
    return colon ? std::string_view(colon + 1) : std::string_view(name);
}

// Searches depth first in document order, below the node but not the node itself. Gives a null
// node, which tests false, when nothing matches.
pugi::xml_node findByLocalName(pugi::xml_node node, std::string_view name)
{
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (localName(child.name()) == name) return child;
        if (pugi::xml_node found = findByLocalName(child, name)) return found;
    }
    return {};
}

std::string trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// A bound as a person reads it: whole seconds as "10 s", anything else in milliseconds.
std::string boundText(platform::Duration bound)
{
    const auto ms = bound.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

Failure UpnpFailure(int32_t code, std::string description)
{
    Failure failure;
    failure.upnpErrorCode = code;
    failure.upnpErrorDescription = std::move(description);
    failure.reason = std::to_string(code);
    if (!failure.upnpErrorDescription.empty()) failure.reason += " " + failure.upnpErrorDescription;
    return failure;
}

Failure HttpStatusFailure(int32_t status, std::string reason)
{
    Failure failure;
    failure.httpStatus = status;
    failure.httpReason = std::move(reason);
    failure.reason = "HTTP " + std::to_string(status);
    if (!failure.httpReason.empty()) failure.reason += " " + failure.httpReason;
    return failure;
}

Failure SystemFailure(int error)
{
    Failure failure;
    failure.systemError = error;
    // Copied at once, since a later strerror call may overwrite the text it returned.
    failure.reason = std::strerror(error);
    return failure;
}

Failure ProtocolFailure(std::string reason)
{
    Failure failure;
    failure.reason = std::move(reason);
    return failure;
}

Failure OutOfMemoryFailure() noexcept
{
    Failure failure;
    failure.reason = kOutOfMemoryText;  // within the string's own storage: no allocation
    return failure;
}

Failure ConnectTimeoutFailure(platform::Duration bound)
{
    Failure failure = ProtocolFailure("no connection within " + boundText(bound));
    failure.systemError = ETIMEDOUT;
    return failure;
}

Failure SilenceFailure(platform::Duration bound)
{
    return ProtocolFailure("the server sent nothing for " + boundText(bound));
}

Failure StalledSendFailure(platform::Duration bound)
{
    return ProtocolFailure("the server took no data for " + boundText(bound));
}

Failure TotalTimeFailure(platform::Duration bound)
{
    return ProtocolFailure("the exchange took over " + boundText(bound));
}

void ClearFailure() noexcept
{
    tCurrent.reset();
}

void NoteFailure(Failure failure, std::string_view step) noexcept
{
    try {
        if (tCurrent) return;
        if (failure.step.empty()) failure.step = std::string(step);
        tCurrent = std::move(failure);
    } catch (...) {
        // Copying the step threw before the assignment, so the slot is still empty and takes the
        // record that needs no allocation.
        if (!tCurrent) tCurrent = OutOfMemoryFailure();
    }
}

void NoteReason(std::string_view reason, std::string_view step) noexcept
{
    try {
        // The text is copied in this function's own try block; NoteFailure is noexcept and handles
        // its own shortage.
        NoteFailure(ProtocolFailure(std::string(reason)), step);
    } catch (...) {
        NoteFailure(OutOfMemoryFailure());
    }
}

void NameFailedStep(std::string_view step) noexcept
{
    try {
        // Replaces a step already set, unlike NoteFailure; if the copy throws, the old step stays.
        if (tCurrent) tCurrent->step = std::string(step);
    } catch (...) {
    }
}

void NoteFailedCall(std::string_view method, int32_t hr) noexcept
{
    try {
        if (!tCurrent && static_cast<uint32_t>(hr) == kOutOfMemory) NoteFailure(OutOfMemoryFailure());
        // Tests the slot again because the line above may just have filled it.
        if (!tCurrent) {
            char code[24];
            std::snprintf(code, sizeof code, "error 0x%08X", static_cast<uint32_t>(hr));
            NoteFailure(ProtocolFailure(code));
        }
        if (tCurrent) tCurrent->method = std::string(method);
    } catch (...) {
    }
}

const std::optional<Failure>& CurrentFailure() noexcept
{
    return tCurrent;
}

std::optional<Failure> TakeFailure() noexcept
{
    std::optional<Failure> taken = std::move(tCurrent);
    // A moved-from optional still holds a value, so without this the emptied record would count as
    // the current failure.
    tCurrent.reset();
    return taken;
}

const std::string& FailedStep(const Failure& failure)
{
    // The reference points into the argument, which must outlive it.
    return failure.step.empty() ? failure.method : failure.step;
}

std::string DescribeFailure(const Failure& failure)
{
    std::string text = failure.reason;
    // A step equal to the method is left out, so the name appears once. Method "Browse", step
    // "connect" and reason "refused" give "Browse failed: connect: refused"; without the method it
    // is "connect failed: refused".
    if (!failure.step.empty() && failure.step != failure.method) {
        text = failure.method.empty() ? failure.step + " failed: " + text : failure.step + ": " + text;
    }
    return failure.method.empty() ? text : failure.method + " failed: " + text;
}

std::optional<Failure> ReadSoapFault(std::string_view body)
{
    if (body.empty() || body.size() > kMaxFaultBytes) return std::nullopt;
    pugi::xml_document document;
    if (!document.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
    const pugi::xml_node fault = findByLocalName(document, "Fault");
    if (!fault) return std::nullopt;
    const pugi::xml_node error = findByLocalName(fault, "UPnPError");
    const pugi::xml_node code = error ? findByLocalName(error, "errorCode") : pugi::xml_node();
    // A fault without an errorCode still yields a record, with the faultstring if there is one but
    // no upnpErrorCode.
    if (!code) {
        const pugi::xml_node text = findByLocalName(fault, "faultstring");
        return ProtocolFailure("SOAP fault" + (text ? ": " + trimmed(text.text().get()) : std::string()));
    }
    const std::string digits = trimmed(code.text().get());
    int32_t value = 0;
    // Nine digits reach at most 999999999, which fits int32_t, so the loop cannot overflow. "701"
    // builds 7, 70, 701; a sign or letter anywhere makes the code unusable, and its text is quoted
    // in the reason instead.
    bool number = !digits.empty() && digits.size() <= 9;
    for (const char c : digits) {
        if (c < '0' || c > '9') number = false;
        if (number) value = value * 10 + (c - '0');
    }
    std::string description = trimmed(findByLocalName(error, "errorDescription").text().get());
    if (description.size() > kMaxDescriptionBytes) description.resize(kMaxDescriptionBytes);
    if (!number) return ProtocolFailure("SOAP fault with errorCode \"" + digits.substr(0, 32) + "\"");
    return UpnpFailure(value, std::move(description));
}

}  // namespace kvx::http
