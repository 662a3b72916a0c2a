// Regulatory domain names of the settings and their country codes, and
// the time-zone rules an access point can advertise.
#include "wireless.h"

#include <cstring>

// Pairs each name used in the settings with its two-letter country code. The entry with the empty
// name ends the table, and getIsoName stops there, so new entries go before it.
const wifi_country wifi_countries[] = {
    {"ALBANIA", "AL"}, {"ALGERIA", "DZ"}, {"ARGENTINA", "AR"}, {"ARMENIA", "AM"}, {"AUSTRALIA", "AU"},
    {"AUSTRIA", "AT"}, {"AZERBAIJAN", "AZ"}, {"BAHRAIN", "BH"}, {"BANGLADESH", "BD"}, {"BELARUS", "BY"},
    {"BELGIUM", "BE"}, {"BELIZE", "BZ"}, {"BOLIVIA", "BO"}, {"BOSNIA_AND_HERZEGOVINA", "BA"}, {"BRAZIL", "BR"},
    {"BRUNEI_DARUSSALAM", "BN"}, {"BULGARIA", "BG"}, {"CAMBODIA", "KH"}, {"CANADA", "CA"}, {"CHILE", "CL"},
    {"CHINA", "CN"}, {"COLOMBIA", "CO"}, {"COSTA_RICA", "CR"}, {"CROATIA", "HR"}, {"CYPRUS", "CY"},
    {"CZECH", "CZ"}, {"DENMARK", "DK"}, {"DOMINICAN_REPUBLIC", "DO"}, {"ECUADOR", "EC"}, {"EGYPT", "EG"},
    {"EL_SALVADOR", "SV"}, {"ESTONIA", "EE"}, {"FINLAND", "FI"}, {"FRANCE", "FR"}, {"GEORGIA", "GE"},
    {"GERMANY", "DE"}, {"GREECE", "GR"}, {"GUATEMALA", "GT"}, {"HONDURAS", "HN"}, {"HONG_KONG", "HK"},
    {"HUNGARY", "HU"}, {"ICELAND", "IS"}, {"INDIA", "IN"}, {"INDONESIA", "ID"}, {"IRAN", "IR"},
    {"IRELAND", "IE"}, {"ISRAEL", "IL"}, {"ITALY", "IT"}, {"JAMAICA", "JM"}, {"JAPAN", "JP"},
    {"JORDAN", "JO"}, {"KAZAKHSTAN", "KZ"}, {"KENYA", "KE"}, {"KOREA_REPUBLIC", "KR"}, {"KUWAIT", "KW"},
    {"LATVIA", "LV"}, {"LEBANON", "LB"}, {"LIECHTENSTEIN", "LI"}, {"LITHUANIA", "LT"}, {"LUXEMBOURG", "LU"},
    {"MACAU", "MO"}, {"MACEDONIA", "MK"}, {"MALAYSIA", "MY"}, {"MALTA", "MT"}, {"MEXICO", "MX"},
    {"MONACO", "MC"}, {"MOROCCO", "MA"}, {"NETHERLANDS", "NL"}, {"NEW_ZEALAND", "NZ"}, {"NORWAY", "NO"},
    {"OMAN", "OM"}, {"PAKISTAN", "PK"}, {"PANAMA", "PA"}, {"PERU", "PE"}, {"PHILIPPINES", "PH"},
    {"POLAND", "PL"}, {"PORTUGAL", "PT"}, {"PUERTO_RICO", "PR"}, {"QATAR", "QA"}, {"ROMANIA", "RO"},
    {"RUSSIA", "RU"}, {"SAUDI_ARABIA", "SA"}, {"SERBIA", "RS"}, {"SINGAPORE", "SG"}, {"SLOVAKIA", "SK"},
    {"SLOVENIA", "SI"}, {"SOUTH_AFRICA", "ZA"}, {"SPAIN", "ES"}, {"SRI_LANKA", "LK"}, {"SWEDEN", "SE"},
    {"SWITZERLAND", "CH"}, {"TAIWAN", "TW"}, {"THAILAND", "TH"}, {"TRINIDAD_AND_TOBAGO", "TT"}, {"TUNISIA", "TN"},
    {"TURKEY", "TR"}, {"UKRAINE", "UA"}, {"UNITED_ARAB_EMIRATES", "AE"}, {"UNITED_KINGDOM", "GB"},
    {"UNITED_STATES", "US"}, {"URUGUAY", "UY"}, {"UZBEKISTAN", "UZ"}, {"VENEZUELA", "VE"}, {"VIETNAM", "VN"},
    {"YEMEN", "YE"}, {"ZIMBABWE", "ZW"}, {"", nullptr},
};

// Searches for the exact name, case and underscores included: "GERMANY" gives "DE", "Germany"
// gives null. An empty name also gives null, because the loop ends at the closing entry without
// comparing it. The result points to constant text and must not be freed.
const char *getIsoName(const char *country)
{
    if (!country)
        return nullptr;
    for (const wifi_country *c = wifi_countries; c->name[0]; c++)
        if (!strcmp(c->name, country))
            return c->iso;
    return nullptr;
}

// The rules are POSIX TZ strings, in which the offset counts hours west of UTC, so zones east of
// it carry a minus. "EST5EDT,M3.2.0,M11.1.0" is five hours behind UTC, with summer time from the
// second Sunday in March to the first Sunday in November, changing at 02:00 as no time is given.
// The entry with the empty name closes the table.
const wifi_timezone allTimezones[] = {
    {"Africa/Cairo", "EET-2EEST,M4.5.5/0,M10.5.4/24"},
    {"Africa/Johannesburg", "SAST-2"},
    {"Africa/Lagos", "WAT-1"},
    {"America/Anchorage", "AKST9AKDT,M3.2.0,M11.1.0"},
    {"America/Chicago", "CST6CDT,M3.2.0,M11.1.0"},
    {"America/Denver", "MST7MDT,M3.2.0,M11.1.0"},
    {"America/Los_Angeles", "PST8PDT,M3.2.0,M11.1.0"},
    {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"},
    {"America/Phoenix", "MST7"},
    {"America/Sao_Paulo", "<-03>3"},
    {"America/Toronto", "EST5EDT,M3.2.0,M11.1.0"},
    {"Asia/Dubai", "<+04>-4"},
    {"Asia/Hong_Kong", "HKT-8"},
    {"Asia/Kolkata", "IST-5:30"},
    {"Asia/Shanghai", "CST-8"},
    {"Asia/Singapore", "<+08>-8"},
    {"Asia/Tokyo", "JST-9"},
    {"Australia/Sydney", "AEST-10AEDT,M10.1.0,M4.1.0/3"},
    {"Europe/Amsterdam", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Athens", "EET-2EEST,M3.5.0/3,M10.5.0/4"},
    {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Helsinki", "EET-2EEST,M3.5.0/3,M10.5.0/4"},
    {"Europe/Istanbul", "<+03>-3"},
    {"Europe/London", "GMT0BST,M3.5.0/1,M10.5.0"},
    {"Europe/Madrid", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Moscow", "MSK-3"},
    {"Europe/Paris", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Rome", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Warsaw", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Europe/Zurich", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"Pacific/Auckland", "NZST-12NZDT,M9.5.0,M4.1.0/3"},
    {"UTC", "UTC0"},
    {"", nullptr},
};

// ---- The kernel's regulatory domain --------------------------------------------------

#include "unl.h"
#include "utils.h"

#include <cstdlib>
#include <ctime>
#include <linux/nl80211.h>

namespace {

// Two letters and a terminator, so that strcmp works on it.
struct reg_reply {
    char alpha2[3];
};

// Copies the country code out of the kernel's reply. The attribute is checked for at least two
// bytes, and the terminator is added here. A reply without a code leaves the caller's value alone.
int on_reg(struct nl_msg *msg, void *arg)
{
    auto *r = static_cast<reg_reply *>(arg);
    struct genlmsghdr *gh = (struct genlmsghdr *)nlmsg_data(nlmsg_hdr(msg));
    struct nlattr *tb[NL80211_ATTR_MAX + 1];
    if (nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gh, 0), genlmsg_attrlen(gh, 0), nullptr) == 0 &&
        tb[NL80211_ATTR_REG_ALPHA2] && nla_len(tb[NL80211_ATTR_REG_ALPHA2]) >= 2) {
        const char *a = (const char *)nla_data(tb[NL80211_ATTR_REG_ALPHA2]);
        r->alpha2[0] = a[0];
        r->alpha2[1] = a[1];
        r->alpha2[2] = 0;
    }
    return NL_OK;
}

} // namespace

void adjust_regulatory(int radio)
{
    // Channel flags and power limits follow the domain: the next question
    // about any radio reads them again.
    (void)radio;
    invalidate_channelcache();
}

// Polls every 100 ms until the kernel reports alpha2 as its domain; 0 when it does, -1 otherwise.
// ms counts only the sleeps, and the check comes before the sleep: ms 0 asks once, ms 250 asks at
// 0, 100, 200 and 300. It only watches; the change has to be requested elsewhere.
int wifi_regdomain_wait(const char *alpha2, int ms)
{
    const char *dir = getenv("WIFI_RADIO_DIR");
    // Text descriptions say nothing about the kernel's domain, so there is nothing to wait for.
    if ((dir && *dir) || !alpha2)
        return -1;
    struct unl unl;
    if (unl_genl_init(&unl, "nl80211") < 0)
        return -1;
    int ret = -1;
    for (int waited = 0;; waited += 100) {
        // Cleared each round, so a reply without a code can't match one left from the round
        // before.
        reg_reply r = {{0, 0, 0}};
        struct nl_msg *msg = unl_genl_msg(&unl, NL80211_CMD_GET_REG, false);
        // A failed request ends the wait at once instead of being tried again.
        if (!msg || unl_request(&unl, msg, on_reg, &r) < 0)
            break;
        if (!strcmp(r.alpha2, alpha2)) {
            ret = 0;
            break;
        }
        if (waited >= ms)
            break;
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    unl_free(&unl);
    return ret;
}
