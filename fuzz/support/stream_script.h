// How a stream target reads its input: a few leading bytes choose where the reply is cut into
// separate deliveries on the socket, and the rest is the reply as the server sends it (or what
// a target makes a reply from).
//
// Layout: byte 0, low two bits, is the number of cuts (0 to 3); each cut follows as two bytes,
// little endian, taken modulo the reply's size. The other bits of byte 0 are free for the
// target. Equal cuts, and cuts at the very start, collapse, so every input is a valid script.
#ifndef KVXCPS_FUZZ_SUPPORT_STREAM_SCRIPT_H
#define KVXCPS_FUZZ_SUPPORT_STREAM_SCRIPT_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kvx::fuzz {

inline constexpr std::size_t kMaxStreamCuts = 3;
inline constexpr std::size_t kStreamCutBytes = 2;

struct StreamScript {
    uint8_t flags = 0;           // byte 0 without the cut count (its bits 2 to 7)
    std::vector<uint16_t> cuts;  // as read, before they are fitted to a reply
    std::string_view rest;       // the bytes after the header
};

// Reads the script from `data`. An input too short for its header leaves `rest` empty.
StreamScript ReadStreamScript(const uint8_t* data, std::size_t size);

// `reply` cut at `cuts` (each modulo the reply's size), in order; no piece is empty, and an
// empty reply gives no piece.
std::vector<std::string_view> CutReply(std::string_view reply, const std::vector<uint16_t>& cuts);

}  // namespace kvx::fuzz

#endif  // KVXCPS_FUZZ_SUPPORT_STREAM_SCRIPT_H
