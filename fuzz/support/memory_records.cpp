/*
 * Cuts fuzzer input into views without copying, so the input must outlive the parts and records.
 */
#include "support/memory_records.h"

namespace kvx::fuzz {

std::vector<std::string_view> SplitParts(const uint8_t* data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    // Stops after 63 cuts; the 64th part keeps any further separators.
    while (parts.size() + 1 < kMaxRecords) {
        const std::size_t cut = rest.find(kRecordSeparator);
        if (cut == std::string_view::npos) break;
        parts.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut + kRecordSeparator.size());
    }
    parts.push_back(rest);
    return parts;
}

std::vector<Record> ReadRecords(const uint8_t* data, std::size_t size)
{
    std::vector<Record> records;
    for (std::string_view part : SplitParts(data, size)) {
        // A skipped part still counts towards the limit: "A", "", "B" gives two records from three
        // parts.
        if (part.empty()) continue;
        records.push_back({static_cast<uint8_t>(part.front()), part.substr(1)});
    }
    return records;
}

}  // namespace kvx::fuzz
