// wireless routines shared across files: the wireless library (radio
// descriptions, capability tests, channel and regulatory tables), the
// security mapping of access points and stations, and the access-point
// configuration file.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// ---- Radio bring-up and tear-down ------------------------------------------------
// The whole sequence: tear down, regulatory domain, every radio from the
// highest index down, one hostapd for every access point, the station
// supplicants, power, bridging, WDS links and br1.
void configure_wifi(void);
void deconfigure_wifi(void);
// One radio; an access point's file that was really written is added to
// list (the files of the global hostapd).
void configure_single(int radio, std::vector<std::string> &list, int count);
void deconfigure_single(int radio);
// "AA:BB:CC:DD:EE:FF" of the interface into out: 0, or -1 (out untouched).
int get_radio_hwaddr(const char *ifname, std::string &out);
// The older driver interface's branch of a radio.
void configure_single_legacy(int radio);
void deconfigure_single_legacy(int radio);
// Its setters: a tunable of the parent device (/proc/sys/dev/<parent>/<name>);
// operating mode, scan list, MAC filter, RTS and protection, and rates of
// target from the settings of ifname; the daemon of one access point.
void set_legacy_proc(const char *parent, const char *name, long value);
void set_legacy_netmode(const char *ifname, const char *target);
void set_legacy_scanlist(const char *ifname);
void set_legacy_macfilter(const char *ifname);
void set_legacy_rts(const char *ifname);
void set_legacy_rates(const char *ifname, const char *target);
void configure_legacy_ap(const char *ifname);
// The virtual-interface maximum of the older driver, kept across radios
// during one bring-up.
extern int wifi_legacy_maxvaps;

// ---- Station supplicant ---------------------------------------------------------------
// /tmp/<if>_wpa_supplicant.conf (mode 0600) of a mac80211 station; adhoc:
// the main interface joined an IBSS. Strings that the daemon's quoted form
// cannot carry (a quote, '#', '\\', control or non-ASCII bytes) are written
// in its hex form; such a passphrase as the 64-hex key. 0, or -1 when no
// file was written (the security tokens name no station family, or a value
// the network needs is unusable: logged, naming the setting).
int write_sta_config(const char *ifname, int adhoc);
// The text of the file write_sta_config writes; legacy: the older driver's
// shape, ssid (or null) replaces `<if>_ssid`. The shape (1 pre-shared key,
// 2 EAP methods, 3 open or WEP), or -1 when there is none.
int sta_config_text(const char *ifname, int adhoc, int legacy, const char *ssid, std::string &out);
void write_8021x_networks(std::string &out, const char *ifname, const char *ssid, int ht);
void write_fixed_freq_lines(std::string &out, const char *ifname, int adhoc, int mesh);
void write_bssid_line(std::string &out, const char *ifname);
void write_sta_ht_options(const char *ifname, std::string &out);
// The value as one field of a wpa_supplicant file: "\"text\"" when that form
// carries it whole, else the hex form.
std::string wpa_string(const char *value);
// The 256-bit key of a passphrase and SSID (PBKDF2-HMAC-SHA1, 4096
// rounds), as 64 hex digits.
std::string wpa_psk_hex(const char *passphrase, const char *ssid);
// Writes the file and starts wpa_supplicant with the wext driver.
void start_legacy_supplicant(const char *ifname, const char *ssid);

// ---- Daemon launch and supervision ------------------------------------------------------
// hostapd on the files: one instance per interface (ifname), or the global
// one (ifname null). A running instance of the pid file (only when its
// process really is hostapd) is stopped first and waited for, bounded.
void launch_hostapd(const std::vector<std::string> &files, const char *ifname);
// 0 check, 1 forced restart, 2 restart if needed; the number of radios.
int check_wifi_daemons(int mode);
void restart_wifi_daemon(const char *ifname, int mode);
// The pid of a pid file, when its process runs the program name (the
// base name of its argv[0]); else 0. pid 1 never counts.
pid_t wifi_daemon_pid(const char *pidfile, const char *name, int *read_pid);

// ---- Wireless library: radio descriptions ------------------------------------
//
// Radio N (interface wlanN and its virtual interfaces wlanN.k) is the N-th
// phy of the wireless stack in order of phy index. Its description comes
// from sysfs (/sys/class/ieee80211/phyP: index, MAC address, driver) and
// from nl80211 (NL80211_CMD_GET_WIPHY: bands, HT/VHT/HE capabilities,
// antennas, channels, feature flags). When the environment names a
// directory in WIFI_RADIO_DIR, radio N is read from the text file
// "<dir>/phyN" instead (the format of parse_radio_text); that is how tests
// and the sandbox, which have no radios, describe one.

enum {
    WIFI_BAND_2G = 1,
    WIFI_BAND_5G = 2,
    WIFI_BAND_6G = 4,
    WIFI_BAND_60G = 8,
};

// Flags of a channel as the kernel reports them.
enum {
    CHAN_DISABLED = 1 << 0,
    CHAN_NO_IR = 1 << 1,
    CHAN_RADAR = 1 << 2,
    CHAN_NO_HT40MINUS = 1 << 3,
    CHAN_NO_HT40PLUS = 1 << 4,
    CHAN_NO_80MHZ = 1 << 5,
    CHAN_NO_160MHZ = 1 << 6,
    CHAN_INDOOR_ONLY = 1 << 7,
};

// Feature flags (our own bit set, filled from the wiphy's attributes).
enum {
    WIFI_FEAT_BEACON_LIMIT = 1 << 0,  // beacon interval shared by the BSSes of a radio
    WIFI_FEAT_STATIC_SMPS = 1 << 1,
    WIFI_FEAT_DYNAMIC_SMPS = 1 << 2,
    WIFI_FEAT_UAPSD = 1 << 3,         // AP-side U-APSD
    WIFI_FEAT_AIRTIME_FAIRNESS = 1 << 4,
    WIFI_FEAT_QAM256 = 1 << 5,        // 256-QAM (VHT rates) on 2.4 GHz
    WIFI_FEAT_MESH = 1 << 6,          // mesh point interfaces
    WIFI_FEAT_AP = 1 << 7,            // access-point interfaces
    WIFI_FEAT_EMP = 1 << 8,           // older driver: a card of the EMP family (power fix)
};

struct wifi_channel {
    int freq = 0;      // MHz
    int flags = 0;     // CHAN_*
    int max_power = 0; // mBm
};

struct wifi_radio {
    int phy = -1;                // phy index
    std::string driver;          // kernel driver ("ath9k", "mt7915e" ...)
    unsigned char mac[6] = {};   // permanent address of the phy
    bool has_mac = false;
    int bands = 0;               // WIFI_BAND_*
    uint16_t ht_capa = 0;        // HT capability field of the widest HT band
    bool has_ht = false;
    uint32_t vht_capa = 0;       // VHT capability field
    bool has_vht = false;
    bool has_he = false;
    uint32_t antenna_tx = 0, antenna_rx = 0; // available masks
    int features = 0;            // WIFI_FEAT_*
    bool mac80211 = true;        // false: a radio of the older driver interface
    std::vector<wifi_channel> channels;
};

// Pure parser of NL80211_CMD_GET_WIPHY replies: each message (one, or the
// several of a split dump) adds what it carries to r. 0, or -1 when the
// message holds no parsable wiphy attributes (r then unchanged).
struct nl_msg;
int parse_wiphy_msg(struct nl_msg *msg, wifi_radio &r);
// Pure parser of the text description, one "key=value" per line, '#'
// comments:
//   phy=0  driver=ath10k  macaddr=00:11:22:33:44:55  bands=2g 5g
//   ht_capa=0x19ef  vht_capa=0x339071b2  he=1  antenna_tx=3  antenna_rx=3
//   features=beacon_limit static_smps dynamic_smps uapsd airtime qam256 mesh ap emp
//   mac80211=0 (a radio of the older driver interface)
//   channel=<MHz> [disabled] [no_ir] [radar] [no_ht40-] [no_ht40+] [no_80] [no_160]
// 0, or -1 (r unchanged) on a malformed line.
int parse_radio_text(const char *text, wifi_radio &r);
// The description of radio N (index of wlanN), cached per process until
// invalidate_channelcache; nullptr when there is no such radio.
const wifi_radio *wifi_radio_get(int radio);
int wifi_radio_count(void);
// The radios a system root shows ("/sys"): mac80211 phys by phy index, then
// the older driver's devices wifi0, wifi1 ... (mac80211 false, phy -1).
void wifi_radios_from_sysfs(const char *sys, std::vector<wifi_radio> &out);
// The radio of an interface name "wlanN" or "wlanN.k"; -1 for other names.
int wifi_radio_index(const char *ifname);
const wifi_radio *wifi_radio_of(const char *ifname);
void invalidate_channelcache(void);

int mac80211_get_phy_idx(int radio);      // -1 when none
int wl_hwaddr(const char *ifname, unsigned char mac[6]); // 0, or -1
int is_ath9k(const char *ifname);
int is_mt76(const char *ifname);
int is_mt7615(const char *ifname);
int is_mt7915(const char *ifname);
int is_mt7921(const char *ifname);
int has_2ghz(const char *ifname);
int has_5ghz(const char *ifname);
int has_6ghz(const char *ifname);
int has_ac(const char *ifname);
int has_ax(const char *ifname);
int has_qam256(const char *ifname);
int has_uapsd(const char *ifname);
int has_beacon_limit(const char *ifname);
int has_static_smps(const char *ifname);
int has_dynamic_smps(const char *ifname);
int has_airtime_fairness(const char *ifname);
int mac80211_get_avail_tx_antenna(const char *ifname);
int mac80211_get_avail_rx_antenna(const char *ifname);
void sync_multicast_to_unicast(void); // bridge ports of wlanN and its vifs from `<if>_m2u`

// ---- Wireless library: older driver interface and radio switches -------------
// A private ioctl of the older driver (iwreq with a data buffer): the
// length the driver returned (at most len), or -1.
int do80211priv(const char *ifname, int op, void *data, size_t len);
// The radio of the interface is a card of the EMP family.
int isEMP(const char *ifname);
// Radio switches: every interface of radio N (wlanN and the virtual
// interfaces of `wlanN_vifs` that exist) taken down or brought up, and the
// radio's lamp with them; radio -1 stands for all radios. A radio whose
// net mode is "disabled" is not switched on. The number of radios switched.
int radio_off(int radio);
int radio_on(int radio);
int mac80211_set_antennas(const char *ifname, uint32_t tx, uint32_t rx); // nl80211; 0 or -1

// ---- Wireless library: capability texts ----------------------------------------
// HT capabilities for hostapd's ht_capab, as bracketed words
// ("[LDPC][SHORT-GI-20]..."), limited to what the radio has and to the
// choices given (wide: 40 MHz or more). The SMPS words are the caller's.
std::string ht_capab_text(uint16_t ht_capa, int shortgi, int greenfield, int wide, int ldpc);
// VHT capabilities for vht_capab; "" when the radio has none of them.
std::string vht_capab_text(uint32_t vht_capa, int shortgi, int w80, int w160, int w8080, int su_bf, int mu_bf);
// The same for an interface's radio; vhtcaps: false (text untouched) when
// the radio has no VHT.
std::string mac80211_get_caps(const char *ifname, int shortgi, int greenfield, int wide, int ldpc, int smps);
bool mac80211_get_vhtcaps(const char *ifname, int shortgi, int w80, int w160, int w8080, int su_bf, int mu_bf,
                          std::string &text);

// ---- Wireless library: channels ----------------------------------------------------
// Channel number of a frequency (MHz); 0 when it is in no band.
int ieee80211_mhz2ieee(int freq);
int ieee80211_mhz2ieee(const char *ifname, int freq);
int ieee80211_ieee2mhz(int chan, int band);
// Width codes as the access-point file uses them: 5, 10, 20, 40, 80, 160, 8080.
int wifi_width_code(const char *channelbw);
// Where a 20 MHz channel sits in its block of the width: -1 when the
// channel has no such block (no 40/80/160 MHz channel holds it). The
// position counts 20 MHz steps from the lowest channel of the block.
int channel_block_position(int freq, int width);
// Centre of the block that holds the channel; 0 when there is none.
int channel_centre_freq(int freq, int width);
// Centre sign (+1: centre above the control channel, -1: below) and offset
// in 5 MHz steps from the control channel to the centre; the HT40 mode text
// ("HT40+" when the control channel is the lower of its 40 MHz pair). 0
// on success, -1 when the channel has no block of that width.
int channel_offset(int freq, int width, int *sign, int *offset, const char **ht40);
// The same for the interface's channel and width settings (`<if>_channel`,
// `<if>_channelbw`, on 2.4 GHz `<if>_nctrlsb` where both pairs fit). For
// the automatic channel it answers "HT40+", sign +1 and the upper offset.
const char *get_channeloffset(const char *ifname, int *sign, int *offset);
// Position flag bits of a channel record and an automatic-choice result.
// 40 MHz: 0x10 lower, 0x08 upper of the pair; 80 MHz: 0x20, 0x10, 0x08,
// 0x04 for positions 0..3; 160 MHz: 0x80 >> position.
unsigned char channel_position_flags(int freq, int width);
struct mac80211_ac {
    int freq = 0;
    unsigned char flags = 0; // position flags as above
};
// The usable channels of the interface's radio for a width (channels whose
// whole block is enabled, not radar and not passive), each with its
// position flags; ended by a record of frequency -1.
struct wifi_channel_rec {
    int chan = 0;
    int freq = 0;
    unsigned char flags = 0;
};
std::vector<wifi_channel_rec> mac80211_get_channels_simple(const char *ifname, const char *country, int width,
                                                           int max);
// An automatic channel choice for the width code (0 = 20, 1 = 40, 2 = 80,
// 4 = 160/80+80): the first usable channel, preferring 5 GHz on a
// dual-band radio. nullptr when none; release with free_mac80211_ac.
mac80211_ac *mac80211autochannel(const char *ifname, const char *ssid, int scans, int ammount, int width);
void free_mac80211_ac(mac80211_ac *ac);
void mac80211autochannel_cleanup(void);

// ---- Wireless library: regulatory and time zones -------------------------------------
// Two-letter country code of a regulatory domain name ("UNITED_STATES" ->
// "US"); nullptr for an unknown name.
const char *getIsoName(const char *country);
// After a change of the regulatory domain: the radio's channels and power
// limits are read again.
void adjust_regulatory(int radio);
// Poll the kernel's regulatory domain (nl80211) until it is the code,
// at most ms milliseconds: 0 once it is, -1 when time is up or there is no
// wireless stack to ask (radio descriptions standing in for radios, or no
// nl80211).
int wifi_regdomain_wait(const char *alpha2, int ms);
// The table behind it, ended by an empty name.
struct wifi_country {
    const char *name;
    const char *iso;
};
extern const wifi_country wifi_countries[];
// Time-zone names and their POSIX rules, ended by an empty name.
struct wifi_timezone {
    const char *name;
    const char *rule;
};
extern const wifi_timezone allTimezones[];
// Extra EAP lines of an access point that hands EAP to a RADIUS server.
std::string hostapd_eap_get_types(void);

// ---- Values written into hostapd and wpa_supplicant files ---------------------------
// Checks of outside values before they reach a daemon's line (each gives
// 1 when the value is safe as written, 0 otherwise; they neither log nor
// read settings).
// The line for an SSID: "ssid=<text>" for plain printable text, or
// "ssid2=<hex>" when it has control bytes or starts with a blank or '#';
// 0 (line untouched) when empty or longer than 32 bytes.
int hostapd_ssid_line(const char *ssid, std::string &line);
// 8..63 printable ASCII characters.
int hostapd_valid_passphrase(const char *s);
// 64 hexadecimal digits.
int hostapd_valid_psk_hex(const char *s);
// A non-empty SAE password of at most 512 printable characters without the
// daemon's "|mac=", "|id=", "|vlanid=", "|pk=" suffixes.
int hostapd_valid_sae_password(const char *s);
// Non-empty, no control byte, at most max bytes: RADIUS secrets, NAS
// identifiers.
int hostapd_valid_text(const char *s, size_t max);
// Mobility domain: 4 hexadecimal digits.
int hostapd_valid_mobility_domain(const char *s);
// WEP key: 10, 26 or 32 hex digits, or a quoted text of 5, 13 or 16
// printable characters.
int hostapd_valid_wep_key(const char *s);

// ---- Security mapping -----------------------------------------------------------------
// Kernel crypto modules the interface's modes need.
void load_crypto_modules(const char *ifname);
// Pairwise and (when group is given) group cipher lists of the cipher
// settings, blank-separated; the group list at most group_max bytes.
void get_cipher_lists(const char *ifname, std::string &pairwise, std::string *group, size_t group_max, int mesh);
// Sets `<if>_<token>` to 1 for every known security token of `<if>_akm`.
void set_akm_flags(const char *ifname, const char *list);
// Appends the security lines of one access-point section. 0, or -1 when a
// value the section needs is missing or unsafe (logged once, naming the
// setting): the caller then leaves the section out.
int write_ap_security(std::string &out, const char *ifname, int first);
// The RADIUS block (ieee8021x=1 to the accounting servers); 0 or -1 as above.
int write_radius_block(std::string &out, const char *ifname);
// Station network-block lines for the pre-shared-key family (key
// management, MFP, ciphers, protocol and key); legacy: the older driver's
// MFP and group rules. 0 or -1 as above.
// ssid: the network's name for a key derived from the passphrase (null:
// `<if>_ssid`).
int write_sta_psk_security(std::string &out, const char *ifname, int mesh, int legacy,
                           const char *ssid = nullptr);
// Station lines of an 802.1X network block (ciphers, key management, MFP).
void write_sta_eap_security(std::string &out, const char *ifname);
// Token groups of a list.
int akm_has_any(const char *list, const char *const *tokens);

// ---- Access-point configuration file ---------------------------------------------------
// /tmp/<wlanN>_hostap.conf: first != 0 writes the radio's header and the
// section of interface k (0: wlanN) afresh, first == 0 appends the section
// of wlanN.k. The file has mode 0600.
void write_ap_config(int radio, int first, int k);
// The auth_algs line and the WEP key lines of an interface; -1 (logged,
// naming the setting) when its default key is none of its valid keys.
int write_wep_keys(std::string &out, const char *ifname);
void setRTS(const char *ifname);
const char *gethtmode(const char *ifname);
void setMacFilter(std::string &out, const char *ifname);


// ---- Band steering -----------------------------------------------------------------------
// The SSID list of the steering daemon: the SSID as a JSON string, unless
// the list has it already.
void usteer_add_ssid(std::vector<std::string> &list, const char *ssid);
// The daemon's configuration (one line of JSON, ending in a blank) with
// the SSID list and the `usteer_*` settings.
std::string usteer_config_text(const std::vector<std::string> &list);

// ---- Mesh parameters ---------------------------------------------------------------------
// `iw dev <if> set mesh_param <name> <value>` for every mesh parameter,
// from `<if>_<name>` or the parameter's default.
void set_mesh_params(const char *ifname);
