// Bytes held in one block from malloc, which a later owner may take over whole: a reply body
// received with room before it can become a BSTR in the same block, so that a long text is not
// held twice (see com::bstrFromUtf8InBlock).
#ifndef KVXCPS_PLATFORM_OWNED_BYTES_H
#define KVXCPS_PLATFORM_OWNED_BYTES_H

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace kvx::platform {

struct FreeBlock {
    void operator()(char* block) const noexcept { std::free(block); }
};
using MallocBlock = std::unique_ptr<char[], FreeBlock>;

// The block holds `front` bytes of room, then `size` bytes of data, then free room up to
// `capacity` bytes counted from the data's start. Not terminated.
struct OwnedBytes {
    MallocBlock block;
    std::size_t front = 0;
    std::size_t size = 0;
    std::size_t capacity = 0;

    char* data() const noexcept { return block.get() + front; }
    std::string_view view() const noexcept { return {block.get() + front, size}; }
    std::size_t blockBytes() const noexcept { return front + capacity; }
};

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_OWNED_BYTES_H
