// The site survey's records and the pure decoders behind them. Everything
// a survey reads comes from the air or from a driver's buffer: the
// decoders bound every read by the lengths they are given, never by what
// the data claims, so any byte string is a valid input (fuzz entry:
// survey_decode_ies; survey_parse_legacy takes a driver's scan table).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct nl_msg;

// One network of /tmp/site_survey. The file is SURVEY_RECORDS records of
// 248 bytes each, little-endian, in this layout; the list ends at the first
// record whose frequency is 0.
struct site_survey_rec {
    char SSID[33];           // zero-terminated, empty for a hidden network
    char BSSID[18];          // "AA:BB:CC:DD:EE:FF"
    uint8_t reserved0;
    uint16_t channel;        // low byte the channel number, width bits above
    uint16_t frequency;      // MHz
    int16_t rssi;            // dBm
    int16_t phy_noise;       // dBm
    uint16_t beacon_period;
    uint16_t capability;
    uint16_t extcap;         // SURVEY_* feature bits
    char ENCINFO[128];       // blank-separated words, zero-terminated
    uint16_t reserved1;
    int32_t rate_count;
    uint32_t dtim_period;
    uint32_t reserved2;
    uint64_t active;
    uint64_t busy;
    int16_t numsta;          // -1 when not announced
    char radioname[16];      // announced device name
    uint8_t reserved3[6];
};
enum { SURVEY_RECORDS = 256, SURVEY_RECORD_SIZE = 248 };
enum {
    SURVEY_MESH = 0x01,
    SURVEY_HT = 0x02,
    SURVEY_VHT = 0x04,
    SURVEY_HT40 = 0x08,
    SURVEY_BROADCOM = 0x10,
    SURVEY_MIKROTIK = 0x20,
    SURVEY_HE = 0x40,
};
// A record as it is before a network fills it (zero, no station count).
void survey_rec_clear(site_survey_rec &rec);
// Walks the information elements of one network (as heard on the air)
// into rec: SSID, channel word and width bits, feature bits, rate figure,
// security and PHY words, station count and device name. The walk ends
// where fewer than 2 bytes remain or an element claims more than the rest.
// The entry for a fuzz target: any len bytes at ie (ie may be null when
// len is 0), rec cleared with survey_rec_clear; it reads nothing beyond
// the buffer, allocates nothing, and changes nothing but rec and the crash
// reporter's step text.
void survey_decode_ies(const unsigned char *ie, size_t len, site_survey_rec &rec);
// Adds a word to rec.ENCINFO unless it is there already or would not fit.
void survey_add_word(site_survey_rec &rec, const char *word);
// The state of one survey on the nl80211 path: per-frequency noise and
// channel times, and the records filled so far.
struct site_survey_state {
    enum { FREQS = 7000 };
    std::vector<int8_t> noise;   // -95 without survey data
    std::vector<uint64_t> active, busy;
    std::vector<site_survey_rec> recs; // SURVEY_RECORDS
    int next = 0;                // the record the next network fills
    site_survey_state();
};
// Reply handlers of the survey dump (NL80211_CMD_GET_SURVEY) and the scan
// dump (NL80211_CMD_GET_SCAN); arg is a site_survey_state. Both NL_OK.
int survey_survey_handler(struct nl_msg *msg, void *arg);
int survey_scan_handler(struct nl_msg *msg, void *arg);
// The event handler while a scan runs: NL_STOP at the end of the scan on
// ifindex (NL80211_CMD_NEW_SCAN_RESULTS or NL80211_CMD_SCAN_ABORTED, kept in
// cmd), NL_OK for every other event.
struct survey_scan_wait {
    unsigned ifindex;
    int cmd; // 0 until the scan ended
};
int survey_scan_event(struct nl_msg *msg, void *arg);
// The reply of the older driver's scan table into records: entries while
// at least 64 bytes remain; an entry length of 0 or beyond the buffer ends
// the walk. The number of records filled.
int survey_parse_legacy(const unsigned char *buf, size_t len, site_survey_rec *recs, int max);
// The records as the file holds them (SURVEY_RECORD_SIZE bytes each).
std::string survey_file_bytes(const site_survey_rec *recs, int count);
// Records back from the file's bytes; the number read.
int survey_read_bytes(const std::string &bytes, site_survey_rec *recs, int max);
// The standard-error line of a record (the SSID escaped: non-printable
// bytes as \xNN, a backslash doubled); legacy: the older driver's form.
std::string survey_line(int index, const site_survey_rec &rec, int legacy);
