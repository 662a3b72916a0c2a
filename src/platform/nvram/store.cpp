// The settings store: one live log shared by every process, and a persistent
// image in two checksummed slots.
//
// Live part (NVRAM_LIVE_DIR, /tmp/nvram): "store" is a 64-byte header and then
// records appended under an exclusive flock of ".lock". The header's `used`
// field is advanced only after a record is completely written, so a reader
// that never locks sees whole records or none; a writer killed half-way leaves
// bytes past `used` that the next writer overwrites. Every process maps the
// header and compares `used` with how far it has read: a get in a process
// that is up to date costs two loads and a hash lookup. When the log holds
// mostly dead records, a writer rewrites it compacted into a new file, renames
// it over "store" and flags the old header `replaced`.
//
// Persistent part (NVRAM_PERSIST_DIR, /etc/nvram): "image.0" and "image.1",
// each a complete image with a sequence number and a CRC-32. A commit writes
// a temporary file, fsyncs it, renames it over the older slot and fsyncs the
// directory, so a crash at any instant leaves the previous image or the new
// one, and bit rot in one slot still leaves the other.
#include "nvram.h"
#include "store.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace nvstore {

namespace {

// The first six words keep the layout (and the native byte order) every
// version of this library has written, so that a process still running an
// earlier build appends to the same file safely. The index fields that follow
// are little-endian like everything else in the file.
struct LiveHdr {
    char magic[4];    // "TVNL"
    uint32_t version; // 1
    uint32_t used;    // bytes of whole records, header included
    uint32_t replaced;
    uint32_t serial;  // +1 on every compaction
    uint32_t base;    // end of the compacted part
    uint32_t ix_magic;   // "TVIX" when this file was made with an index
    uint32_t ix_serial;  // the serial it was made with (a copy made by an old build has 0 here)
    uint32_t ix_slots;   // slots of the index, a power of two; 0: made without one
    uint32_t indexed;    // the index covers the records below this offset
    uint32_t ix_inuse;   // slots taken
    uint32_t pair_bytes; // "key=value\0" of every set key
    uint32_t live_bytes; // records needed to write the current state again
    char pad[12];
};
static_assert(sizeof(LiveHdr) == 64);
constexpr uint32_t LIVE_HDR = sizeof(LiveHdr);
constexpr uint32_t COMPACT_SLACK = 64 * 1024;
constexpr uint32_t LOG_LIMIT = 1u << 30;

// The index: an open-addressing table of (key hash, offset of the key's
// newest record), at most three quarters full, stored in state records at the
// start of the file (an earlier build reads them as states of keys nobody
// can name, and so keeps working on the file). A table larger than one record
// may hold is split over consecutive records.
constexpr uint32_t IX_MAGIC = 0x58495654; // "TVIX" read as little-endian
constexpr uint32_t CHUNK_SLOTS = 65536;   // 512 KiB per record
constexpr uint32_t MIN_SLOTS = 1024;
constexpr uint32_t MAX_SLOTS = 1u << 20; // 8 MiB; a larger store goes without
constexpr uint32_t MAX_CHUNKS = MAX_SLOTS / CHUNK_SLOTS;
// Unindexed records (left by an earlier build's writer, or by one killed
// half-way) that a reader scans for its key before it reads the whole log.
constexpr uint32_t MAX_TAIL = 16 * 1024;

struct IxSlot {
    uint32_t hash;
    uint32_t off; // 0: free
};

struct Layout {
    uint32_t nslots = 0, per = 0, nchunks = 0;
    uint32_t roff[MAX_CHUNKS]{}, klen[MAX_CHUNKS]{}, voff[MAX_CHUNKS]{};
    uint32_t rec_start = LIVE_HDR;
};

uint32_t from_le(uint32_t v)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
}
uint32_t ld_le(const uint32_t *p) { return from_le(__atomic_load_n(p, __ATOMIC_ACQUIRE)); }
void st_le(uint32_t *p, uint32_t v) { __atomic_store_n(p, from_le(v), __ATOMIC_RELEASE); }

// Every chunk's value starts 8-aligned: its key is padded to suit.
void make_layout(uint32_t nslots, Layout *l)
{
    l->nslots = nslots;
    l->per = nslots < CHUNK_SLOTS ? nslots : CHUNK_SLOTS;
    l->nchunks = nslots ? nslots / l->per : 0;
    uint32_t r = LIVE_HDR;
    for (uint32_t k = 0; k < l->nchunks; k++) {
        l->roff[k] = r;
        l->klen[k] = 4 + (8 - (r + 14) % 8) % 8;
        l->voff[k] = r + 10 + l->klen[k];
        r = l->voff[k] + l->per * 8 + 1;
    }
    l->rec_start = r;
}

std::string chunk_key(uint32_t k, uint32_t klen)
{
    std::string s = "\x01ix";
    s += char('a' + k);
    s.resize(klen, '_');
    return s;
}

bool is_index_key(std::string_view k) { return k.size() >= 4 && k.substr(0, 3) == "\x01ix"; }

// Defined byte order, so the index means the same on every CPU; eight bytes
// a step.
uint32_t hash_key(std::string_view k)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(k.data());
    size_t n = k.size(), i = 0;
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    for (; i + 8 <= n; i += 8) {
        uint64_t w = uint64_t(get_le32(k.data() + i)) | uint64_t(get_le32(k.data() + i + 4)) << 32;
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    uint64_t w = 0;
    for (size_t j = 0; i + j < n; j++)
        w |= uint64_t(p[i + j]) << (8 * j);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
    return uint32_t(h);
}

bool is_state_op(uint8_t op) { return op == OP_STATE_SET || op == OP_STATE_DEL; }
// Settings and states share the index; their hashes differ.
uint32_t ns_hash(bool st, std::string_view k) { return hash_key(k) ^ (st ? 0x5bd1e995u : 0); }

// Values live in the buffers records were read into, so a pointer handed out
// by a get stays valid for the life of the process. A buffer nobody got a
// pointer into is freed once no current value refers to it any more.
struct Buf {
    char *data;
    uint32_t refs;
    bool pinned;
    void *map; // a mapping of the live file instead of heap memory
    size_t maplen;
};

struct Entry {
    const char *key;
    uint32_t klen;
    uint32_t hash;
    const char *val; // nullptr: not set
    uint32_t vlen;
    uint32_t buf;
};

// A value handed out from the index: copied once, kept for the life of the
// process, and handed out again while the key keeps that value.
struct Handed {
    const char *key;
    uint32_t klen;
    uint32_t hash;
    const char *val;
    uint32_t vlen;
    uint32_t gen, off; // the record it was copied from, in which file
};

template <class E> struct Table {
    struct Slot {
        uint32_t hash;
        uint32_t idx; // entry index + 1, 0 = free
    };
    std::vector<E> e;      // in order of first appearance
    std::vector<Slot> ix;  // open addressing, at most half full
    uint32_t nset = 0;
    size_t rec_bytes = 0;  // records needed to write the set entries again
    size_t pair_bytes = 0; // "key=value\0" of the set entries

    int find(std::string_view k, uint32_t h) const
    {
        if (ix.empty())
            return -1;
        uint32_t m = uint32_t(ix.size() - 1);
        for (uint32_t i = h & m;; i = (i + 1) & m) {
            const Slot &s = ix[i];
            if (!s.idx)
                return -1;
            if (s.hash == h) {
                const E &x = e[s.idx - 1];
                if (x.klen == k.size() && memcmp(x.key, k.data(), k.size()) == 0)
                    return int(s.idx - 1);
            }
        }
    }
    int find(std::string_view k) const { return find(k, hash_key(k)); }
    void place(uint32_t idx)
    {
        uint32_t m = uint32_t(ix.size() - 1), h = e[idx].hash;
        for (uint32_t i = h & m;; i = (i + 1) & m)
            if (!ix[i].idx) {
                ix[i] = Slot{h, idx + 1};
                return;
            }
    }
    void reserve(size_t n)
    {
        size_t want = 64;
        while (want < 2 * n)
            want *= 2;
        if (want <= ix.size())
            return;
        e.reserve(n);
        ix.assign(want, Slot{0, 0});
        for (uint32_t i = 0; i < e.size(); i++)
            place(i);
    }
    E &add(std::string_view k, uint32_t h, const char *stored_key)
    {
        if ((e.size() + 1) * 2 > ix.size())
            reserve(e.size() * 2 + 1);
        E x{};
        x.key = stored_key;
        x.klen = uint32_t(k.size());
        x.hash = h;
        e.push_back(x);
        place(uint32_t(e.size() - 1));
        return e.back();
    }
};

// The live store's paths. std::string's default constructor is not a constant
// expression with every compiler (clang with libstdc++ 12), a vector's is.
struct PathText {
    std::vector<char> v;
    PathText &operator=(const std::string &s)
    {
        v.assign(s.c_str(), s.c_str() + s.size() + 1);
        return *this;
    }
    const char *c_str() const { return v.empty() ? "" : v.data(); }
    operator std::string() const { return c_str(); }
};
std::string operator+(const PathText &a, const char *b) { return std::string(a.c_str()) + b; }

struct Live {
    bool open = false;
    int fd = -1;
    LiveHdr *hdr = nullptr; // header and index, writable
    size_t hdrlen = 0;
    const char *map = nullptr; // the whole file, read-only
    size_t maplen = 0;         // the file's size as last seen: what may be read
    size_t mapres = 0;         // the mapping's length
    bool idx = false;     // this file's index is usable
    bool noindex = false; // made without one on purpose (too large): nothing to mend
    Layout lay;
    uint32_t gen = 0; // +1 for every file mapped
    uint32_t pos = 0;
    uint32_t serial = 0;
    int lockfd = -1;
    pid_t lockpid = 0;
    bool lock_inherited = false;
    bool locked = false;
    PathText dir, path;
    // The process's own view of the whole log, read on demand: for the calls
    // that need every setting, and where the index cannot serve.
    bool full = false;
    Table<Entry> kv, st;
    std::vector<Buf> bufs;
    std::vector<uint32_t> free_bufs; // slots of bufs to use again
    Table<Handed> handed;
    std::vector<const char *> retired; // earlier copies, kept for their callers
    // Before the file is mapped (L.hdr null), gets read what they need with
    // pread: a mapping's page faults cost more than the few reads of a
    // process that wants a value or two. After READS_UNMAPPED gets, or at
    // the first write, the file is mapped.
    uint32_t gets = 0;
    uint32_t chunks_checked = 0; // index chunks found in place, for file gen
    uint32_t checked_gen = 0;
};
constexpr uint32_t READS_UNMAPPED = 16;

// Constant-initialised, so that calls from other files' static constructors
// find it ready, and never destroyed, so that values handed out stay valid
// until the very end (exit handlers included).
union NeverDestroyed {
    Live live;
    constexpr NeverDestroyed() : live() {}
    ~NeverDestroyed() {}
};
constinit NeverDestroyed g_live;
constinit Live &L = g_live.live;
void (*g_report_hook)(const char *) = nullptr;

void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    openlog("nvram", LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s", line);
    closelog();
    if (g_report_hook)
        g_report_hook(line);
}

uint32_t load_u32(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store_u32(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

bool read_full(int fd, char *buf, size_t len, off_t off)
{
    while (len) {
        ssize_t n = pread(fd, buf, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= size_t(n);
        off += n;
    }
    return true;
}

bool write_full(int fd, const char *buf, size_t len, off_t off)
{
    while (len) {
        ssize_t n = pwrite(fd, buf, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= size_t(n);
        off += n;
    }
    return true;
}

bool read_file(const std::string &path, std::string *out, bool *missing)
{
    *missing = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *missing = errno == ENOENT;
        return false;
    }
    struct stat sb;
    bool ok = fstat(fd, &sb) == 0 && sb.st_size < off_t(MAX_TOTAL) * 4;
    if (ok) {
        out->resize(size_t(sb.st_size));
        ok = read_full(fd, out->data(), out->size(), 0);
    }
    close(fd);
    return ok;
}

// ---- the process's own view ----

void unref(uint32_t b)
{
    Buf &x = L.bufs[b];
    if (--x.refs == 0 && !x.pinned) {
        if (x.map)
            munmap(x.map, x.maplen);
        else
            free(x.data);
        x.data = nullptr;
        x.map = nullptr;
        L.free_bufs.push_back(b);
    }
}

void drop_value(Table<Entry> &t, Entry &x)
{
    if (!x.val)
        return;
    t.nset--;
    t.rec_bytes -= REC_OVERHEAD + x.klen + x.vlen;
    t.pair_bytes -= x.klen + x.vlen + 2;
    x.val = nullptr;
    unref(x.buf);
}

void clear_table(Table<Entry> &t)
{
    for (Entry &x : t.e)
        drop_value(t, x);
}

void apply(const Rec &r, uint32_t b)
{
    if (is_index_key(r.key))
        return; // the index itself, or an earlier build's copy of it
    Table<Entry> &t = is_state_op(r.op) ? L.st : L.kv;
    if (r.op == OP_CLEAR) {
        clear_table(t);
        return;
    }
    uint32_t h = hash_key(r.key);
    int i = t.find(r.key, h);
    if (i < 0) {
        if (r.op != OP_SET && r.op != OP_STATE_SET)
            return;
        // The key stays where it was read; its buffer is kept for good.
        t.add(r.key, h, r.key.data());
        L.bufs[b].pinned = true;
        i = int(t.e.size() - 1);
    }
    Entry &x = t.e[size_t(i)];
    drop_value(t, x);
    if (r.op == OP_SET || r.op == OP_STATE_SET) {
        x.val = r.val;
        x.vlen = r.vlen;
        x.buf = b;
        L.bufs[b].refs++;
        t.nset++;
        t.rec_bytes += REC_OVERHEAD + x.klen + x.vlen;
        t.pair_bytes += x.klen + x.vlen + 2;
    }
}

// Applies the records in data (len bytes read from offset `from`); takes
// ownership of data.
void apply_buffer(char *data, size_t len, uint32_t from, void *map = nullptr, size_t maplen = 0)
{
    if (len > 4096 && L.kv.e.empty())
        L.kv.reserve(len / 32); // a first load: no rehashing on the way
    uint32_t b;
    Buf nb{data, 1, false, map, maplen}; // held while the records are applied
    if (!L.free_bufs.empty()) {
        b = L.free_bufs.back();
        L.free_bufs.pop_back();
        L.bufs[b] = nb;
    } else {
        L.bufs.push_back(nb);
        b = uint32_t(L.bufs.size() - 1);
    }
    size_t pos = 0;
    Rec r;
    while (pos < len && next_record(data, len, &pos, &r))
        apply(r, b);
    if (pos < len)
        report("live store %s: damaged record at offset %u, rest ignored", L.path.c_str(),
               unsigned(from + pos));
    unref(b);
}

// Reads and applies the records between from and to.
void read_apply(uint32_t from, uint32_t to)
{
    size_t len = to - from;
    if (len >= 64 * 1024) {
        // A large read (the whole log): map the records where they are.
        // Bytes below `used` are never written again, so the values can be
        // handed out from the mapping.
        static const size_t page = size_t(sysconf(_SC_PAGESIZE));
        size_t skip = from % page;
        void *m = mmap(nullptr, len + skip, PROT_READ, MAP_SHARED | MAP_POPULATE, L.fd, off_t(from - skip));
        if (m != MAP_FAILED) {
            apply_buffer(static_cast<char *>(m) + skip, len, from, m, len + skip);
            return;
        }
    }
    char *data = static_cast<char *>(malloc(len ? len : 1));
    if (!data)
        abort();
    if (!read_full(L.fd, data, len, from)) {
        free(data);
        return;
    }
    apply_buffer(data, len, from);
}

// ---- the file and its index ----

// The read-only mapping reaches at least `end` (the file has grown since).
// It is made larger than the file, so that a writer appending does not map
// again each time: pages past the end become readable as the file grows, and
// nothing past the file's size as last seen is ever read.
bool map_upto(size_t end)
{
    if (end <= L.maplen)
        return true;
    struct stat sb;
    if (fstat(L.fd, &sb) != 0 || size_t(sb.st_size) < end)
        return false;
    size_t size = size_t(sb.st_size);
    if (size <= L.mapres) {
        L.maplen = size;
        return true;
    }
    size_t res = size * 2 > size + (64u << 20) ? size + (64u << 20) : size * 2;
    void *m = mmap(nullptr, res, PROT_READ, MAP_SHARED, L.fd, 0);
    if (m == MAP_FAILED)
        return false;
    // Nothing handed out points into the old mapping: values are copied.
    if (L.map)
        munmap(const_cast<char *>(L.map), L.mapres);
    L.map = static_cast<const char *>(m);
    L.maplen = size;
    L.mapres = res;
    return true;
}

bool record_in(const char *base, size_t len, uint32_t off, Rec *r)
{
    size_t pos = off;
    return off < len && next_record(base, len, &pos, r);
}

// The record at off of the live file.
bool live_record(uint32_t off, Rec *r)
{
    if (off < L.lay.rec_start)
        return false;
    if (!map_upto(size_t(off) + REC_OVERHEAD))
        return false;
    uint32_t klen = get_le32(L.map + off + 1), vlen = get_le32(L.map + off + 5);
    if (klen > MAX_KEY || vlen > MAX_VALUE || !map_upto(size_t(off) + REC_OVERHEAD + klen + vlen))
        return false;
    return record_in(L.map, L.maplen, off, r);
}

struct Ix {
    char *rw;         // the file's bytes: header and index
    const char *ro;   // the file's bytes: records
    size_t rolen;
    const Layout *lay;
    IxSlot *slot(uint32_t i) const
    {
        return reinterpret_cast<IxSlot *>(rw + lay->voff[i / lay->per] + size_t(i % lay->per) * 8);
    }
    LiveHdr *hdr() const { return reinterpret_cast<LiveHdr *>(rw); }
};

struct Counters {
    uint32_t inuse, pair, live;
};

void count(Counters &c, const Rec &r, int sign)
{
    uint32_t rec = uint32_t(REC_OVERHEAD + r.key.size() + r.vlen);
    if (r.op == OP_SET) {
        c.pair += uint32_t(sign) * uint32_t(r.key.size() + r.vlen + 2);
        c.live += uint32_t(sign) * rec;
    } else if (r.op == OP_STATE_SET) {
        c.live += uint32_t(sign) * rec;
    }
}

// The slot of key in namespace st, or the free slot where it goes.
uint32_t find_slot(const Ix &x, bool st, std::string_view key, uint32_t h, bool *taken)
{
    uint32_t m = x.lay->nslots - 1;
    for (uint32_t i = h & m, n = 0; n <= m; i = (i + 1) & m, n++) {
        IxSlot *s = x.slot(i);
        uint32_t off = ld_le(&s->off);
        if (!off) {
            *taken = false;
            return i;
        }
        Rec r;
        if (from_le(__atomic_load_n(&s->hash, __ATOMIC_RELAXED)) == h && record_in(x.ro, x.rolen, off, &r) &&
            is_state_op(r.op) == st && r.key == key) {
            *taken = true;
            return i;
        }
    }
    *taken = false;
    return UINT32_MAX; // full: never, the table is grown first
}

// Points the index at the record at off, the key's newest. The caller holds
// the lock (or owns the bytes); a reader sees the old offset or the new one,
// both whole records.
bool index_record(const Ix &x, Counters &c, uint32_t off, const Rec &r)
{
    bool st = is_state_op(r.op);
    uint32_t h = ns_hash(st, r.key);
    bool taken;
    uint32_t i = find_slot(x, st, r.key, h, &taken);
    if (i == UINT32_MAX)
        return false;
    IxSlot *s = x.slot(i);
    if (taken) {
        Rec old;
        if (record_in(x.ro, x.rolen, ld_le(&s->off), &old))
            count(c, old, -1);
    } else {
        st_le(&s->hash, h);
        c.inuse++;
    }
    count(c, r, 1);
    st_le(&s->off, off);
    return true;
}

uint32_t slots_for(uint32_t keys)
{
    uint32_t n = MIN_SLOTS;
    while (n < MAX_SLOTS && n < keys * 2)
        n *= 2;
    return n >= keys * 2 ? n : 0;
}

// The bytes of a new live file holding `recs` (set records, each key once),
// with an index that has room for extra more keys.
std::string make_file(uint32_t serial, const std::string &recs, uint32_t extra)
{
    uint32_t keys = 0;
    size_t pos = 0;
    Rec r;
    while (pos < recs.size() && next_record(recs.data(), recs.size(), &pos, &r))
        keys++;
    uint32_t nslots = slots_for(keys + extra);
    Layout lay;
    make_layout(nslots, &lay);
    std::string data(lay.rec_start, '\0');
    for (uint32_t k = 0; k < lay.nchunks; k++) {
        char *p = data.data() + lay.roff[k];
        p[0] = char(OP_STATE_SET);
        put_le32(p + 1, lay.klen[k]);
        put_le32(p + 5, lay.per * 8);
        std::string key = chunk_key(k, lay.klen[k]);
        memcpy(p + 9, key.data(), key.size());
    }
    data += recs;
    LiveHdr h{};
    memcpy(h.magic, "TVNL", 4);
    h.version = 1;
    h.used = h.base = uint32_t(data.size());
    h.serial = serial;
    h.ix_magic = from_le(IX_MAGIC);
    h.ix_serial = from_le(serial);
    h.ix_slots = from_le(nslots);
    memcpy(data.data(), &h, sizeof h);
    if (nslots) {
        Ix x{data.data(), data.data(), data.size(), &lay};
        Counters c{0, 0, 0};
        pos = lay.rec_start;
        while (pos < data.size()) {
            uint32_t at = uint32_t(pos);
            if (!next_record(data.data(), data.size(), &pos, &r))
                break;
            index_record(x, c, at, r);
        }
        LiveHdr *hp = x.hdr();
        st_le(&hp->ix_inuse, c.inuse);
        st_le(&hp->pair_bytes, c.pair);
        st_le(&hp->live_bytes, c.live);
        st_le(&hp->indexed, uint32_t(data.size()));
    }
    return data;
}

Ix live_ix() { return Ix{reinterpret_cast<char *>(L.hdr), L.map, L.maplen, &L.lay}; }

void unmap_live()
{
    if (L.hdr)
        munmap(L.hdr, L.hdrlen);
    if (L.map)
        munmap(const_cast<char *>(L.map), L.mapres);
    L.hdr = nullptr;
    L.map = nullptr;
    L.hdrlen = L.maplen = L.mapres = 0;
}

// Maps a live file: its header (and index) writable, the whole file
// read-only. Its index is used when it was made for this very file and its
// records are where the layout says.
bool map_file(int fd)
{
    struct stat sb;
    if (fstat(fd, &sb) != 0 || sb.st_size < off_t(LIVE_HDR))
        return false;
    void *m = mmap(nullptr, LIVE_HDR, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        return false;
    LiveHdr *h = static_cast<LiveHdr *>(m);
    uint32_t used = load_u32(&h->used);
    // A writer may have appended since the fstat: its records are in the
    // file before `used` counts them.
    if (off_t(used) > sb.st_size && fstat(fd, &sb) != 0)
        sb.st_size = 0;
    if (memcmp(h->magic, "TVNL", 4) != 0 || h->version != 1 || used < LIVE_HDR || off_t(used) > sb.st_size) {
        munmap(m, LIVE_HDR);
        return false;
    }
    void *ro = mmap(nullptr, size_t(sb.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (ro == MAP_FAILED) {
        munmap(m, LIVE_HDR);
        return false;
    }
    const char *file = static_cast<const char *>(ro);
    size_t len = size_t(sb.st_size);
    bool marked = ld_le(&h->ix_magic) == IX_MAGIC && ld_le(&h->ix_serial) == h->serial;
    uint32_t nslots = marked ? ld_le(&h->ix_slots) : 0;
    bool idx = false;
    Layout lay;
    if (nslots && !(nslots & (nslots - 1)) && nslots >= MIN_SLOTS && nslots <= MAX_SLOTS) {
        make_layout(nslots, &lay);
        idx = lay.rec_start <= used;
        for (uint32_t k = 0; idx && k < lay.nchunks; k++) {
            Rec r;
            idx = record_in(file, len, lay.roff[k], &r) && r.op == OP_STATE_SET &&
                  r.key == chunk_key(k, lay.klen[k]) && r.vlen == lay.per * 8;
        }
    }
    if (!idx)
        make_layout(0, &lay);
    size_t hdrlen = LIVE_HDR;
    if (idx) {
        void *big = mmap(nullptr, lay.rec_start, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        munmap(m, LIVE_HDR);
        if (big == MAP_FAILED) {
            munmap(ro, len);
            return false;
        }
        h = static_cast<LiveHdr *>(big);
        hdrlen = lay.rec_start;
    }
    unmap_live();
    if (L.fd >= 0 && L.fd != fd)
        close(L.fd);
    L.fd = fd;
    L.hdr = h;
    L.hdrlen = hdrlen;
    L.map = file;
    L.maplen = L.mapres = len;
    L.idx = idx;
    L.noindex = marked && nslots == 0;
    L.lay = lay;
    L.gen++;
    return true;
}

bool lock_live();
void unlock_live();

bool same_file(int a, int b)
{
    struct stat x, y;
    return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_ino == y.st_ino && x.st_dev == y.st_dev;
}

// Where the process's own view starts reading a file from scratch.
void restart_view()
{
    if (L.full) {
        clear_table(L.kv);
        clear_table(L.st);
    }
    L.pos = L.lay.rec_start;
}

// Opens whatever file is "store" now. The own view (when the process has
// one) goes on incrementally when it is the compaction of the file it has
// read to its end, else starts from scratch.
bool switch_file(bool from_scratch)
{
    int fd = open(L.path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (!from_scratch && same_file(fd, L.fd)) {
        // Flagged but not renamed yet: a compaction is under way, or its
        // writer died. Its lock tells which.
        close(fd);
        bool held = L.locked;
        if (!held && !lock_live())
            return false;
        fd = open(L.path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 && same_file(fd, L.fd)) {
            store_u32(&L.hdr->replaced, 0); // died: this file stays current
            close(fd);
            fd = -1;
        }
        if (!held)
            unlock_live();
        if (fd < 0)
            return true;
    }
    uint32_t old_serial = L.serial;
    if (!map_file(fd)) {
        close(fd);
        return false;
    }
    L.serial = L.hdr->serial;
    if (!from_scratch && L.serial == old_serial + 1)
        L.pos = L.hdr->base;
    else
        restart_view();
    return true;
}

// Follows replacements of the file; the own view, when there is one, reads
// what is new.
void refresh()
{
    for (int guard = 0; guard < 64; guard++) {
        uint32_t rep = load_u32(&L.hdr->replaced);
        uint32_t used = load_u32(&L.hdr->used);
        if (L.full) {
            if (used > L.pos)
                read_apply(L.pos, used);
            L.pos = used;
        }
        if (!rep)
            return;
        if (!switch_file(false))
            return;
    }
}

bool ensure_mapped();

// The own view, up to date.
void full_view()
{
    if (!ensure_mapped())
        return;
    if (!L.full) {
        L.full = true;
        restart_view();
    }
    refresh();
}

// A forked child shares the parent's open file description of the lock file,
// and flock locks belong to that: the child must open its own.
void forget_lock_in_child() { L.lock_inherited = true; }

bool lock_live()
{
    static bool hooked = pthread_atfork(nullptr, nullptr, forget_lock_in_child) == 0;
    if (!hooked && L.lockpid != getpid())
        L.lock_inherited = true;
    if (L.lockfd < 0 || L.lock_inherited) {
        if (L.lockfd >= 0)
            close(L.lockfd);
        make_dirs(L.dir);
        L.lockfd = open((L.dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        L.lockpid = getpid();
        L.lock_inherited = false;
        if (L.lockfd < 0)
            return false;
    }
    while (flock(L.lockfd, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    L.locked = true;
    return true;
}

void unlock_live()
{
    L.locked = false;
    flock(L.lockfd, LOCK_UN);
}

// Writes a new live file of the bytes `data` and renames it over "store";
// when it replaces the file we have open, flags that one first so that its
// readers look for the new one. Returns the new file's descriptor.
int install_file(const std::string &data, bool replacing)
{
    std::string tmp = L.dir + "/store.tmp";
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    bool ok = write_full(fd, data.data(), data.size(), 0);
    if (ok && replacing)
        store_u32(&L.hdr->replaced, 1);
    if (!ok || rename(tmp.c_str(), L.path.c_str()) != 0) {
        if (ok && replacing)
            store_u32(&L.hdr->replaced, 0);
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    return fd;
}

// Serial of a file made from scratch: unrelated to any earlier file's, so
// that no reader of an old one mistakes it for that one's compaction.
uint32_t fresh_serial()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (uint32_t(t.tv_nsec) ^ uint32_t(t.tv_sec) << 20 ^ uint32_t(getpid()) << 8) | 1;
}

struct Slot {
    bool present = false;
    bool valid = false;
    uint64_t seq = 0;
    std::string file;
    std::string_view payload;
};

// Reads both slots; reports every one that exists but does not check out.
void read_slots(Slot s[2], bool quiet)
{
    for (int i = 0; i < 2; i++) {
        std::string p = persist_dir() + "/image." + char('0' + i);
        bool missing;
        if (!read_file(p, &s[i].file, &missing)) {
            if (!missing && !quiet)
                report("image %s cannot be read: %s", p.c_str(), strerror(errno));
            s[i].present = !missing;
            continue;
        }
        s[i].present = true;
        const char *why = decode_image(s[i].file, &s[i].seq, &s[i].payload);
        if (why) {
            if (!quiet)
                report("image %s is corrupt (%s), ignored", p.c_str(), why);
            continue;
        }
        s[i].valid = true;
    }
}

int best_slot(const Slot s[2])
{
    if (s[0].valid && (!s[1].valid || s[0].seq >= s[1].seq))
        return 0;
    return s[1].valid ? 1 : -1;
}

// What this boot knows about the newest good image, kept in the live
// directory (RAM) beside the store: which slot holds it, its sequence number,
// the checksum in its header, and the length and CRC-32 of its payload. A
// commit that finds both slot headers as the note says trusts it instead of
// reading and checking both whole slots; a note that does not check out (a
// commit killed between its rename and the note, another persistent
// directory, a wiped live directory) sends the commit the long way.
//   0 "TVNC"  4 u32 slot  8 u64 sequence  16 u32 header CRC  20 u32 payload
//   bytes  24 u32 payload CRC  28 u32 CRC of the persistent directory's path
//   32 u32 CRC-32 of bytes 0..31
struct Note {
    int slot = -1;
    uint64_t seq = 0;
    uint32_t img_crc = 0, plen = 0, pcrc = 0;
};
constexpr size_t NOTE_LEN = 36;

std::string note_path() { return live_dir() + "/.committed"; }
uint32_t pdir_crc()
{
    std::string d = persist_dir();
    return crc32(d.data(), d.size());
}

void write_note(const Note &n)
{
    char b[NOTE_LEN];
    memcpy(b, "TVNC", 4);
    put_le32(b + 4, uint32_t(n.slot));
    put_le64(b + 8, n.seq);
    put_le32(b + 16, n.img_crc);
    put_le32(b + 20, n.plen);
    put_le32(b + 24, n.pcrc);
    put_le32(b + 28, pdir_crc());
    put_le32(b + 32, crc32(b, 32));
    std::string path = note_path(), tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    bool ok = write_full(fd, b, NOTE_LEN, 0);
    if (close(fd) == 0 && ok && rename(tmp.c_str(), path.c_str()) == 0)
        return;
    unlink(tmp.c_str());
}

void drop_note() { unlink(note_path().c_str()); }

// The 32-byte header of a slot: false when missing or not one of ours.
bool slot_header(int i, char h[IMG_HDR])
{
    std::string p = persist_dir() + "/image." + char('0' + i);
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = read_full(fd, h, IMG_HDR, 0);
    close(fd);
    return ok && !memcmp(h, "TVNV", 4) && get_le32(h + 4) == 1;
}

// The note, when both slot headers agree with it.
bool trusted_note(Note *out)
{
    std::string text;
    bool missing;
    if (!read_file(note_path(), &text, &missing) || text.size() != NOTE_LEN)
        return false;
    const char *b = text.data();
    if (memcmp(b, "TVNC", 4) || get_le32(b + 32) != crc32(b, 32) || get_le32(b + 28) != pdir_crc())
        return false;
    Note n;
    n.slot = int(get_le32(b + 4));
    n.seq = get_le64(b + 8);
    n.img_crc = get_le32(b + 16);
    n.plen = get_le32(b + 20);
    n.pcrc = get_le32(b + 24);
    if (n.slot != 0 && n.slot != 1)
        return false;
    char h[IMG_HDR];
    if (!slot_header(n.slot, h) || get_le64(h + 8) != n.seq || get_le32(h + 28) != n.img_crc ||
        get_le32(h + 20) != n.plen)
        return false;
    // A newer image in the other slot than the note knows of: the note is
    // stale.
    if (slot_header(!n.slot, h) && get_le64(h + 8) >= n.seq)
        return false;
    *out = n;
    return true;
}

Note note_of(int slot, std::string_view image, std::string_view payload)
{
    Note n;
    n.slot = slot;
    n.seq = get_le64(image.data() + 8);
    n.img_crc = get_le32(image.data() + 28);
    n.plen = uint32_t(payload.size());
    n.pcrc = crc32(payload.data(), payload.size());
    return n;
}

// Called with the lock held when there is no usable live file: the state
// after a reboot is the last committed image.
bool create_from_persist()
{
    Slot s[2];
    read_slots(s, false);
    int b = best_slot(s);
    std::string records;
    if (b >= 0) {
        records.assign(s[b].payload);
        if (!s[!b].valid && s[!b].present)
            report("loaded image.%d (sequence %llu) instead", b, (unsigned long long)s[b].seq);
    } else if (s[0].present || s[1].present) {
        report("no valid image in %s, starting with an empty store", persist_dir().c_str());
    }
    int fd = install_file(make_file(fresh_serial(), records, 0), false);
    if (fd < 0)
        return false;
    close(fd);
    if (b >= 0)
        write_note(note_of(b, s[b].file, s[b].payload));
    else
        drop_note();
    return true;
}

// A live file that can be used: a header of ours whose records fit the file.
bool usable_file(int fd, LiveHdr *h)
{
    struct stat sb;
    return read_full(fd, reinterpret_cast<char *>(h), sizeof *h, 0) && !memcmp(h->magic, "TVNL", 4) &&
           h->version == 1 && h->used >= LIVE_HDR && fstat(fd, &sb) == 0 && off_t(h->used) <= sb.st_size;
}

// Takes fd as the live file, not mapped yet.
void adopt_unmapped(int fd, const LiveHdr &h)
{
    unmap_live();
    if (L.fd >= 0 && L.fd != fd)
        close(L.fd);
    L.fd = fd;
    L.serial = h.serial;
    L.full = false;
    clear_table(L.kv);
    clear_table(L.st);
    L.idx = L.noindex = false;
    make_layout(0, &L.lay);
    L.pos = L.lay.rec_start;
    L.gen++;
    L.open = true;
}

bool open_live()
{
    if (L.open)
        return true;
    L.dir = live_dir();
    L.path = L.dir + "/store";
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(L.path.c_str(), O_RDWR | O_CLOEXEC);
        LiveHdr h;
        if (fd >= 0) {
            if (usable_file(fd, &h)) {
                adopt_unmapped(fd, h);
                return true;
            }
            close(fd);
        } else if (errno != ENOENT) {
            return false;
        }
        if (attempt)
            break;
        // Missing or unusable: make it, unless another process just did.
        make_dirs(L.dir);
        if (!lock_live())
            return false;
        bool ok = true;
        fd = open(L.path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 && usable_file(fd, &h)) {
            adopt_unmapped(fd, h); // someone else made it meanwhile
        } else {
            if (fd >= 0)
                close(fd);
            ok = create_from_persist();
        }
        unlock_live();
        if (!ok)
            return false;
        if (L.open)
            return true;
    }
    return false;
}

// The live file mapped, and the process following it from there.
bool ensure_mapped()
{
    if (!open_live())
        return false;
    if (L.hdr)
        return true;
    if (!map_file(L.fd))
        return false;
    L.serial = L.hdr->serial;
    L.pos = L.lay.rec_start;
    refresh();
    return true;
}

// The live file open; a mapped one followed when it was replaced.
bool ensure_open()
{
    if (!L.open)
        return open_live();
    if (L.hdr && load_u32(&L.hdr->replaced))
        refresh();
    return true;
}

// Under the lock: writes the current state into a new file with an index
// that has room for `extra` more keys, and renames it over "store". This is
// the compaction of a log grown long, the growth of a full index, and the
// mending of an index that does not cover the log (a writer killed half-way,
// a writer of an earlier build, a file made by one).
bool rebuild(uint32_t extra)
{
    full_view();
    std::string recs;
    recs.reserve(L.kv.rec_bytes + L.st.rec_bytes);
    for (const Entry &x : L.kv.e)
        if (x.val)
            append_record(recs, OP_SET, {x.key, x.klen}, {x.val, x.vlen});
    for (const Entry &x : L.st.e)
        if (x.val)
            append_record(recs, OP_STATE_SET, {x.key, x.klen}, {x.val, x.vlen});
    int fd = install_file(make_file(L.serial + 1, recs, extra), true);
    if (fd < 0)
        return false; // the log keeps working, only slower
    if (!map_file(fd)) {
        close(fd);
        L.open = false; // next call starts afresh
        return false;
    }
    L.serial++;
    L.pos = L.hdr->used; // the own view holds exactly this file's state
    return true;
}

// The index covers the whole log.
bool index_current() { return L.idx && ld_le(&L.hdr->indexed) == load_u32(&L.hdr->used); }

// Holds the live lock with this process up to date and the index whole.
struct WriteLock {
    bool ok = false;
    WriteLock()
    {
        if (!ensure_mapped())
            return;
        for (int attempt = 0; attempt < 4; attempt++) {
            if (!lock_live())
                return;
            refresh();
            struct stat sb;
            if (fstat(L.fd, &sb) != 0 || sb.st_nlink > 0) {
                ok = true;
                break;
            }
            // Our live file was unlinked unflagged: the live directory was
            // wiped (or the file removed by hand). Locking a lock file that
            // is gone excludes nobody: take the current one first.
            struct stat la, lb;
            if (fstat(L.lockfd, &la) != 0 || stat((L.dir + "/.lock").c_str(), &lb) != 0 ||
                la.st_ino != lb.st_ino || la.st_dev != lb.st_dev) {
                unlock_live();
                close(L.lockfd);
                L.lockfd = -1;
                continue;
            }
            store_u32(&L.hdr->replaced, 1); // its other readers move on too
            int fd = open(L.path.c_str(), O_RDWR | O_CLOEXEC);
            bool have = fd >= 0 && map_file(fd);
            if (!have) {
                if (fd >= 0)
                    close(fd);
                fd = create_from_persist() ? open(L.path.c_str(), O_RDWR | O_CLOEXEC) : -1;
                have = fd >= 0 && map_file(fd);
                if (!have && fd >= 0)
                    close(fd);
            }
            if (!have) {
                unlock_live();
                return;
            }
            L.serial = L.hdr->serial;
            restart_view();
            refresh();
            ok = true;
            break;
        }
        if (ok && !L.noindex && !index_current())
            rebuild(0);
    }
    ~WriteLock()
    {
        if (ok)
            unlock_live();
    }
};

// The newest record of key (a setting, or a state when st) from the index
// and the records it does not cover yet, without a lock. 1: found (in f,
// perhaps an unset), 0: no record, -1: the index cannot tell (damaged, or too
// much uncovered log): ask the own view.
struct Found {
    bool set;
    const char *val;
    uint32_t vlen;
    uint32_t off;
    uint32_t hash; // of the key, in its namespace
};

int probe(bool st, std::string_view key, Found *f)
{
    if (!L.hdr || !L.idx)
        return -1;
    uint32_t h = ns_hash(st, key);
    f->hash = h;
    // Covered first, then the end of the log: a record the index points at
    // is complete and below `used` as read after it.
    uint32_t covered = ld_le(&L.hdr->indexed);
    uint32_t m = L.lay.nslots - 1, best = 0;
    Ix x = live_ix();
    for (uint32_t i = h & m, n = 0; n <= m; i = (i + 1) & m, n++) {
        IxSlot *s = x.slot(i);
        uint32_t off = ld_le(&s->off);
        if (!off)
            break;
        if (from_le(__atomic_load_n(&s->hash, __ATOMIC_RELAXED)) != h)
            continue;
        Rec r;
        if (!live_record(off, &r)) {
            L.idx = false; // damaged: the own view reads and reports it
            return -1;
        }
        if (is_state_op(r.op) == st && r.key == key) {
            best = off;
            break;
        }
    }
    uint32_t used = load_u32(&L.hdr->used);
    if (covered < L.lay.rec_start || covered > used)
        return -1;
    if (used - covered > MAX_TAIL)
        return -1;
    if (used > covered) {
        if (!map_upto(used))
            return -1;
        size_t pos = covered;
        Rec r;
        while (pos < used) {
            uint32_t at = uint32_t(pos);
            if (!next_record(L.map, used, &pos, &r))
                return -1;
            if (is_state_op(r.op) != st)
                continue;
            if (r.op == OP_CLEAR || r.key == key)
                best = best > at ? best : at;
        }
    }
    if (!best)
        return 0;
    Rec r;
    if (!live_record(best, &r))
        return -1;
    f->set = r.op == OP_SET || r.op == OP_STATE_SET;
    f->val = r.val;
    f->vlen = r.vlen;
    f->off = best;
    return 1;
}

// The record at off of the unmapped live file, read into buf: a little read
// ahead, and the rest when it is longer.
bool pread_record(uint32_t off, std::string &buf, Rec *r)
{
    constexpr size_t AHEAD = 256;
    buf.resize(AHEAD);
    ssize_t n;
    while ((n = pread(L.fd, buf.data(), AHEAD, off)) < 0 && errno == EINTR) {
    }
    if (n < ssize_t(REC_OVERHEAD))
        return false;
    uint32_t klen = get_le32(&buf[1]), vlen = get_le32(&buf[5]);
    if (klen > MAX_KEY || vlen > MAX_VALUE)
        return false;
    size_t total = REC_OVERHEAD + klen + vlen;
    if (total > size_t(n)) {
        buf.resize(total);
        if (!read_full(L.fd, buf.data() + n, total - size_t(n), off_t(off) + n))
            return false;
    }
    size_t pos = 0;
    return next_record(buf.data(), total, &pos, r);
}

// Index chunk k of the unmapped file is where the layout says: the record
// that holds it starts there and ends after its slots.
bool pread_chunk_ok(const Layout &lay, uint32_t k)
{
    if (L.checked_gen != L.gen) {
        L.checked_gen = L.gen;
        L.chunks_checked = 0;
    }
    if (L.chunks_checked & (1u << k))
        return true;
    char head[9 + 16];
    uint32_t klen = lay.klen[k];
    char end;
    if (9 + klen > sizeof head || !read_full(L.fd, head, 9 + klen, lay.roff[k]) ||
        !read_full(L.fd, &end, 1, off_t(lay.voff[k]) + off_t(lay.per) * 8))
        return false;
    if (uint8_t(head[0]) != OP_STATE_SET || get_le32(head + 1) != klen || get_le32(head + 5) != lay.per * 8 ||
        std::string_view(head + 9, klen) != chunk_key(k, klen) || end != 0)
        return false;
    L.chunks_checked |= 1u << k;
    return true;
}

// probe() for a process that has not mapped the file: the header, the
// slots on the key's path and the record they point at, each read with
// pread. A pread is not one atomic load, so a word a writer stores at the
// same instant could be read torn: the header and the slot used are read
// again after, and the probe is repeated when either changed. f->val
// points into buf. -1: ask the mapped file.
int pread_probe(bool st, std::string_view key, Found *f, std::string &buf)
{
    uint32_t h = ns_hash(st, key);
    f->hash = h;
    for (int attempt = 0; attempt < 4; attempt++) {
        LiveHdr h1;
        if (!read_full(L.fd, reinterpret_cast<char *>(&h1), sizeof h1, 0) || memcmp(h1.magic, "TVNL", 4) ||
            h1.version != 1)
            return -1;
        if (h1.replaced) {
            // Compacted into a new file (or being so): read that one.
            LiveHdr nh;
            int fd = open(L.path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0)
                return -1;
            if (same_file(fd, L.fd) || !usable_file(fd, &nh)) {
                close(fd);
                return -1; // flagged but not renamed: the mapped path sorts it out
            }
            adopt_unmapped(fd, nh);
            continue;
        }
        uint32_t nslots = from_le(h1.ix_slots);
        if (from_le(h1.ix_magic) != IX_MAGIC || from_le(h1.ix_serial) != h1.serial || nslots < MIN_SLOTS ||
            nslots > MAX_SLOTS || (nslots & (nslots - 1)))
            return -1;
        Layout lay;
        make_layout(nslots, &lay);
        uint32_t covered = from_le(h1.indexed), used = h1.used;
        if (covered < lay.rec_start || covered > used || used - covered > MAX_TAIL)
            return -1;
        uint32_t m = nslots - 1, best = 0, best_slot = 0, best_off = 0;
        char run[64];
        uint32_t have = 0, first = 0; // slots in run: first .. first + have
        for (uint32_t i = h & m, n = 0; n <= m; i = (i + 1) & m, n++) {
            if (i < first || i >= first + have) {
                uint32_t in_chunk = i % lay.per, k = i / lay.per;
                if (!pread_chunk_ok(lay, k))
                    return -1;
                have = lay.per - in_chunk < 8 ? lay.per - in_chunk : 8;
                first = i;
                if (!read_full(L.fd, run, have * 8, off_t(lay.voff[k]) + off_t(in_chunk) * 8))
                    return -1;
            }
            const char *slot = run + (i - first) * 8;
            uint32_t off = get_le32(slot + 4);
            if (!off)
                break;
            if (get_le32(slot) != h)
                continue;
            __atomic_thread_fence(__ATOMIC_ACQUIRE); // the slot before the record it points at
            Rec r;
            if (off < lay.rec_start || !pread_record(off, buf, &r))
                return -1;
            if (is_state_op(r.op) == st && r.key == key) {
                best = best_off = off;
                best_slot = i;
                break;
            }
        }
        std::string tail;
        uint32_t tail_best = 0;
        if (used > covered) {
            tail.resize(used - covered);
            if (!read_full(L.fd, tail.data(), tail.size(), covered))
                return -1;
            size_t pos = 0;
            Rec r;
            while (pos < tail.size()) {
                uint32_t at = covered + uint32_t(pos);
                if (!next_record(tail.data(), tail.size(), &pos, &r))
                    return -1;
                if (is_state_op(r.op) != st)
                    continue;
                if (r.op == OP_CLEAR || r.key == key)
                    tail_best = at;
            }
        }
        LiveHdr h2;
        if (!read_full(L.fd, reinterpret_cast<char *>(&h2), sizeof h2, 0) || h2.used != h1.used ||
            h2.indexed != h1.indexed || h2.replaced != h1.replaced || h2.serial != h1.serial)
            continue;
        if (best_off) {
            char again[8];
            uint32_t k = best_slot / lay.per;
            if (!read_full(L.fd, again, 8, off_t(lay.voff[k]) + off_t(best_slot % lay.per) * 8))
                return -1;
            if (get_le32(again) != h || get_le32(again + 4) != best_off)
                continue;
        }
        if (tail_best > best) {
            best = tail_best;
            size_t pos = best - covered;
            Rec r;
            next_record(tail.data(), tail.size(), &pos, &r);
            buf.assign(tail, best - covered, pos - (best - covered));
        }
        if (!best)
            return 0;
        size_t pos = 0;
        Rec r;
        if (!next_record(buf.data(), buf.size(), &pos, &r))
            return -1;
        f->set = r.op == OP_SET || r.op == OP_STATE_SET;
        f->val = r.val;
        f->vlen = r.vlen;
        f->off = best;
        return 1;
    }
    return -1;
}

// What a reader that takes no lock sees of key: through pread while the
// file is not mapped and the process has made few gets, else through the
// mapping. f->val is valid until the next read (it may point into buf).
int read_probe(bool st, std::string_view key, Found *f, std::string &buf)
{
    if (!L.hdr && L.gets < READS_UNMAPPED) {
        L.gets++;
        int r = pread_probe(st, key, f, buf);
        if (r >= 0)
            return r;
    }
    if (!ensure_mapped())
        return -1;
    return probe(st, key, f);
}

// A setting's or state's current value for a writer (valid until the next
// write) or for a reader that copies it: false when unset.
bool current(bool st, std::string_view key, const char **val, uint32_t *vlen)
{
    Found f;
    int r = probe(st, key, &f);
    if (r >= 0) {
        if (!r || !f.set)
            return false;
        *val = f.val;
        *vlen = f.vlen;
        return true;
    }
    full_view();
    Table<Entry> &t = st ? L.st : L.kv;
    int i = t.find(key);
    if (i < 0 || !t.e[size_t(i)].val)
        return false;
    *val = t.e[size_t(i)].val;
    *vlen = t.e[size_t(i)].vlen;
    return true;
}

bool log_full(uint32_t at, size_t len)
{
    if (size_t(at) + len > LOG_LIMIT) {
        errno = ENOSPC;
        return true;
    }
    return false;
}

bool compaction_due(uint32_t used, size_t live)
{
    uint32_t logged = used - L.lay.rec_start;
    return logged >= COMPACT_SLACK && logged >= 2 * live + COMPACT_SLACK;
}

// Appends records; the caller holds the WriteLock. The records come first,
// then `used`, then the index and its counters, then `indexed`: a writer
// killed anywhere leaves whole records and an index that covers less than
// the log, which readers complete from the log and the next writer mends.
int append_locked(const std::string &recs)
{
    if (recs.empty())
        return 0;
    bool indexing = index_current() && map_upto(L.hdr->used);
    for (size_t i = 0; indexing && i < recs.size(); i += REC_OVERHEAD + get_le32(&recs[i + 1]) + get_le32(&recs[i + 5]))
        indexing = recs[i] != char(OP_CLEAR); // a clear is followed by a rebuild
    if (indexing) {
        // Room for every key that may be new, else a larger table first.
        uint32_t fresh = 0;
        size_t pos = 0;
        Rec r;
        Ix x = live_ix();
        while (next_record(recs.data(), recs.size(), &pos, &r)) {
            bool taken;
            find_slot(x, is_state_op(r.op), r.key, ns_hash(is_state_op(r.op), r.key), &taken);
            fresh += !taken;
        }
        if (ld_le(&L.hdr->ix_inuse) + fresh > L.lay.nslots / 4 * 3) {
            rebuild(fresh);
            indexing = index_current() && map_upto(L.hdr->used);
        }
    }
    uint32_t at = L.hdr->used;
    if (log_full(at, recs.size()))
        return -1;
    if (!write_full(L.fd, recs.data(), recs.size(), at))
        return -1;
    uint32_t end = at + uint32_t(recs.size());
    store_u32(&L.hdr->used, end);
    if (indexing && map_upto(end)) {
        Ix x = live_ix();
        Counters c{ld_le(&L.hdr->ix_inuse), ld_le(&L.hdr->pair_bytes), ld_le(&L.hdr->live_bytes)};
        size_t pos = at;
        Rec r;
        bool whole = true;
        while (whole && pos < end) {
            uint32_t off = uint32_t(pos);
            whole = next_record(L.map, end, &pos, &r) && index_record(x, c, off, r);
        }
        if (whole) {
            st_le(&L.hdr->ix_inuse, c.inuse);
            st_le(&L.hdr->pair_bytes, c.pair);
            st_le(&L.hdr->live_bytes, c.live);
            st_le(&L.hdr->indexed, end);
            if (compaction_due(end, c.live))
                rebuild(0);
            return 0;
        }
    }
    // Not indexed: the own view decides about compaction, as before there
    // was an index (and the next writer mends it).
    full_view();
    if (!L.noindex || compaction_due(L.hdr->used, L.kv.rec_bytes + L.st.rec_bytes))
        rebuild(0);
    return 0;
}

uint32_t pair_bytes_locked()
{
    if (index_current())
        return ld_le(&L.hdr->pair_bytes);
    full_view();
    return uint32_t(L.kv.pair_bytes);
}

bool valid_key(const char *key)
{
    if (!key || !*key)
        return false;
    size_t n = 0;
    for (const char *p = key; *p; p++, n++)
        if (*p == '=' || *p == ' ' || (unsigned char)*p < 0x20 || *p == 0x7f)
            return false;
    return n <= MAX_KEY;
}

// The state kept for a key: "S" and the value, or "U" when unset.
std::string state_of(std::string_view key)
{
    const char *v;
    uint32_t n;
    if (!current(false, key, &v, &n))
        return "U";
    std::string s = "S";
    s.append(v, n);
    return s;
}

// Records the current state of each word (keys under `prefix` in the state
// table); returns 1 when any differs from what was recorded.
int track(const char *list, std::string_view prefix)
{
    // Mostly nothing changed (a dispatcher's start of a running service):
    // that is told without the lock, every recorded state read and found
    // equal. A change, or anything the reads cannot tell, takes the lock
    // and decides again there.
    if (ensure_open()) {
        bool same = true;
        std::string k, cur, buf;
        each_word(list, [&](std::string_view w) {
            if (!same)
                return;
            k.assign(prefix);
            k.append(w);
            if (is_index_key(k))
                return;
            Found f;
            int r = read_probe(false, w, &f, buf);
            if (r < 0) {
                same = false;
                return;
            }
            cur = r && f.set ? "S" : "U";
            if (r && f.set)
                cur.append(f.val, f.vlen);
            r = read_probe(true, k, &f, buf);
            same = r > 0 && f.set && std::string_view(f.val, f.vlen) == cur;
        });
        if (same)
            return 0;
    }
    WriteLock wl;
    if (!wl.ok)
        return 1; // cannot tell: treat as changed, so services still start
    int changed = 0;
    std::string recs, k;
    each_word(list, [&](std::string_view w) {
        k.assign(prefix);
        k.append(w);
        if (is_index_key(k))
            return;
        std::string cur = state_of(w);
        const char *was;
        uint32_t n;
        if (!current(true, k, &was, &n) || std::string_view(was, n) != cur) {
            changed = 1;
            append_record(recs, OP_STATE_SET, k, cur);
        }
    });
    append_locked(recs);
    return changed;
}

// The value handed out for a record found through the index: the copy made
// for this key before when the value is the same, else a new one.
const char *hand_out(std::string_view key, const Found &f)
{
    uint32_t h = f.hash;
    int i = L.handed.find(key, h);
    if (i >= 0) {
        Handed &x = L.handed.e[size_t(i)];
        if (x.gen == L.gen && x.off == f.off)
            return x.val;
        if (x.vlen == f.vlen && memcmp(x.val, f.val, f.vlen) == 0) {
            x.gen = L.gen;
            x.off = f.off;
            return x.val;
        }
    } else {
        char *k = static_cast<char *>(malloc(key.size() + 1));
        if (!k)
            abort();
        memcpy(k, key.data(), key.size());
        k[key.size()] = 0;
        L.handed.add(key, h, k);
        i = int(L.handed.e.size() - 1);
    }
    char *v = static_cast<char *>(malloc(size_t(f.vlen) + 1));
    if (!v)
        abort();
    memcpy(v, f.val, f.vlen);
    v[f.vlen] = 0;
    Handed &x = L.handed.e[size_t(i)];
    if (x.val)
        L.retired.push_back(x.val);
    x.val = v;
    x.vlen = f.vlen;
    x.gen = L.gen;
    x.off = f.off;
    return v;
}

} // namespace

void reset_process_state()
{
    unmap_live();
    if (L.fd >= 0)
        close(L.fd);
    if (L.lockfd >= 0)
        close(L.lockfd);
    // Pointers handed out before stay valid: buffers and keys are not freed.
    Live fresh;
    L.open = false;
    L.fd = -1;
    L.hdr = nullptr;
    L.pos = 0;
    L.serial = 0;
    L.lockfd = -1;
    L.lockpid = 0;
    L.lock_inherited = false;
    L.locked = false;
    L.idx = L.noindex = L.full = false;
    L.gets = 0;
    L.kv = fresh.kv;
    L.st = fresh.st;
    // The copies handed out stay too: a later get of the same value hands
    // out the same copy again (compared by its bytes, as the file differs).
}

void set_report_hook(void (*hook)(const char *line)) { g_report_hook = hook; }

} // namespace nvstore

using namespace nvstore;

namespace {

// Test harnesses learn which settings a boot or a service start reads:
// with NVRAM_READ_TRACE naming a file, each process appends every key it
// asks for, one line per read ("key<TAB>program"). Unset (always, on a
// router), the cost is one test of a cached flag.
void trace_read(const char *key)
{
    static int fd = -2;
    if (fd == -2) {
        const char *path = getenv("NVRAM_READ_TRACE");
        fd = path && *path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    }
    if (fd < 0)
        return;
    std::string line = std::string(key) + "\t" + program_invocation_short_name + "\n";
    // One write per line: O_APPEND keeps lines of concurrent processes whole.
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
}

} // namespace

const char *nvram_get(const char *key)
{
    if (key)
        trace_read(key);
    if (!key || !ensure_open())
        return nullptr;
    Found f;
    int r;
    if (L.hdr) {
        r = probe(false, key, &f);
    } else {
        std::string buf; // what was read, until hand_out copies it
        r = read_probe(false, key, &f, buf);
        if (r >= 0)
            return r && f.set ? hand_out(key, f) : nullptr;
    }
    if (r >= 0)
        return r && f.set ? hand_out(key, f) : nullptr;
    full_view();
    int i = L.kv.find(key);
    if (i < 0 || !L.kv.e[size_t(i)].val)
        return nullptr;
    const Entry &x = L.kv.e[size_t(i)];
    L.bufs[x.buf].pinned = true;
    return x.val;
}

int nvram_set(const char *key, const char *text)
{
    if (!valid_key(key)) {
        errno = EINVAL;
        return -1;
    }
    if (!text)
        text = "";
    size_t vlen = strlen(text);
    if (vlen > MAX_VALUE) {
        errno = E2BIG;
        return -1;
    }
    WriteLock wl;
    if (!wl.ok)
        return -1;
    const char *was;
    uint32_t wlen;
    if (current(false, key, &was, &wlen) && wlen == vlen && memcmp(was, text, vlen) == 0)
        return 0;
    if (size_t(pair_bytes_locked()) + vlen + strlen(key) + 2 > MAX_TOTAL) {
        errno = ENOSPC;
        return -1;
    }
    std::string rec;
    append_record(rec, OP_SET, key, {text, vlen});
    return append_locked(rec);
}

int nvram_unset(const char *key)
{
    if (!valid_key(key)) {
        errno = EINVAL;
        return -1;
    }
    WriteLock wl;
    if (!wl.ok)
        return -1;
    const char *was;
    uint32_t wlen;
    if (!current(false, key, &was, &wlen)) {
        errno = ENOENT;
        return -1;
    }
    std::string rec;
    append_record(rec, OP_UNSET, key, {});
    return append_locked(rec);
}

int nvram_safe_unset(const char *key)
{
    if (!valid_key(key)) {
        errno = EINVAL;
        return -1;
    }
    if (nvram_unset(key) != 0 && errno != ENOENT)
        return -1;
    return 0;
}

int nvram_clear(void)
{
    WriteLock wl;
    if (!wl.ok)
        return -1;
    if (!pair_bytes_locked())
        return 0;
    std::string rec;
    append_record(rec, OP_CLEAR, {}, {});
    return append_locked(rec);
}

int nvram_size(void)
{
    if (!ensure_open())
        return 0;
    full_view();
    return int(L.kv.pair_bytes);
}

int nvram_getall(char *buf, int size)
{
    if (!buf || size <= 0)
        return -1;
    if (!ensure_open()) {
        buf[0] = 0;
        return 0;
    }
    full_view();
    if (L.kv.pair_bytes + 1 > size_t(size))
        return -1;
    char *p = buf;
    for (const Entry &x : L.kv.e) {
        if (!x.val)
            continue;
        memcpy(p, x.key, x.klen);
        p += x.klen;
        *p++ = '=';
        memcpy(p, x.val, x.vlen);
        p += x.vlen;
        *p++ = 0;
    }
    *p = 0;
    return 0;
}

static int commit_image(const std::string &pdir)
{
    make_dirs(pdir);
    int pl = open((pdir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (pl < 0)
        return -1;
    // Commits run one at a time and in the order of their snapshots.
    while (flock(pl, LOCK_EX) != 0)
        if (errno != EINTR) {
            close(pl);
            return -1;
        }
    // The image is serialised in place behind room for its header, and its
    // payload's CRC is the only pass over it: the header's checksum is
    // combined from it, and the note keeps it.
    std::string img;
    uint32_t count = 0;
    {
        WriteLock wl;
        if (!wl.ok) {
            close(pl);
            return -1;
        }
        full_view();
        img.resize(IMG_HDR + L.kv.rec_bytes);
        char *p = img.data() + IMG_HDR;
        for (const Entry &x : L.kv.e)
            if (x.val) {
                p = put_record(p, OP_SET, {x.key, x.klen}, {x.val, x.vlen});
                count++;
            }
        img.resize(size_t(p - img.data())); // the counter is exact: a no-op
    }
    std::string_view payload(img.data() + IMG_HDR, img.size() - IMG_HDR);
    // The newest good image: from the note when it checks out (two slot
    // headers read), else by reading and checking both slots.
    Note n;
    int b;
    uint64_t seq = 0;
    bool same;
    uint32_t pcrc = crc32(payload.data(), payload.size());
    if (trusted_note(&n)) {
        b = n.slot;
        seq = n.seq;
        same = n.plen == payload.size() && n.pcrc == pcrc;
        if (same) {
            // Probably a commit of what is committed: the bytes decide.
            std::string file;
            bool missing;
            std::string_view old;
            uint64_t oseq;
            same = read_file(persist_dir() + "/image." + char('0' + b), &file, &missing) &&
                   !decode_image(file, &oseq, &old) && oseq == seq && old == payload;
        }
    } else {
        Slot s[2];
        read_slots(s, true);
        b = best_slot(s);
        same = b >= 0 && s[b].payload == payload;
        if (b >= 0) {
            seq = s[b].seq;
            if (same)
                write_note(note_of(b, s[b].file, s[b].payload));
        }
    }
    int rc = 0;
    if (!same) {
        // Overwrite the slot that does not hold the newest good image.
        int target = b == 0 ? 1 : 0;
        seal_image(img, b >= 0 ? seq + 1 : 1, count, pcrc);
        std::string tmp = pdir + "/image.tmp";
        std::string dst = pdir + "/image." + char('0' + target);
        rc = -1;
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            bool ok = write_full(fd, img.data(), img.size(), 0) && fsync(fd) == 0;
            ok = close(fd) == 0 && ok;
            if (ok && rename(tmp.c_str(), dst.c_str()) == 0) {
                int dfd = open(pdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (dfd >= 0) {
                    if (fsync(dfd) == 0)
                        rc = 0;
                    close(dfd);
                }
                // The note follows the rename: a kill in between leaves a
                // note the next commit finds stale.
                Note done;
                done.slot = target;
                done.seq = get_le64(img.data() + 8);
                done.img_crc = get_le32(img.data() + 28);
                done.plen = uint32_t(payload.size());
                done.pcrc = pcrc;
                if (rc == 0)
                    write_note(done);
                else
                    drop_note();
            } else {
                unlink(tmp.c_str());
            }
        }
    }
    flock(pl, LOCK_UN);
    close(pl);
    return rc;
}

int nvram_commit(void)
{
    std::string pdir = persist_dir();
    int rc = commit_image(pdir);
    if (rc != 0) {
        // Most callers (and every asynchronous commit) have nobody to tell:
        // a commit that did not land is said once in the log; the previous
        // image is still the one a reboot loads.
        int e = errno;
        report("commit to %s failed: %s; the previous image stays", pdir.c_str(), strerror(e));
        errno = e;
    }
    return rc;
}

int nvram_async_commit(void)
{
    pid_t pid = fork();
    if (pid < 0)
        return nvram_commit();
    if (pid == 0) {
        // Detach twice so that nobody has to reap the committer, and let go
        // of the caller's terminal and pipes.
        if (fork() == 0) {
            setsid();
            int n = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (n >= 0) {
                dup2(n, 0);
                dup2(n, 1);
                dup2(n, 2);
            }
            _exit(nvram_commit() == 0 ? 0 : 1);
        }
        _exit(0);
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

int nvram_states(const char *list) { return track(list, ""); }

int nvram_delstates(const char *list)
{
    WriteLock wl;
    if (!wl.ok)
        return -1;
    std::string recs;
    each_word(list, [&](std::string_view w) {
        const char *was;
        uint32_t n;
        if (!is_index_key(w) && current(true, w, &was, &n))
            append_record(recs, OP_STATE_DEL, w, {});
    });
    return append_locked(recs);
}

// Its own namespace ("=" cannot start a key), so that the dispatcher's
// recording of a service's list does not hide a change from this check.
int nvram_state_change(const char *key)
{
    if (!valid_key(key))
        return 0;
    return track(key, "=");
}
