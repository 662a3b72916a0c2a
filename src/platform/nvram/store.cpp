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

// The live file never leaves this machine, so its header uses native words
// (read and written atomically); the records themselves are little-endian.
struct LiveHdr {
    char magic[4];    // "TVNL"
    uint32_t version; // 1
    uint32_t used;    // bytes of whole records, header included
    uint32_t replaced;
    uint32_t serial;  // +1 on every compaction
    uint32_t base;    // end of the compacted part
    char pad[40];
};
static_assert(sizeof(LiveHdr) == 64);
constexpr uint32_t LIVE_HDR = sizeof(LiveHdr);
constexpr uint32_t COMPACT_SLACK = 64 * 1024;
constexpr uint32_t LOG_LIMIT = 1u << 30;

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

// In memory only, so the CPU's byte order does not matter; eight bytes a step.
uint32_t hash_key(std::string_view k)
{
    const char *p = k.data();
    size_t n = k.size(), i = 0;
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    uint64_t w = 0;
    if (n > i)
        memcpy(&w, p + i, n - i);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
    return uint32_t(h);
}

struct Table {
    struct Slot {
        uint32_t hash;
        uint32_t idx; // entry index + 1, 0 = free
    };
    std::vector<Entry> e;  // in order of first appearance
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
                const Entry &x = e[s.idx - 1];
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
    Entry &add(std::string_view k, uint32_t h, const char *stored_key)
    {
        if ((e.size() + 1) * 2 > ix.size())
            reserve(e.size() * 2 + 1);
        e.push_back(Entry{stored_key, uint32_t(k.size()), h, nullptr, 0, 0});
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
    LiveHdr *hdr = nullptr;
    uint32_t pos = 0;
    uint32_t serial = 0;
    int lockfd = -1;
    pid_t lockpid = 0;
    bool lock_inherited = false;
    bool locked = false;
    PathText dir, path;
    Table kv, st;
    std::vector<Buf> bufs;
    std::vector<uint32_t> free_bufs; // slots of bufs to use again
};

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

void drop_value(Table &t, Entry &x)
{
    if (!x.val)
        return;
    t.nset--;
    t.rec_bytes -= REC_OVERHEAD + x.klen + x.vlen;
    t.pair_bytes -= x.klen + x.vlen + 2;
    x.val = nullptr;
    unref(x.buf);
}

void clear_table(Table &t)
{
    for (Entry &x : t.e)
        drop_value(t, x);
}

void apply(const Rec &r, uint32_t b)
{
    Table &t = (r.op == OP_STATE_SET || r.op == OP_STATE_DEL) ? L.st : L.kv;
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
        // A large read (a new process loading the store): map the records
        // where they are. Bytes below `used` are never written again, so the
        // values can be handed out from the mapping.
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

bool map_file(int fd)
{
    struct stat sb;
    if (fstat(fd, &sb) != 0 || sb.st_size < off_t(LIVE_HDR))
        return false;
    void *m = mmap(nullptr, LIVE_HDR, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        return false;
    LiveHdr *h = static_cast<LiveHdr *>(m);
    if (memcmp(h->magic, "TVNL", 4) != 0 || h->version != 1 || load_u32(&h->used) < LIVE_HDR ||
        off_t(load_u32(&h->used)) > sb.st_size) {
        munmap(m, LIVE_HDR);
        return false;
    }
    if (L.hdr)
        munmap(L.hdr, LIVE_HDR);
    if (L.fd >= 0 && L.fd != fd)
        close(L.fd);
    L.fd = fd;
    L.hdr = h;
    return true;
}

// Opens whatever file is "store" now and catches up with it: incrementally
// when it is the compaction of the file we have read to its end, else from
// scratch.
bool lock_live();
void unlock_live();

bool same_file(int a, int b)
{
    struct stat x, y;
    return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_ino == y.st_ino && x.st_dev == y.st_dev;
}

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
    if (!from_scratch && L.serial == old_serial + 1) {
        L.pos = L.hdr->base;
    } else {
        clear_table(L.kv);
        clear_table(L.st);
        L.pos = LIVE_HDR;
    }
    return true;
}

void refresh()
{
    for (int guard = 0; guard < 64; guard++) {
        uint32_t rep = load_u32(&L.hdr->replaced);
        uint32_t used = load_u32(&L.hdr->used);
        if (used > L.pos)
            read_apply(L.pos, used);
        L.pos = used;
        if (!rep)
            return;
        if (!switch_file(false))
            return;
    }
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

// Writes a new live file holding `records` and renames it over "store";
// when it replaces the file we have open, flags that one first so that its
// readers look for the new one. Returns the new file's descriptor.
int install_file(uint32_t serial, const std::string &records, bool replacing)
{
    std::string data(LIVE_HDR, '\0');
    LiveHdr h{};
    memcpy(h.magic, "TVNL", 4);
    h.version = 1;
    h.used = h.base = uint32_t(LIVE_HDR + records.size());
    h.serial = serial;
    memcpy(data.data(), &h, sizeof h);
    data += records;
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
    int fd = install_file(fresh_serial(), records, false);
    if (fd < 0)
        return false;
    close(fd);
    if (b >= 0)
        write_note(note_of(b, s[b].file, s[b].payload));
    else
        drop_note();
    return true;
}

bool open_live()
{
    if (L.open)
        return true;
    L.dir = live_dir();
    L.path = L.dir + "/store";
    make_dirs(L.dir);
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(L.path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            if (map_file(fd)) {
                L.serial = L.hdr->serial;
                L.pos = LIVE_HDR;
                L.open = true;
                refresh();
                return true;
            }
            close(fd);
        } else if (errno != ENOENT) {
            return false;
        }
        if (attempt)
            break;
        // Missing or unusable: make it, unless another process just did.
        if (!lock_live())
            return false;
        bool ok = true;
        fd = open(L.path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 && map_file(fd)) {
            // someone else made it meanwhile; map_file adopted fd
        } else {
            if (fd >= 0)
                close(fd);
            ok = create_from_persist();
        }
        unlock_live();
        if (!ok)
            return false;
        if (L.hdr) {
            L.serial = L.hdr->serial;
            L.pos = LIVE_HDR;
            L.open = true;
            refresh();
            return true;
        }
    }
    return false;
}

void maybe_compact()
{
    uint32_t used = L.hdr->used;
    size_t live = L.kv.rec_bytes + L.st.rec_bytes;
    if (used < LIVE_HDR + COMPACT_SLACK || used - LIVE_HDR < 2 * live + COMPACT_SLACK)
        return;
    std::string recs;
    recs.reserve(live);
    for (const Entry &x : L.kv.e)
        if (x.val)
            append_record(recs, OP_SET, {x.key, x.klen}, {x.val, x.vlen});
    for (const Entry &x : L.st.e)
        if (x.val)
            append_record(recs, OP_STATE_SET, {x.key, x.klen}, {x.val, x.vlen});
    int fd = install_file(L.serial + 1, recs, true);
    if (fd < 0)
        return; // the log keeps working, only larger
    if (!map_file(fd)) {
        close(fd);
        L.open = false; // next call starts afresh
        return;
    }
    L.serial++;
    L.pos = L.hdr->used;
}

// Holds the live lock with this process up to date.
struct WriteLock {
    bool ok = false;
    WriteLock()
    {
        if (!open_live())
            return;
        for (int attempt = 0; attempt < 4; attempt++) {
            if (!lock_live())
                return;
            refresh();
            struct stat sb;
            if (fstat(L.fd, &sb) != 0 || sb.st_nlink > 0) {
                ok = true;
                return;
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
            clear_table(L.kv);
            clear_table(L.st);
            L.pos = LIVE_HDR;
            refresh();
            ok = true;
            return;
        }
    }
    ~WriteLock()
    {
        if (ok)
            unlock_live();
    }
};

// Appends records; the caller holds the WriteLock.
int append_locked(const std::string &recs)
{
    if (recs.empty())
        return 0;
    uint32_t at = L.hdr->used;
    if (size_t(at) + recs.size() > LOG_LIMIT) {
        errno = ENOSPC;
        return -1;
    }
    if (!write_full(L.fd, recs.data(), recs.size(), at))
        return -1;
    store_u32(&L.hdr->used, at + uint32_t(recs.size()));
    // Up to date under the lock, so our own records are the next ones:
    // apply them from memory instead of reading them back.
    char *data = static_cast<char *>(malloc(recs.size()));
    if (!data)
        abort();
    memcpy(data, recs.data(), recs.size());
    apply_buffer(data, recs.size(), at);
    L.pos = at + uint32_t(recs.size());
    maybe_compact();
    return 0;
}

bool ensure_fresh()
{
    if (!L.open)
        return open_live();
    if (load_u32(&L.hdr->used) != L.pos || load_u32(&L.hdr->replaced))
        refresh();
    return true;
}

const Entry *lookup(Table &t, std::string_view key)
{
    int i = t.find(key);
    if (i < 0 || !t.e[size_t(i)].val)
        return nullptr;
    return &t.e[size_t(i)];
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
    const Entry *x = lookup(L.kv, key);
    if (!x)
        return "U";
    std::string s = "S";
    s.append(x->val, x->vlen);
    return s;
}

// Records the current state of each word (keys under `prefix` in the state
// table); returns 1 when any differs from what was recorded.
int track(const char *list, std::string_view prefix)
{
    WriteLock wl;
    if (!wl.ok)
        return 1; // cannot tell: treat as changed, so services still start
    int changed = 0;
    std::string recs, k;
    each_word(list, [&](std::string_view w) {
        k.assign(prefix);
        k.append(w);
        std::string cur = state_of(w);
        const Entry *was = lookup(L.st, k);
        if (!was || std::string_view(was->val, was->vlen) != cur) {
            changed = 1;
            append_record(recs, OP_STATE_SET, k, cur);
        }
    });
    append_locked(recs);
    return changed;
}

} // namespace

void reset_process_state()
{
    if (L.hdr)
        munmap(L.hdr, LIVE_HDR);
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
    L.kv = fresh.kv;
    L.st = fresh.st;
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
    if (!key || !ensure_fresh())
        return nullptr;
    const Entry *x = lookup(L.kv, key);
    if (!x)
        return nullptr;
    L.bufs[x->buf].pinned = true;
    return x->val;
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
    const Entry *x = lookup(L.kv, key);
    if (x && x->vlen == vlen && memcmp(x->val, text, vlen) == 0)
        return 0;
    if (L.kv.pair_bytes + vlen + strlen(key) + 2 > MAX_TOTAL) {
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
    if (!lookup(L.kv, key)) {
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
    if (!L.kv.nset)
        return 0;
    std::string rec;
    append_record(rec, OP_CLEAR, {}, {});
    return append_locked(rec);
}

int nvram_size(void)
{
    if (!ensure_fresh())
        return 0;
    return int(L.kv.pair_bytes);
}

int nvram_getall(char *buf, int size)
{
    if (!buf || size <= 0)
        return -1;
    if (!ensure_fresh()) {
        buf[0] = 0;
        return 0;
    }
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

int nvram_commit(void)
{
    std::string pdir = persist_dir();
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
    std::string payload;
    uint32_t count = 0;
    {
        WriteLock wl;
        if (!wl.ok) {
            close(pl);
            return -1;
        }
        payload.reserve(L.kv.rec_bytes);
        for (const Entry &x : L.kv.e)
            if (x.val) {
                append_record(payload, OP_SET, {x.key, x.klen}, {x.val, x.vlen});
                count++;
            }
    }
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
        std::string img = encode_image(b >= 0 ? seq + 1 : 1, count, payload);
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
        if (lookup(L.st, w))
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
