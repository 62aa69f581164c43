/*
 * Computes SM3 digests. Update gathers input in a 64-byte buffer and compresses each full block
 * into the eight-word chaining state; Final pads, appends the bit length and writes the state out
 * big-endian. The constructor and Reset load the initial value. After Final the state has absorbed
 * the padding, so the object must be reset before reuse. Sm3Digest is the one-shot form.
 */
#include "usbkey/csp/Sm3.h"

#include <cstring>

namespace softkeycsp {
namespace {

constexpr uint32_t kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                             0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

inline uint32_t Rotl(uint32_t x, unsigned n)
{
    // Compress rotates the constant by j up to 63, so the shift is masked. For example, j = 40
    // rotates by 8, and the zero case avoids a 32-bit shift of a 32-bit value.
    n &= 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

inline uint32_t P0(uint32_t x)
{
    return x ^ Rotl(x, 9) ^ Rotl(x, 17);
}

inline uint32_t P1(uint32_t x)
{
    return x ^ Rotl(x, 15) ^ Rotl(x, 23);
}

inline uint32_t LoadBE(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

void Sm3::Reset()
{
    memcpy(m_state, kIv, sizeof(m_state));
    memset(m_buffer, 0, sizeof(m_buffer));
    m_used = 0;
    m_total = 0;
}

void Sm3::Compress(const uint8_t block[64])
{
    uint32_t w[68], w1[64];
    for (int j = 0; j < 16; ++j) {
        w[j] = LoadBE(block + 4 * j);
    }
    for (int j = 16; j < 68; ++j) {
        w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
    }
    // w1 feeds TT1 and w feeds TT2 in each round.
    for (int j = 0; j < 64; ++j) {
        w1[j] = w[j] ^ w[j + 4];
    }
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    uint32_t e = m_state[4], f = m_state[5], g = m_state[6], h = m_state[7];
    for (int j = 0; j < 64; ++j) {
        const uint32_t t = j < 16 ? 0x79CC4519 : 0x7A879D8A;
        const uint32_t ss1 = Rotl(Rotl(a, 12) + e + Rotl(t, j), 7);
        const uint32_t ss2 = ss1 ^ Rotl(a, 12);
        const uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
        const uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
        const uint32_t tt1 = ff + d + ss2 + w1[j];
        const uint32_t tt2 = gg + h + ss1 + w[j];
        d = c;
        c = Rotl(b, 9);
        b = a;
        a = tt1;
        h = g;
        g = Rotl(f, 19);
        f = e;
        e = P0(tt2);
    }
    m_state[0] ^= a;
    m_state[1] ^= b;
    m_state[2] ^= c;
    m_state[3] ^= d;
    m_state[4] ^= e;
    m_state[5] ^= f;
    m_state[6] ^= g;
    m_state[7] ^= h;
}

void Sm3::Update(const uint8_t* pb, size_t cb)
{
    // m_total counts bytes; Final converts it to bits.
    m_total += cb;
    while (cb > 0) {
        // At most the free part of the buffer is taken. With 60 bytes held and 10 new ones, 4 fill
        // and compress the block and 6 start the next.
        const size_t take = (64 - m_used) < cb ? (64 - m_used) : cb;
        memcpy(m_buffer + m_used, pb, take);
        m_used += take;
        pb += take;
        cb -= take;
        if (m_used == 64) {
            Compress(m_buffer);
            m_used = 0;
        }
    }
}

void Sm3::Final(uint8_t digest[SM3_DIGEST_SIZE])
{
    // The bit count is taken before padding, because the Update calls below also add to m_total.
    const uint64_t bits = m_total * 8;
    const uint8_t pad = 0x80;
    const uint8_t zero = 0;
    Update(&pad, 1);
    // Zeros run until 56 bytes are held, so the 8-byte length closes a block. If the 0x80 lands
    // past byte 56, the zeros pass through one compression into a second block.
    while (m_used != 56) {
        Update(&zero, 1);
    }
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    }
    Update(length, 8);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<uint8_t>(m_state[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(m_state[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(m_state[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(m_state[i]);
    }
}

void Sm3Digest(const uint8_t* pb, size_t cb, uint8_t digest[SM3_DIGEST_SIZE])
{
    Sm3 sm3;
    sm3.Update(pb, cb);
    sm3.Final(digest);
}

}  // namespace softkeycsp
