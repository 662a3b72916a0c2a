// The settings store's persistent image, as a damaged flash or a planted
// file leaves it: the decoder refuses anything but a whole, checked image
// of well-formed records, and a store that starts from two such slots holds
// exactly the settings of the newest good one, each a key the store itself
// would accept and a value without NUL, so that no listing of the store
// can be made to show a setting that is not there.
#include "fuzz.h"
#include "nvram.h"
#include "store.h"

#include <map>

using namespace nvstore;

namespace {

std::string dir_live, dir_persist;

bool key_ok(std::string_view k)
{
    if (k.empty() || k.size() > MAX_KEY)
        return false;
    for (unsigned char c : k)
        if (c == '=' || c == ' ' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Checks what decode_image says of one slot; the settings it holds, or
// false when it is no good image.
bool decode(const std::string &file, uint64_t *seq, std::map<std::string, std::string> *kv)
{
    std::string_view payload;
    uint64_t s = 0x5a5a;
    const char *why = decode_image(file, &s, &payload);
    if (why) {
        FUZZ_CHECK(s == 0x5a5a, "sequence written for a refused image (%s)", why);
        return false;
    }
    FUZZ_CHECK(file.size() >= IMG_HDR && payload.data() == file.data() + IMG_HDR &&
                   payload.size() == file.size() - IMG_HDR,
               "payload of %zu bytes in a file of %zu", payload.size(), file.size());
    FUZZ_CHECK(s == get_le64(file.data() + 8), "sequence");
    std::string again = encode_image(s, get_le32(file.data() + 16), payload);
    FUZZ_CHECK(again.compare(0, 24, file, 0, 24) == 0 && again.compare(IMG_HDR, std::string::npos, file, IMG_HDR) == 0,
               "the image does not encode back");
    size_t pos = 0;
    Rec r;
    uint32_t n = 0;
    while (pos < payload.size()) {
        FUZZ_CHECK(next_record(payload.data(), payload.size(), &pos, &r), "a bad record at %zu passed", pos);
        FUZZ_CHECK(r.op == OP_SET, "record op %d", r.op);
        FUZZ_CHECK(key_ok(r.key), "key \"%s\" passed", fuzz::shown(r.key).c_str());
        FUZZ_CHECK(strlen(r.val) == r.vlen, "a value with a NUL passed: \"%s\"",
                   fuzz::shown(std::string_view(r.val, r.vlen)).c_str());
        (*kv)[std::string(r.key)] = std::string(r.val, r.vlen);
        n++;
    }
    FUZZ_CHECK(n == get_le32(file.data() + 16), "record count");
    *seq = s;
    return true;
}

void wipe_live()
{
    for (const char *f : {"/store", "/.lock", "/.committed", "/store.tmp"})
        unlink((dir_live + f).c_str());
}

// The store a process finds after a reboot with these slots.
void check_load(const std::string *slots[2])
{
    std::map<std::string, std::string> want, kv[2];
    uint64_t seq[2] = {0, 0};
    bool good[2] = {false, false};
    for (int i = 0; i < 2; i++) {
        std::string path = dir_persist + "/image." + char('0' + i);
        if (!slots[i]) {
            unlink(path.c_str());
            continue;
        }
        FILE *f = fopen(path.c_str(), "wb");
        FUZZ_CHECK(f && fwrite(slots[i]->data(), 1, slots[i]->size(), f) == slots[i]->size() && fclose(f) == 0,
                   "cannot write %s", path.c_str());
        good[i] = decode(*slots[i], &seq[i], &kv[i]);
    }
    if (good[0] && (!good[1] || seq[0] >= seq[1]))
        want = kv[0];
    else if (good[1])
        want = kv[1];

    wipe_live();
    reset_process_state();
    int size = nvram_size();
    std::vector<char> buf(size_t(size) + 1);
    FUZZ_CHECK(nvram_getall(buf.data(), size + 1) == 0, "getall");
    std::map<std::string, std::string> got;
    for (const char *p = buf.data(); *p; p += strlen(p) + 1) {
        const char *eq = strchr(p, '=');
        FUZZ_CHECK(eq, "a pair without '=': \"%s\"", fuzz::shown(p).c_str());
        std::string k(p, size_t(eq - p));
        FUZZ_CHECK(key_ok(k) && !got.count(k), "key \"%s\" listed", fuzz::shown(k).c_str());
        got[k] = eq + 1;
    }
    FUZZ_CHECK(got == want, "%zu settings loaded, the newest good image has %zu", got.size(), want.size());
    for (const auto &[k, v] : want) {
        const char *g = nvram_get(k.c_str());
        FUZZ_CHECK(g && v == g, "nvram_get(\"%s\")", fuzz::shown(k).c_str());
    }
}

// A header over the payload with its count and checksum right, so that
// the fuzzer reaches the records behind it.
std::string fixed_image(std::string_view rest)
{
    std::string f(rest);
    if (f.size() < IMG_HDR)
        f.resize(IMG_HDR);
    memcpy(f.data(), "TVNV", 4);
    put_le32(f.data() + 4, 1);
    size_t pos = 0;
    uint32_t n = 0;
    Rec r;
    while (next_record(f.data() + IMG_HDR, f.size() - IMG_HDR, &pos, &r))
        n++;
    put_le32(f.data() + 16, n);
    put_le32(f.data() + 20, uint32_t(f.size() - IMG_HDR));
    uint32_t crc = crc32(f.data(), 28);
    crc = crc32(f.data() + IMG_HDR, f.size() - IMG_HDR, crc);
    put_le32(f.data() + 28, crc);
    return f;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::private_tmp();
    dir_live = live_dir();
    dir_persist = persist_dir();
    make_dirs(dir_live);
    make_dirs(dir_persist);
    return 0;
}

// Byte 0: bit 0 fixes the header of each slot, bit 1 makes two slots (split
// where byte 1 says), bit 2 loads them into a store. The rest: the image.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    unsigned flags = data[0];
    std::string_view body(reinterpret_cast<const char *>(data + 2), size - 2);
    std::string a, b;
    bool two = flags & 2;
    if (two) {
        size_t cut = body.empty() ? 0 : data[1] * body.size() / 256;
        a = body.substr(0, cut);
        b = body.substr(cut);
    } else {
        a = body;
    }
    if (flags & 1) {
        a = fixed_image(a);
        if (two)
            b = fixed_image(b);
    }
    if (flags & 4) {
        const std::string *slots[2] = {&a, two ? &b : nullptr};
        check_load(slots);
    } else {
        std::map<std::string, std::string> kv;
        uint64_t seq;
        decode(a, &seq, &kv);
        if (two)
            decode(b, &seq, &kv);
    }
    return 0;
}
