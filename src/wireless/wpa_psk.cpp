// The WPA pre-shared key of a passphrase (IEEE 802.11i: PBKDF2 with
// HMAC-SHA1, the SSID as salt, 4096 rounds, 256 bits). A station file
// carries it as 64 hex digits where the passphrase cannot be written in
// the daemon's quoted form.
#include "wireless.h"

#include "utils.h"

#include <cstdint>
#include <cstring>

namespace {

// Hash state between calls: h is the running digest, len the bytes taken in so far, and buf holds
// the used bytes of an unfinished block. Between calls used is always below 64.
struct sha1_ctx {
    uint32_t h[5];
    uint64_t len;
    unsigned char buf[64];
    size_t used;
};

// n must be from 1 to 31, as a shift by 32 is undefined. The callers use 1, 5 and 30.
uint32_t rol(uint32_t v, int n)
{
    return (v << n) | (v >> (32 - n));
}

// Mixes one 64-byte block into h. The 16 big-endian input words are stretched to 80, one for each
// round.
void sha1_block(sha1_ctx &c, const unsigned char *p)
{
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    for (int i = 16; i < 80; i++)
        w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = c.h[0], b = c.h[1], cc = c.h[2], d = c.h[3], e = c.h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20)
            f = (b & cc) | (~b & d), k = 0x5a827999;
        else if (i < 40)
            f = b ^ cc ^ d, k = 0x6ed9eba1;
        else if (i < 60)
            f = (b & cc) | (b & d) | (cc & d), k = 0x8f1bbcdc;
        else
            f = b ^ cc ^ d, k = 0xca62c1d6;
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d, d = cc, cc = rol(b, 30), b = a, a = t;
    }
    c.h[0] += a, c.h[1] += b, c.h[2] += cc, c.h[3] += d, c.h[4] += e;
}

void sha1_init(sha1_ctx &c)
{
    c.h[0] = 0x67452301, c.h[1] = 0xefcdab89, c.h[2] = 0x98badcfe, c.h[3] = 0x10325476, c.h[4] = 0xc3d2e1f0;
    c.len = 0;
    c.used = 0;
}

// Fills buf and hashes it each time it reaches 64 bytes, so input may arrive in pieces of any
// size, including none.
void sha1_update(sha1_ctx &c, const unsigned char *p, size_t n)
{
    c.len += n;
    while (n) {
        size_t take = 64 - c.used < n ? 64 - c.used : n;
        memcpy(c.buf + c.used, p, take);
        c.used += take, p += take, n -= take;
        if (c.used == 64) {
            sha1_block(c, c.buf);
            c.used = 0;
        }
    }
}

void sha1_final(sha1_ctx &c, unsigned char out[20])
{
    // Taken before the padding, because sha1_update counts the padding bytes in len too.
    uint64_t bits = c.len * 8;
    unsigned char pad = 0x80;
    sha1_update(c, &pad, 1);
    unsigned char zero = 0;
    // Leaves exactly 8 bytes for the length. A 3-byte message gets 0x80 and 52 zeros; with more
    // than 56 bytes used, the zeros run on into another block.
    while (c.used != 56)
        sha1_update(c, &zero, 1);
    unsigned char l[8];
    for (int i = 0; i < 8; i++)
        l[i] = (unsigned char)(bits >> (56 - 8 * i));
    sha1_update(c, l, 8);
    for (int i = 0; i < 5; i++) {
        out[4 * i] = (unsigned char)(c.h[i] >> 24);
        out[4 * i + 1] = (unsigned char)(c.h[i] >> 16);
        out[4 * i + 2] = (unsigned char)(c.h[i] >> 8);
        out[4 * i + 3] = (unsigned char)c.h[i];
    }
}

// HMAC-SHA1 with the key's inner and outer states computed once.
struct hmac_sha1 {
    sha1_ctx inner, outer;
    explicit hmac_sha1(const unsigned char *key, size_t n)
    {
        unsigned char k[64] = {};
        // A key longer than a block is replaced by its 20-byte digest; a shorter one is padded
        // with the zeros already in k.
        if (n > 64) {
            sha1_ctx c;
            sha1_init(c);
            sha1_update(c, key, n);
            sha1_final(c, k);
        } else {
            memcpy(k, key, n);
        }
        unsigned char ip[64], op[64];
        for (int i = 0; i < 64; i++)
            ip[i] = k[i] ^ 0x36, op[i] = k[i] ^ 0x5c;
        sha1_init(inner);
        // 64 bytes are exactly one block, so both states are stored fully hashed with nothing left
        // in buf.
        sha1_update(inner, ip, 64);
        sha1_init(outer);
        sha1_update(outer, op, 64);
    }
    void mac(const unsigned char *p, size_t n, unsigned char out[20]) const
    {
        // Works on copies, so one object can compute many MACs. out is written only at the very
        // end, which lets it be the same buffer as p.
        sha1_ctx c = inner;
        sha1_update(c, p, n);
        unsigned char d[20];
        sha1_final(c, d);
        sha1_ctx o = outer;
        sha1_update(o, d, 20);
        sha1_final(o, out);
    }
};

} // namespace

std::string wpa_psk_hex(const char *passphrase, const char *ssid)
{
    hmac_sha1 h((const unsigned char *)passphrase, strlen(passphrase));
    size_t slen = strlen(ssid);
    unsigned char key[40];
    // Each block yields 20 bytes and the key needs 32, so two are computed and the last 8 bytes of
    // key go unused.
    for (int block = 1; block <= 2; block++) {
        unsigned char salt[36];
        memcpy(salt, ssid, slen > 32 ? 32 : slen);
        size_t n = slen > 32 ? 32 : slen;
        // The block number follows the SSID as four big-endian bytes, which is why salt has 32 + 4
        // bytes. Numbering starts at 1.
        salt[n] = 0, salt[n + 1] = 0, salt[n + 2] = 0, salt[n + 3] = (unsigned char)block;
        unsigned char u[20], t[20];
        h.mac(salt, n + 4, u);
        memcpy(t, u, 20);
        // Starts at 1 because the MAC of the salt was the first round; 4095 more follow, each
        // hashing the previous result and folding it into t.
        for (int i = 1; i < 4096; i++) {
            h.mac(u, 20, u);
            for (int j = 0; j < 20; j++)
                t[j] ^= u[j];
        }
        memcpy(key + 20 * (block - 1), t, 20);
    }
    std::string hex;
    for (int i = 0; i < 32; i++)
        strcatf(hex, "%02x", key[i]);
    return hex;
}
