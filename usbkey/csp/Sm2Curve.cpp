/*
 * Implements SM2 signing over the constants below, with numbers kept as word arrays and the field
 * and order moduli built once on first use. ModMul wraps two Montgomery products, so callers work
 * only with plain, unconverted values. Points are added and doubled in Jacobian coordinates and
 * brought back to affine with one inversion per result. Multiply runs double-and-add over all 256
 * bits of k. Sign and Verify combine the reduced digest with the x of a multiple of the generator
 * in order-n arithmetic, and ComputeZ hashes the signer ID, curve constants and public point with
 * SM3.
 */
#include "usbkey/csp/Sm2Curve.h"

#include "usbkey/csp/Sm3.h"

#include <cstring>

namespace softkeycsp {
namespace sm2 {
namespace {

constexpr uint8_t kP[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kA[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
constexpr uint8_t kB[32] = {0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
                            0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
constexpr uint8_t kN[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
constexpr uint8_t kGx[32] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
                             0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
constexpr uint8_t kGy[32] = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
                             0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

U256 Zero()
{
    U256 z = {};
    return z;
}

U256 Small(uint32_t v)
{
    U256 z = {};
    z.w[0] = v;
    return z;
}

// a + b, the carry out.
uint32_t AddRaw(U256& out, const U256& a, const U256& b)
{
    // carry holds up to 33 bits: the low 32 go into the word and the rest moves up. out may be the
    // same object as a or b, because word i of the inputs is read before word i of out is written.
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        carry += uint64_t(a.w[i]) + b.w[i];
        out.w[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    return static_cast<uint32_t>(carry);
}

// a - b, the borrow out.
uint32_t SubRaw(U256& out, const U256& a, const U256& b)
{
    int64_t borrow = 0;
    for (int i = 0; i < 8; ++i) {
        // d can fall as low as -2^32; the cast keeps the wrapped word. For example, 0 - 1 - 0
        // gives -1, stored as 0xFFFFFFFF with a borrow of 1.
        int64_t d = int64_t(a.w[i]) - b.w[i] - borrow;
        borrow = d < 0 ? 1 : 0;
        out.w[i] = static_cast<uint32_t>(d);
    }
    return static_cast<uint32_t>(borrow);
}

// Montgomery product a * b * 2^-256 mod m (CIOS), a and b below m.
U256 MontMul(const U256& a, const U256& b, const Modulus& mod)
{
    // Two words beyond the eight hold the carries of the running sum.
    uint32_t t[10] = {};
    for (int i = 0; i < 8; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 8; ++j) {
            const uint64_t v = uint64_t(t[j]) + uint64_t(a.w[j]) * b.w[i] + carry;
            t[j] = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
        uint64_t v = uint64_t(t[8]) + carry;
        t[8] = static_cast<uint32_t>(v);
        t[9] = static_cast<uint32_t>(v >> 32);
        // Because mInv is -m^-1 mod 2^32, adding u * m makes the low word zero. Storing word j
        // into j - 1 then divides by 2^32 exactly; eight rounds divide by 2^256.
        const uint32_t u = t[0] * mod.mInv;
        v = uint64_t(t[0]) + uint64_t(u) * mod.m.w[0];
        carry = v >> 32;
        for (int j = 1; j < 8; ++j) {
            v = uint64_t(t[j]) + uint64_t(u) * mod.m.w[j] + carry;
            t[j - 1] = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
        v = uint64_t(t[8]) + carry;
        t[7] = static_cast<uint32_t>(v);
        t[8] = t[9] + static_cast<uint32_t>(v >> 32);
        t[9] = 0;
    }
    U256 r;
    memcpy(r.w, t, sizeof(r.w));
    // The sum stays below 2m, so one subtraction brings it under m.
    if (t[8] != 0 || Compare(r, mod.m) >= 0) {
        SubRaw(r, r, mod.m);
    }
    return r;
}

Modulus MakeModulus(const uint8_t be[32])
{
    Modulus mod = {};
    mod.m = FromBytes(be);
    // Newton's iteration for m^-1 mod 2^32, then negate.
    uint32_t inv = 1;
    // For odd m, inv = 1 is correct mod 2, and each step doubles the correct low bits: 2, 4, 8,
    // 16, then 32 after five steps.
    for (int i = 0; i < 5; ++i) {
        inv *= 2 - mod.m.w[0] * inv;
    }
    mod.mInv = 0u - inv;
    // 2^512 mod m by doubling 1 512 times.
    U256 r = Small(1);
    // r stays below m after every step. The carry catches doublings that pass 2^256.
    for (int i = 0; i < 512; ++i) {
        U256 doubled;
        const uint32_t carry = AddRaw(doubled, r, r);
        if (carry || Compare(doubled, mod.m) >= 0) {
            SubRaw(doubled, doubled, mod.m);
        }
        r = doubled;
    }
    mod.r2 = r;
    return mod;
}

// a mod m for any 256-bit a, with m above 2^255 (one subtraction is enough).
U256 Reduce(const U256& a, const Modulus& mod)
{
    U256 r = a;
    if (Compare(r, mod.m) >= 0) {
        SubRaw(r, r, mod.m);
    }
    return r;
}

// Jacobian coordinates (X/Z^2, Y/Z^3) in the plain field representation.
struct Jacobian {
    U256 x, y, z;
};

bool IsInfinity(const Jacobian& p)
{
    return IsZero(p.z);
}

Jacobian ToJacobian(const Point& p)
{
    if (p.infinity) {
        // Infinity is marked by z = 0 alone; x and y are only placeholders.
        return Jacobian{Small(1), Small(1), Zero()};
    }
    return Jacobian{p.x, p.y, Small(1)};
}

Point ToAffine(const Jacobian& p)
{
    if (IsInfinity(p)) {
        return Point{Zero(), Zero(), true};
    }
    const Modulus& f = FieldP();
    const U256 zInv = ModInv(p.z, f);
    const U256 zInv2 = ModMul(zInv, zInv, f);
    const U256 zInv3 = ModMul(zInv2, zInv, f);
    return Point{ModMul(p.x, zInv2, f), ModMul(p.y, zInv3, f), false};
}

// Doubling for a = -3.
Jacobian JDouble(const Jacobian& p)
{
    const Modulus& f = FieldP();
    // A point with y = 0 is its own negative, so its double is infinity.
    if (IsInfinity(p) || IsZero(p.y)) {
        return Jacobian{Small(1), Small(1), Zero()};
    }
    const U256 delta = ModMul(p.z, p.z, f);
    const U256 gamma = ModMul(p.y, p.y, f);
    const U256 beta = ModMul(p.x, gamma, f);
    // With a = -3, 3X^2 + aZ^4 factors as 3(X - Z^2)(X + Z^2), which spares one multiplication.
    const U256 t = ModMul(ModSub(p.x, delta, f), ModAdd(p.x, delta, f), f);
    const U256 alpha = ModAdd(ModAdd(t, t, f), t, f);
    const U256 beta2 = ModAdd(beta, beta, f);
    const U256 beta4 = ModAdd(beta2, beta2, f);
    const U256 beta8 = ModAdd(beta4, beta4, f);
    Jacobian r;
    r.x = ModSub(ModMul(alpha, alpha, f), beta8, f);
    const U256 yz = ModAdd(p.y, p.z, f);
    // (Y + Z)^2 - Y^2 - Z^2 leaves 2YZ, the new Z.
    r.z = ModSub(ModSub(ModMul(yz, yz, f), gamma, f), delta, f);
    const U256 gamma2 = ModMul(gamma, gamma, f);
    U256 gamma8 = ModAdd(gamma2, gamma2, f);
    gamma8 = ModAdd(gamma8, gamma8, f);
    gamma8 = ModAdd(gamma8, gamma8, f);
    r.y = ModSub(ModMul(alpha, ModSub(beta4, r.x, f), f), gamma8, f);
    return r;
}

Jacobian JAdd(const Jacobian& p, const Jacobian& q)
{
    if (IsInfinity(p)) {
        return q;
    }
    if (IsInfinity(q)) {
        return p;
    }
    const Modulus& f = FieldP();
    const U256 z1z1 = ModMul(p.z, p.z, f);
    const U256 z2z2 = ModMul(q.z, q.z, f);
    const U256 u1 = ModMul(p.x, z2z2, f);
    const U256 u2 = ModMul(q.x, z1z1, f);
    const U256 s1 = ModMul(ModMul(p.y, q.z, f), z2z2, f);
    const U256 s2 = ModMul(ModMul(q.y, p.z, f), z1z1, f);
    const U256 h = ModSub(u2, u1, f);
    const U256 rr = ModSub(s2, s1, f);
    // Equal x means either the same point, which the general formulas cannot handle, so it is
    // doubled; or opposite points, whose sum is infinity.
    if (IsZero(h)) {
        return IsZero(rr) ? JDouble(p) : Jacobian{Small(1), Small(1), Zero()};
    }
    const U256 h2 = ModMul(h, h, f);
    const U256 h3 = ModMul(h2, h, f);
    const U256 v = ModMul(u1, h2, f);
    Jacobian r;
    r.x = ModSub(ModSub(ModMul(rr, rr, f), h3, f), ModAdd(v, v, f), f);
    r.y = ModSub(ModMul(rr, ModSub(v, r.x, f), f), ModMul(s1, h3, f), f);
    r.z = ModMul(ModMul(p.z, q.z, f), h, f);
    return r;
}

bool RandomBelow(RandomFn random, const U256& limit, U256& out)
{
    // k in [1, limit - 1]; candidates outside are drawn again.
    for (int attempt = 0; attempt < 64; ++attempt) {
        // The bytes are wiped after each draw. On failure, out keeps the last rejected candidate.
        uint8_t bytes[32];
        if (!random(bytes, sizeof(bytes))) {
            return false;
        }
        out = FromBytes(bytes);
        memset(bytes, 0, sizeof(bytes));
        if (!IsZero(out) && Compare(out, limit) < 0) {
            return true;
        }
    }
    return false;
}

U256 DigestNumber(const uint8_t* pbDigest, size_t cbDigest)
{
    uint8_t bytes[32] = {};
    // Callers keep cbDigest in 1..32. A 20-byte digest lands in bytes 12..31 behind twelve zero
    // bytes, read as the same big-endian number.
    memcpy(bytes + 32 - cbDigest, pbDigest, cbDigest);
    // A full 32-byte digest can be n or more, so it is reduced once.
    return Reduce(FromBytes(bytes), OrderN());
}

void PointBytes(const Point& p, uint8_t out[65])
{
    out[0] = 0x04;
    ToBytes(p.x, out + 1);
    ToBytes(p.y, out + 33);
}

}  // namespace

const char kDefaultId[] = "1234567812345678";

U256 FromBytes(const uint8_t be[32])
{
    U256 a;
    for (int i = 0; i < 8; ++i) {
        // be[28..31] becomes w[0] and be[0..3] becomes w[7].
        const uint8_t* p = be + 28 - 4 * i;
        a.w[i] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    return a;
}

void ToBytes(const U256& a, uint8_t be[32])
{
    for (int i = 0; i < 8; ++i) {
        uint8_t* p = be + 28 - 4 * i;
        p[0] = static_cast<uint8_t>(a.w[i] >> 24);
        p[1] = static_cast<uint8_t>(a.w[i] >> 16);
        p[2] = static_cast<uint8_t>(a.w[i] >> 8);
        p[3] = static_cast<uint8_t>(a.w[i]);
    }
}

int Compare(const U256& a, const U256& b)
{
    for (int i = 7; i >= 0; --i) {
        if (a.w[i] != b.w[i]) {
            return a.w[i] < b.w[i] ? -1 : 1;
        }
    }
    return 0;
}

bool IsZero(const U256& a)
{
    for (uint32_t w : a.w) {
        if (w != 0) {
            return false;
        }
    }
    return true;
}

const Modulus& FieldP()
{
    // A function-local static is built on the first call; C++ runs that initialisation once even
    // when first calls race.
    static const Modulus mod = MakeModulus(kP);
    return mod;
}

const Modulus& OrderN()
{
    static const Modulus mod = MakeModulus(kN);
    return mod;
}

U256 ModAdd(const U256& a, const U256& b, const Modulus& mod)
{
    U256 r;
    const uint32_t carry = AddRaw(r, a, b);
    // a + b is below 2m but can pass 2^256, which shows up as the carry.
    if (carry || Compare(r, mod.m) >= 0) {
        SubRaw(r, r, mod.m);
    }
    return r;
}

U256 ModSub(const U256& a, const U256& b, const Modulus& mod)
{
    U256 r;
    // After a borrow, r holds a - b + 2^256. Adding m and dropping AddRaw's carry removes the
    // 2^256.
    if (SubRaw(r, a, b)) {
        AddRaw(r, r, mod.m);
    }
    return r;
}

U256 ModMul(const U256& a, const U256& b, const Modulus& mod)
{
    // (a b R^-1) R^2 R^-1 = a b
    return MontMul(MontMul(a, b, mod), mod.r2, mod);
}

U256 ModInv(const U256& a, const Modulus& mod)
{
    // a^(m-2) by square and multiply, in the Montgomery domain.
    U256 e;
    SubRaw(e, mod.m, Small(2));
    // Multiplying by r2 brings a into the Montgomery domain as aR mod m.
    const U256 aM = MontMul(a, mod.r2, mod);
    U256 result = MontMul(Small(1), mod.r2, mod);  // 1 in the domain
    // Every bit from 255 down is processed; leading zero bits only square the domain's 1, which
    // stays 1.
    for (int bit = 255; bit >= 0; --bit) {
        result = MontMul(result, result, mod);
        if ((e.w[bit / 32] >> (bit % 32)) & 1) {
            result = MontMul(result, aM, mod);
        }
    }
    // A Montgomery product with plain 1 strips the factor R and returns a plain number.
    return MontMul(result, Small(1), mod);
}

const Point& Generator()
{
    static const Point g = {FromBytes(kGx), FromBytes(kGy), false};
    return g;
}

bool IsOnCurve(const Point& p)
{
    if (p.infinity) {
        return false;
    }
    const Modulus& f = FieldP();
    // Coordinates must be below p, because the modular helpers expect reduced inputs.
    if (Compare(p.x, f.m) >= 0 || Compare(p.y, f.m) >= 0) {
        return false;
    }
    // y^2 = x^3 + a x + b
    const U256 left = ModMul(p.y, p.y, f);
    const U256 x3 = ModMul(ModMul(p.x, p.x, f), p.x, f);
    const U256 right = ModAdd(ModAdd(x3, ModMul(FromBytes(kA), p.x, f), f), FromBytes(kB), f);
    return Compare(left, right) == 0;
}

Point Add(const Point& p, const Point& q)
{
    return ToAffine(JAdd(ToJacobian(p), ToJacobian(q)));
}

Point Double(const Point& p)
{
    return ToAffine(JDouble(ToJacobian(p)));
}

Point Multiply(const U256& k, const Point& p)
{
    const Jacobian base = ToJacobian(p);
    // The accumulator starts at infinity. Example k = 5 (binary 101): bit 2 gives P, bit 1 doubles
    // to 2P, and bit 0 doubles to 4P and adds to reach 5P.
    Jacobian acc = {Small(1), Small(1), Zero()};
    for (int bit = 255; bit >= 0; --bit) {
        acc = JDouble(acc);
        if ((k.w[bit / 32] >> (bit % 32)) & 1) {
            acc = JAdd(acc, base);
        }
    }
    return ToAffine(acc);
}

bool PublicFromPrivate(const uint8_t privateKey[32], uint8_t publicPoint[65])
{
    const U256 d = FromBytes(privateKey);
    U256 limit;
    SubRaw(limit, OrderN().m, Small(1));  // d <= n - 2
    if (IsZero(d) || Compare(d, limit) >= 0) {
        return false;
    }
    PointBytes(Multiply(d, Generator()), publicPoint);
    return true;
}

bool GenerateKeyPair(RandomFn random, uint8_t privateKey[32], uint8_t publicPoint[65])
{
    U256 limit;
    SubRaw(limit, OrderN().m, Small(1));
    U256 d;
    // With limit n - 1, RandomBelow yields d in [1, n - 2], the range PublicFromPrivate accepts.
    if (!RandomBelow(random, limit, d)) {
        return false;
    }
    ToBytes(d, privateKey);
    memset(&d, 0, sizeof(d));
    // The public point is derived from the stored bytes, so both outputs describe the same key.
    return PublicFromPrivate(privateKey, publicPoint);
}

bool ParsePublicPoint(const uint8_t publicPoint[65], Point& p)
{
    if (publicPoint[0] != 0x04) {
        return false;
    }
    // p is filled even when the curve check then fails.
    p = Point{FromBytes(publicPoint + 1), FromBytes(publicPoint + 33), false};
    return IsOnCurve(p);
}

bool Sign(const uint8_t privateKey[32], const uint8_t* pbDigest, size_t cbDigest, RandomFn random,
          uint8_t signature[64])
{
    const Modulus& n = OrderN();
    if (cbDigest == 0 || cbDigest > 32) {
        return false;
    }
    const U256 d = FromBytes(privateKey);
    if (IsZero(d) || Compare(d, n.m) >= 0) {
        return false;
    }
    const U256 e = DigestNumber(pbDigest, cbDigest);
    // (1 + d)^-1
    const U256 inv = ModInv(ModAdd(d, Small(1), n), n);
    // The inverse of 1 + d depends only on the key, so it is computed once for every attempt.
    for (int attempt = 0; attempt < 16; ++attempt) {
        U256 k;
        if (!RandomBelow(random, n.m, k)) {
            return false;
        }
        const Point kg = Multiply(k, Generator());
        // r = (e + x1) mod n, where x1, below p, needs at most one subtraction.
        const U256 r = ModAdd(e, Reduce(kg.x, n), n);
        // r = 0 or r + k = n leads to another attempt with a fresh k.
        if (IsZero(r) || IsZero(ModAdd(r, k, n))) {
            continue;
        }
        // s = (1 + d)^-1 (k - r d) mod n.
        const U256 s = ModMul(inv, ModSub(k, ModMul(r, d, n), n), n);
        memset(&k, 0, sizeof(k));
        if (IsZero(s)) {
            continue;
        }
        ToBytes(r, signature);
        ToBytes(s, signature + 32);
        return true;
    }
    return false;
}

bool Verify(const uint8_t publicPoint[65], const uint8_t* pbDigest, size_t cbDigest, const uint8_t signature[64])
{
    const Modulus& n = OrderN();
    Point pa;
    if (cbDigest == 0 || cbDigest > 32 || !ParsePublicPoint(publicPoint, pa)) {
        return false;
    }
    const U256 r = FromBytes(signature);
    const U256 s = FromBytes(signature + 32);
    // r and s must both lie in [1, n - 1].
    if (IsZero(r) || IsZero(s) || Compare(r, n.m) >= 0 || Compare(s, n.m) >= 0) {
        return false;
    }
    const U256 t = ModAdd(r, s, n);
    if (IsZero(t)) {
        return false;
    }
    // The point sG + tPA, which should equal kG for a genuine signature.
    const Point sum = ToAffine(JAdd(ToJacobian(Multiply(s, Generator())), ToJacobian(Multiply(t, pa))));
    if (sum.infinity) {
        return false;
    }
    // (e + x1) mod n is compared with r.
    const U256 check = ModAdd(DigestNumber(pbDigest, cbDigest), Reduce(sum.x, n), n);
    return Compare(check, r) == 0;
}

void ComputeZ(const uint8_t publicPoint[65], const char* id, size_t cbId, uint8_t z[32])
{
    Sm3 sm3;
    // The ID length in bits as two big-endian bytes. The 16-byte default ID gives 128, written as
    // 0x00, 0x80.
    const uint16_t entl = static_cast<uint16_t>(cbId * 8);
    const uint8_t entlBytes[2] = {static_cast<uint8_t>(entl >> 8), static_cast<uint8_t>(entl)};
    sm3.Update(entlBytes, 2);
    sm3.Update(reinterpret_cast<const uint8_t*>(id), cbId);
    sm3.Update(kA, 32);
    sm3.Update(kB, 32);
    sm3.Update(kGx, 32);
    sm3.Update(kGy, 32);
    // Skips the 0x04 prefix and hashes X and Y, 64 bytes in all.
    sm3.Update(publicPoint + 1, 64);
    sm3.Final(z);
}

}  // namespace sm2
}  // namespace softkeycsp
