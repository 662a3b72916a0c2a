// Byte-level formats of the settings store: records, the persistent image, CRC-32.
// All fields are little-endian whatever the CPU, so an image written on a
// big-endian MIPS board reads back on a little-endian one and vice versa.
#include "store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace nvstore {

namespace {
struct CrcTable {
    uint32_t t[8][256];
    CrcTable()
    {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; i++)
            for (int s = 1; s < 8; s++)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
};
const CrcTable &table()
{
    static const CrcTable tab;
    return tab;
}
} // namespace

// Standard CRC-32 (IEEE 802.3, as zlib), slicing by eight.
uint32_t crc32(const void *data, size_t len, uint32_t crc)
{
    const auto &t = table().t;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    crc = ~crc;
    while (len >= 8) {
        uint32_t a = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        crc = t[7][a & 0xff] ^ t[6][(a >> 8) & 0xff] ^ t[5][(a >> 16) & 0xff] ^ t[4][a >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        len -= 8;
    }
    while (len--)
        crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

namespace {
// a * b modulo the CRC polynomial, both in the reflected bit order of the
// CRC (the top bit is x^0).
uint32_t mult_mod_p(uint32_t a, uint32_t b)
{
    uint32_t m = 1u << 31, p = 0;
    while (a) {
        if (a & m) {
            p ^= b;
            a ^= m;
        }
        m >>= 1;
        b = b & 1 ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return p;
}
} // namespace

// The CRC of A followed by B from the CRCs of A and B: B's CRC is linear in
// its bytes, A's contribution is A's CRC shifted over B's 8 * len2 bits,
// which is a multiplication by x^(8 * len2) built from repeated squares.
uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, size_t len2)
{
    uint32_t xp = 1u << 31;        // x^0
    uint32_t sq = 1u << (31 - 8);  // x^8: one byte
    for (; len2; len2 >>= 1) {
        if (len2 & 1)
            xp = mult_mod_p(sq, xp);
        sq = mult_mod_p(sq, sq);
    }
    return mult_mod_p(xp, crc1) ^ crc2;
}

void put_le32(char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = char((v >> (8 * i)) & 0xff);
}

uint32_t get_le32(const char *p)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

void put_le64(char *p, uint64_t v)
{
    put_le32(p, uint32_t(v));
    put_le32(p + 4, uint32_t(v >> 32));
}

uint64_t get_le64(const char *p)
{
    return uint64_t(get_le32(p)) | uint64_t(get_le32(p + 4)) << 32;
}

char *put_record(char *p, uint8_t op, std::string_view key, std::string_view value)
{
    p[0] = char(op);
    put_le32(p + 1, uint32_t(key.size()));
    put_le32(p + 5, uint32_t(value.size()));
    p += 9;
    if (!key.empty())
        memcpy(p, key.data(), key.size());
    p += key.size();
    *p++ = 0;
    if (!value.empty())
        memcpy(p, value.data(), value.size());
    p += value.size();
    *p++ = 0;
    return p;
}

void append_record(std::string &out, uint8_t op, std::string_view key, std::string_view value)
{
    size_t at = out.size();
    out.resize(at + REC_OVERHEAD + key.size() + value.size());
    put_record(out.data() + at, op, key, value);
}

bool next_record(const char *buf, size_t len, size_t *pos, Rec *r)
{
    size_t at = *pos;
    if (len - at < REC_OVERHEAD)
        return false;
    const char *p = buf + at;
    uint8_t op = uint8_t(p[0]);
    uint32_t klen = get_le32(p + 1), vlen = get_le32(p + 5);
    if (op < OP_SET || op > OP_STATE_DEL || klen > MAX_KEY || vlen > MAX_VALUE)
        return false;
    size_t total = REC_OVERHEAD + klen + vlen;
    if (len - at < total || p[9 + klen] != 0 || p[10 + klen + vlen] != 0)
        return false;
    r->op = op;
    r->key = std::string_view(p + 9, klen);
    r->val = p + 10 + klen;
    r->vlen = vlen;
    *pos = at + total;
    return true;
}

void seal_image(std::string &img, uint64_t seq, uint32_t count, uint32_t payload_crc)
{
    char *h = img.data();
    size_t plen = img.size() - IMG_HDR;
    memcpy(h, "TVNV", 4);
    put_le32(h + 4, 1);
    put_le64(h + 8, seq);
    put_le32(h + 16, count);
    put_le32(h + 20, uint32_t(plen));
    put_le32(h + 24, 0);
    put_le32(h + 28, crc32_combine(crc32(h, 28), payload_crc, plen));
}

std::string encode_image(uint64_t seq, uint32_t count, std::string_view payload)
{
    std::string out(IMG_HDR, '\0');
    out.append(payload);
    seal_image(out, seq, count, crc32(payload.data(), payload.size()));
    return out;
}

// A key the store would refuse to set, or a value with a NUL inside, would
// show in a listing of the store (nvram_getall: "key=value" and a NUL) as
// some other setting than the one the image holds.
static bool pair_ok(const Rec &r)
{
    if (r.key.empty())
        return false;
    for (unsigned char c : r.key)
        if (c == '=' || c == ' ' || c < 0x20 || c == 0x7f)
            return false;
    return memchr(r.val, 0, r.vlen) == nullptr;
}

const char *decode_image(std::string_view f, uint64_t *seq, std::string_view *payload)
{
    if (f.size() < IMG_HDR)
        return "truncated header";
    if (memcmp(f.data(), "TVNV", 4) != 0)
        return "bad magic";
    if (get_le32(f.data() + 4) != 1)
        return "unknown version";
    uint32_t plen = get_le32(f.data() + 20);
    if (f.size() - IMG_HDR < plen)
        return "truncated";
    if (f.size() - IMG_HDR > plen)
        return "trailing bytes";
    uint32_t crc = crc32(f.data(), 28);
    crc = crc32(f.data() + IMG_HDR, plen, crc);
    if (crc != get_le32(f.data() + 28))
        return "checksum mismatch";
    // The checksum holds, so a bad record means a writer bug: still refuse it.
    std::string_view pl = f.substr(IMG_HDR, plen);
    size_t pos = 0;
    uint32_t n = 0;
    Rec r;
    while (pos < pl.size()) {
        if (!next_record(pl.data(), pl.size(), &pos, &r) || r.op != OP_SET || !pair_ok(r))
            return "bad record";
        n++;
    }
    if (n != get_le32(f.data() + 16))
        return "bad record count";
    *seq = get_le64(f.data() + 8);
    *payload = pl;
    return nullptr;
}

bool make_dirs(const std::string &dir)
{
    if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST)
        return true;
    if (errno != ENOENT)
        return false;
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0 || !make_dirs(dir.substr(0, slash)))
        return false;
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string live_dir()
{
    const char *e = getenv("NVRAM_LIVE_DIR");
    return e && *e ? e : "/tmp/nvram";
}

std::string persist_dir()
{
    const char *e = getenv("NVRAM_PERSIST_DIR");
    return e && *e ? e : "/etc/nvram";
}

} // namespace nvstore
