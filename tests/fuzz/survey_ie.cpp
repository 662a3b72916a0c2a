// The site survey's decoders: the information elements of a network as
// heard on the air, and the older driver's scan table. Any bytes give
// records whose texts end inside their fields, whose security words are
// the decoder's own, that survive the survey file unchanged, and whose
// printed line is one line (the SSID escaped).
#include "fuzz.h"
#include "survey.h"

namespace {

bool terminated(const char *s, size_t cap) { return memchr(s, 0, cap) != nullptr; }

void check_line(const site_survey_rec &r, int legacy)
{
    std::string l = survey_line(3, r, legacy);
    FUZZ_CHECK(!l.empty() && l.back() == '\n', "line without its end");
    for (size_t i = 0; i + 1 < l.size(); i++)
        FUZZ_CHECK((unsigned char)l[i] >= 0x20 && l[i] != 0x7f, "control byte %#x at %zu of \"%s\"", l[i], i,
                   fuzz::shown(l).c_str());
}

void check_rec(const site_survey_rec &r, int legacy)
{
    FUZZ_CHECK(terminated(r.SSID, sizeof r.SSID) && terminated(r.BSSID, sizeof r.BSSID) &&
                   terminated(r.ENCINFO, sizeof r.ENCINFO) && terminated(r.radioname, sizeof r.radioname),
               "a text runs past its field");
    for (const char *p = r.ENCINFO; *p; p++)
        FUZZ_CHECK((unsigned char)*p >= 0x20 && (unsigned char)*p < 0x7f, "security word byte %#x", *p);
    check_line(r, legacy);

    // Through the survey file and back.
    site_survey_rec w = r, back;
    if (!w.frequency)
        w.frequency = 2412; // a record no network filled is written as zeros
    std::string bytes = survey_file_bytes(&w, 1);
    FUZZ_CHECK(bytes.size() == SURVEY_RECORD_SIZE, "%zu bytes", bytes.size());
    FUZZ_CHECK(survey_read_bytes(bytes, &back, 1) == 1, "record not read back");
    FUZZ_CHECK(!strncmp(back.SSID, w.SSID, 32) && !strncmp(back.BSSID, w.BSSID, 17) &&
                   !strncmp(back.ENCINFO, w.ENCINFO, 127) && !strncmp(back.radioname, w.radioname, 15) &&
                   back.channel == w.channel && back.frequency == w.frequency && back.rssi == w.rssi &&
                   back.extcap == w.extcap && back.rate_count == w.rate_count && back.numsta == w.numsta &&
                   back.active == w.active && back.busy == w.busy,
               "the record changed in the file");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    site_survey_rec r;
    survey_rec_clear(r);
    survey_decode_ies(size ? data : nullptr, size, r);
    check_rec(r, 0);

    site_survey_rec recs[8];
    int n = survey_parse_legacy(data, size, recs, 8);
    FUZZ_CHECK(n >= 0 && n <= 8, "%d records", n);
    for (int i = 0; i < n; i++)
        check_rec(recs[i], 1);
    return 0;
}
