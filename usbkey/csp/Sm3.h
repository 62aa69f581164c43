// The SM3 hash (256-bit digest, GB/T 32905).
#pragma once

#include <cstddef>
#include <cstdint>

namespace softkeycsp {

constexpr size_t SM3_DIGEST_SIZE = 32;

class Sm3 {
public:
    Sm3() { Reset(); }
    void Reset();
    void Update(const uint8_t* pb, size_t cb);
    // The digest; the object is spent afterwards (Reset to use it again).
    void Final(uint8_t digest[SM3_DIGEST_SIZE]);

private:
    void Compress(const uint8_t block[64]);

    uint32_t m_state[8];
    uint8_t m_buffer[64];
    size_t m_used = 0;
    uint64_t m_total = 0;
};

void Sm3Digest(const uint8_t* pb, size_t cb, uint8_t digest[SM3_DIGEST_SIZE]);

}  // namespace softkeycsp
