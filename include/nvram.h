// Settings store: the router's persistent key/value store of texts.
//
// The live store is shared by every process (a set is seen by the next get of
// any process at once); nvram_commit makes the current state persistent.
// Locations: live part under /tmp/nvram, committed image under /etc/nvram;
// NVRAM_LIVE_DIR and NVRAM_PERSIST_DIR override them for development.
#pragma once
#include <cstddef>
#include <cstdio>

#define NVFMT(a, b) __attribute__((format(printf, a, b)))

// Reading never fails: a missing key reads as "".
const char *nvram_safe_get(const char *key);
const char *nvram_get(const char *key); // nullptr when unset
int nvram_geti(const char *key);
const char *nvram_default_get(const char *key, const char *def);
int nvram_default_geti(const char *key, int def);
int nvram_match(const char *key, const char *text);
int nvram_matchi(const char *key, int value);
int nvram_invmatch(const char *key, const char *text);
int nvram_invmatchi(const char *key, int value);
int nvram_default_match(const char *key, const char *text, const char *def);
int nvram_default_matchi(const char *key, int value, int def);
int nvram_exists(const char *key);
int nvram_empty(const char *key);
int nvhas(const char *key, const char *word);

const char *nvram_nget(const char *pattern, ...) NVFMT(1, 2);
int nvram_ngeti(const char *pattern, ...) NVFMT(1, 2);
int nvram_nmatch(const char *text, const char *pattern, ...) NVFMT(2, 3);
const char *nvram_default_nget(const char *def, const char *pattern, ...) NVFMT(2, 3);
int nvram_default_ngeti(int def, const char *pattern, ...) NVFMT(2, 3);
int nvram_default_nmatchi(int value, int def, const char *pattern, ...) NVFMT(3, 4);
const char *nvram_prefix_get(const char *key, const char *prefix);

// Total bytes of all "key=value\0" pairs; nvram_getall fills buf with them
// (ended by an extra NUL) and returns 0, or -1 when size is too small.
int nvram_size(void);
int nvram_getall(char *buf, int size);

// Writing. Keys are non-empty and hold no '=', blank or control byte
// (newline, tab, ESC, DEL...); other keys are refused with -1. Values are any bytes without NUL.
int nvram_set(const char *key, const char *text);
int nvram_seti(const char *key, int value);
int nvram_nset(const char *text, const char *pattern, ...) NVFMT(2, 3);
int nvram_nseti(int value, const char *pattern, ...) NVFMT(2, 3);
int nvram_unset(const char *key);
int nvram_safe_unset(const char *key);
int nvram_clear(void);
int nvram_commit(void);       // returns once the image is durable
int nvram_async_commit(void); // same, without waiting

// Change tracking across processes (no commit needed).
int nvram_states(const char *list);
int nvram_delstates(const char *list);
int nvram_state_change(const char *key);

// Value to file.
int nvram2file(const char *key, const char *path);
int write_nvram(const char *path, const char *key);
int writenvram(const char *key, const char *path);
int fwritenvram(const char *key, FILE *stream);
