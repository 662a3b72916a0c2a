// Settings store internals shared by the store, its image code and the tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nvstore {

// Record ops. One record: op(1) klen(u32le) vlen(u32le) key NUL value NUL.
// The two NULs let the reader hand out pointers straight into its copy.
enum : uint8_t {
    OP_SET = 1,
    OP_UNSET = 2,
    OP_CLEAR = 3,
    OP_STATE_SET = 4,
    OP_STATE_DEL = 5,
};
constexpr size_t REC_OVERHEAD = 11;
constexpr uint32_t MAX_KEY = 1024;
constexpr uint32_t MAX_VALUE = 1u << 20;
constexpr uint32_t MAX_TOTAL = 16u << 20; // all pairs together

uint32_t crc32(const void *data, size_t len, uint32_t crc = 0);
// The CRC-32 of two pieces one after the other, from their own CRCs.
uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, size_t len2);
void put_le32(char *p, uint32_t v);
uint32_t get_le32(const char *p);
void put_le64(char *p, uint64_t v);
uint64_t get_le64(const char *p);
void append_record(std::string &out, uint8_t op, std::string_view key, std::string_view value);
// Writes one record at p (REC_OVERHEAD + key + value bytes); returns its end.
char *put_record(char *p, uint8_t op, std::string_view key, std::string_view value);

// Persistent image: header of IMG_HDR bytes then records (OP_SET only).
//   0 "TVNV"  4 u32 version  8 u64 sequence  16 u32 record count
//   20 u32 payload bytes  24 u32 reserved  28 u32 CRC-32 of bytes 0..27 + payload
constexpr size_t IMG_HDR = 32;
std::string encode_image(uint64_t seq, uint32_t count, std::string_view payload);
// Fills in the header of img (IMG_HDR bytes, then the payload whose CRC-32
// is payload_crc): the image's checksum costs no second pass over it.
void seal_image(std::string &img, uint64_t seq, uint32_t count, uint32_t payload_crc);
// 0 when valid (seq and payload filled), else a short reason.
const char *decode_image(std::string_view file, uint64_t *seq, std::string_view *payload);

// Walks records; returns false on a malformed one (stops there).
struct Rec {
    uint8_t op;
    std::string_view key;
    const char *val; // NUL-terminated, vlen bytes
    uint32_t vlen;
};
bool next_record(const char *buf, size_t len, size_t *pos, Rec *r);

// Calls f with each word of a space-separated list (empty words skipped).
template <class F> inline void each_word(const char *list, F f)
{
    if (!list)
        return;
    std::string_view s(list);
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            i++;
        size_t j = i;
        while (j < s.size() && s[j] != ' ')
            j++;
        if (j > i)
            f(s.substr(i, j - i));
        i = j;
    }
}

bool make_dirs(const std::string &dir); // mkdir -p, mode 0700
std::string live_dir();
std::string persist_dir();

// Tests only: forget everything this process knows so that the next call
// opens the store again (for example under other NVRAM_*_DIR values).
void reset_process_state();
// Tests only: where corruption reports go besides syslog.
void set_report_hook(void (*hook)(const char *line));

} // namespace nvstore
