// How the in-memory targets read a script: the input is cut at every kRecordSeparator into
// records; each record's first byte is its control byte (which operation, with which small
// parameters), the rest its payload. Empty records are skipped and at most kMaxRecords are
// read, so every input is a valid script of bounded length.
//
// The separator is two bytes that never occur in UTF-8 text, so protocol text (SSDP, HTTP, XML)
// can be carried as it is, and the dictionaries hold it for the fuzzer to splice in.
#ifndef KVXCPS_FUZZ_SUPPORT_MEMORY_RECORDS_H
#define KVXCPS_FUZZ_SUPPORT_MEMORY_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kvx::fuzz {

inline constexpr std::string_view kRecordSeparator = "\xfe\xff";
inline constexpr std::size_t kMaxRecords = 64;

struct Record {
    uint8_t control = 0;
    std::string_view payload;
};

std::vector<Record> ReadRecords(const uint8_t* data, std::size_t size);

// The pieces between separators, empty ones included, at most kMaxRecords (the last takes the
// rest): for targets whose parts have no control byte.
std::vector<std::string_view> SplitParts(const uint8_t* data, std::size_t size);

}  // namespace kvx::fuzz

#endif  // KVXCPS_FUZZ_SUPPORT_MEMORY_RECORDS_H
