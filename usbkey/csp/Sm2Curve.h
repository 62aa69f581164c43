// SM2 on its recommended 256-bit prime curve (sm2p256v1): the field and
// order arithmetic, the point operations, key pairs, signatures and the Z
// value of a signer. Numbers cross this interface as 32 big-endian bytes.
// Not constant-time; no value is logged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace softkeycsp {
namespace sm2 {

// 256-bit unsigned number, eight 32-bit words, least significant first.
struct U256 {
    uint32_t w[8];
};

U256 FromBytes(const uint8_t be[32]);
void ToBytes(const U256& a, uint8_t be[32]);
int Compare(const U256& a, const U256& b);
bool IsZero(const U256& a);

// A modulus with what Montgomery multiplication needs.
struct Modulus {
    U256 m;
    uint32_t mInv;  // -m^-1 mod 2^32
    U256 r2;        // 2^512 mod m
};
const Modulus& FieldP();
const Modulus& OrderN();

// a and b below m.
U256 ModAdd(const U256& a, const U256& b, const Modulus& m);
U256 ModSub(const U256& a, const U256& b, const Modulus& m);
U256 ModMul(const U256& a, const U256& b, const Modulus& m);
// a^-1 mod m for a non-zero a below the prime m.
U256 ModInv(const U256& a, const Modulus& m);

// An affine point; the point at infinity has infinity set.
struct Point {
    U256 x, y;
    bool infinity;
};

const Point& Generator();
bool IsOnCurve(const Point& p);
Point Add(const Point& p, const Point& q);
Point Double(const Point& p);
// k * p for any k (k reduced or not).
Point Multiply(const U256& k, const Point& p);

// The system's random source: fills the buffer, false when it cannot.
using RandomFn = bool (*)(uint8_t* pb, size_t cb);

// A private key d in [1, n-2] and its public point 0x04 || X || Y.
bool GenerateKeyPair(RandomFn random, uint8_t privateKey[32], uint8_t publicPoint[65]);
// The public point of a private key; false for d outside [1, n-2].
bool PublicFromPrivate(const uint8_t privateKey[32], uint8_t publicPoint[65]);
// An uncompressed point that lies on the curve.
bool ParsePublicPoint(const uint8_t publicPoint[65], Point& p);

// The signature r || s of the digest e (up to 32 bytes, read as a big-endian
// number) with a random k for each attempt.
bool Sign(const uint8_t privateKey[32], const uint8_t* pbDigest, size_t cbDigest, RandomFn random,
          uint8_t signature[64]);
bool Verify(const uint8_t publicPoint[65], const uint8_t* pbDigest, size_t cbDigest, const uint8_t signature[64]);

// The default signer ID, "1234567812345678".
extern const char kDefaultId[];
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
void ComputeZ(const uint8_t publicPoint[65], const char* id, size_t cbId, uint8_t z[32]);

}  // namespace sm2
}  // namespace softkeycsp
