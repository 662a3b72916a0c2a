// Schedules of the access restrictions ("h:m h:m days"): a text that parses
// gives a window of real times and days, scheduler lines of exactly the
// expected shape (nothing of the setting's own bytes reaches the table),
// and those lines, run minute by minute through a week, link and unlink
// the rule exactly when the build-time test says it is active.
#include "firewall.h"
#include "fuzz.h"

#include <cctype>

namespace {

bool is_days_field(std::string_view d)
{
    // "a" or "a-b", comma-separated, days 0..6, ascending and disjoint.
    if (d.empty())
        return false;
    int last = -1;
    size_t i = 0;
    while (i < d.size()) {
        if (d[i] < '0' || d[i] > '6' || d[i] - '0' <= last)
            return false;
        last = d[i] - '0';
        i++;
        if (i < d.size() && d[i] == '-') {
            if (i + 1 >= d.size() || d[i + 1] < '0' || d[i + 1] - '0' <= last)
                return false;
            last = d[i + 1] - '0';
            i += 2;
        }
        if (i < d.size() && (d[i] != ',' || i + 1 == d.size()))
            return false;
        if (i < d.size())
            i++;
    }
    return true;
}

struct CronLine {
    int minute, hour;
    unsigned days;
    bool add;
};

// One table line as schedule_cron_lines writes it for rule n.
bool read_line(const std::string &l, int n, CronLine *out)
{
    // "MM HH * * DAYS root /sbin/filter add|del N"
    if (l.size() < 6 || !isdigit((unsigned char)l[0]) || !isdigit((unsigned char)l[1]) || l[2] != ' ' ||
        !(l[3] == ' ' || isdigit((unsigned char)l[3])) || !isdigit((unsigned char)l[4]) || l.compare(5, 5, " * * ") != 0)
        return false;
    out->minute = (l[0] - '0') * 10 + (l[1] - '0');
    out->hour = (l[3] == ' ' ? 0 : (l[3] - '0') * 10) + (l[4] - '0');
    size_t sp = l.find(' ', 10);
    if (sp == std::string::npos)
        return false;
    std::string days = l.substr(10, sp - 10);
    if (!is_days_field(days) || parse_days(days.c_str(), &out->days) < 0)
        return false;
    std::string rest = l.substr(sp);
    std::string add = " root /sbin/filter add " + std::to_string(n), del = " root /sbin/filter del " + std::to_string(n);
    if (rest != add && rest != del)
        return false;
    out->add = rest == add;
    return out->minute < 60 && out->hour < 24;
}

void check_schedule(const std::string &text, int n)
{
    acl_schedule s;
    s.kind = 77;
    int rc = parse_schedule(text.c_str(), &s);
    if (rc < 0) {
        FUZZ_CHECK(s.kind == ACL_NONE, "a refused schedule \"%s\" is kind %d", fuzz::shown(text).c_str(), s.kind);
        return;
    }
    if (text.empty())
        FUZZ_CHECK(s.kind == ACL_NONE, "the empty schedule");
    if (s.kind != ACL_SCHEDULED) {
        FUZZ_CHECK(schedule_cron_lines(s, n).empty(), "lines of an unscheduled rule");
        return;
    }
    FUZZ_CHECK(s.start / 100 < 24 && s.start % 100 < 60 && s.end / 100 < 24 && s.end % 100 < 60 && s.start >= 0 &&
                   s.end >= 0 && (s.days & ~0x7fu) == 0,
               "\"%s\" gives %d %d %#x", fuzz::shown(text).c_str(), s.start, s.end, s.days);

    std::string table = schedule_cron_lines(s, n);
    std::vector<CronLine> lines;
    size_t pos = 0;
    while (pos < table.size()) {
        size_t nl = table.find('\n', pos);
        FUZZ_CHECK(nl != std::string::npos, "unterminated line in \"%s\"", fuzz::shown(table).c_str());
        CronLine c;
        FUZZ_CHECK(read_line(table.substr(pos, nl - pos), n, &c), "line \"%s\" of \"%s\"",
                   fuzz::shown(table.substr(pos, nl - pos)).c_str(), fuzz::shown(text).c_str());
        lines.push_back(c);
        pos = nl + 1;
    }
    FUZZ_CHECK(lines.size() <= 2, "%zu lines", lines.size());
    if (!s.days) {
        FUZZ_CHECK(lines.empty(), "lines for no day");
        return;
    }
    FUZZ_CHECK(!lines.empty() && lines[0].add, "no add line for \"%s\"", fuzz::shown(text).c_str());

    // Two weeks of the scheduler; in the second the link state must be the
    // build's answer at every minute.
    bool linked = false, known = false;
    for (int week = 0; week < 2; week++)
        for (int wday = 0; wday < 7; wday++)
            for (int hhmm = 0; hhmm < 2400; hhmm += (hhmm % 100 == 59 ? 41 : 1)) {
                for (const CronLine &c : lines)
                    if ((c.days & (1u << wday)) && c.hour == hhmm / 100 && c.minute == hhmm % 100) {
                        linked = c.add;
                        known = true;
                    }
                if (week == 1 && known) {
                    int active = schedule_active(s, acl_clock{wday, hhmm});
                    FUZZ_CHECK(active == linked, "\"%s\" on day %d at %04d: the build says %d, the scheduler %d",
                               fuzz::shown(text).c_str(), wday, hhmm, active, linked);
                }
            }
}

void check_days(const std::string &text)
{
    unsigned m = 0x5a5a;
    if (parse_days(text.c_str(), &m) < 0) {
        FUZZ_CHECK(m == 0x5a5a, "days output written on failure");
        return;
    }
    FUZZ_CHECK((m & ~0x7fu) == 0, "days \"%s\" give %#x", fuzz::shown(text).c_str(), m);
    std::string back = days_text(m);
    unsigned m2 = 0;
    FUZZ_CHECK(m == 0 ? back.empty() : is_days_field(back) && parse_days(back.c_str(), &m2) == 0 && m2 == m,
               "days \"%s\" written back as \"%s\"", fuzz::shown(text).c_str(), back.c_str());
    for (int d = -1; d <= 7; d++)
        FUZZ_CHECK(day_in_list(text.c_str(), d) == (d >= 0 && d < 7 && (m & (1u << d)) ? 1 : 0), "day %d", d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> f = fuzz::fields(data, size, 4);
    // The rule number, when a field gives one, else rule 1.
    int n = f.size() > 1 && !f[1].empty() ? (unsigned char)f[1][0] % 21 : 1;
    check_schedule(f[0], n);
    check_days(f[0]);
    return 0;
}
