/*
 * Decodes fuzz input into cut offsets and reply bytes, then slices a reply at those offsets;
 * `rest` and the pieces are views, so the underlying buffers must outlive them.
 */
#include "support/stream_script.h"

#include <algorithm>

namespace kvx::fuzz {

StreamScript ReadStreamScript(const uint8_t* data, std::size_t size)
{
    StreamScript script;
    if (size == 0) return script;
    script.flags = static_cast<uint8_t>(data[0] & ~0x03u);
    const std::size_t cutCount = std::min<std::size_t>(data[0] & 0x03u, kMaxStreamCuts);
    const std::size_t header = 1 + cutCount * kStreamCutBytes;
    // With byte 0 = 0x02 the header is 5 bytes; a shorter input returns its flags but no cuts.
    if (size < header) return script;
    for (std::size_t i = 0; i < cutCount; ++i) {
        const uint8_t* at = data + 1 + i * kStreamCutBytes;
        script.cuts.push_back(static_cast<uint16_t>(at[0] | at[1] << 8));
    }
    script.rest = std::string_view(reinterpret_cast<const char*>(data + header), size - header);
    return script;
}

std::vector<std::string_view> CutReply(std::string_view reply, const std::vector<uint16_t>& cuts)
{
    std::vector<std::string_view> pieces;
    // Must precede the modulo below, which would divide by zero.
    if (reply.empty()) return pieces;
    std::vector<std::size_t> at;
    for (const uint16_t raw : cuts)
        if (const std::size_t cut = raw % reply.size(); cut != 0) at.push_back(cut);
    std::sort(at.begin(), at.end());
    // unique() drops only adjacent duplicates, hence the sort; for 10 bytes, cuts 25, 5 and 10
    // leave just 5, giving two pieces.
    at.erase(std::unique(at.begin(), at.end()), at.end());
    std::size_t from = 0;
    for (const std::size_t cut : at) {
        pieces.push_back(reply.substr(from, cut - from));
        from = cut;
    }
    pieces.push_back(reply.substr(from));
    return pieces;
}

}  // namespace kvx::fuzz
