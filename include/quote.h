// Values in the configuration languages of the daemons we drive: one
// quoting or checking function per language, used by every writer of that
// language, so that a value from the settings or a peer never breaks out of
// its word, field or line (newline, quotes, a comment sign, a backslash,
// control bytes, more than the daemon reads).
//
// Quoting functions give the text as it must stand in the file; checks say
// whether the value can stand as it is (1) or must be left out (0). Neither
// logs: the writer leaves the value out with its own line naming the setting.
#pragma once
#include <cstddef>
#include <string>

// pppd options and secrets files: one word in the quote character given
// ('"' or '\''), with pppd's backslash escapes for the quote, backslash and
// control bytes, so pppd reads back exactly the text as one word. Never
// fails: pppd cuts a word longer than it reads, and it stays one word.
std::string pppd_quote(const char *text, char quote);

// dnsmasq: one field of an option line: printable, no blank, ',', '#',
// quote or backslash; at most 1024 bytes.
int dnsmasq_word_ok(const char *text);

// snmpd.conf: word 1 for a word such as a community (printable, no blank,
// quote, backslash or '#', no leading '-'); word 0 for the rest of a line
// (syslocation: no control byte, not blanks only: snmpd refuses a
// directive without a value). At most 255 bytes (snmpd refuses longer).
int snmpd_value_ok(const char *text, int word);

// mactelnetd users file: a "user:password" field: not empty, no control
// byte (it would end the line); at most 255 bytes.
int mactelnetd_field_ok(const char *text);

// hostapd and wpa_supplicant "key=value" lines: the value runs to the end
// of the line, so no control byte; at most max bytes (the field's own
// limit, 32 for an SSID, 63 for a passphrase).
int hostapd_value_ok(const char *text, size_t max);
// wpa_supplicant quoted strings (ssid="...", psk="..."): printable and no
// '"' (the daemon ends the string at the last quote and strips a '#' after
// an unbalanced one); at most max bytes. Bytes of UTF-8 pass.
int wpa_string_ok(const char *text, size_t max);

// openvpn configuration: a double-quoted word with \\ and \" escapes; -1
// (out untouched) for control bytes or when the line would outgrow the
// 256 bytes openvpn reads (the rest would become a line of its own).
int openvpn_quote(const char *text, std::string &out);

// radvd.conf: a token (interface, prefix, domain): letters, digits and
// ".:-_/"; at most 255 bytes.
int radvd_word_ok(const char *text);

// frr (zebra, ripd, ospfd...): a word of a command line: printable, no
// blank, '!', '#', quote or backslash; at most 255 bytes.
int frr_word_ok(const char *text);
// frr comment lines ("! text"): the rest of the line, so no control byte;
// at most 255 bytes.
int frr_comment_ok(const char *text);

// inadyn.conf: a double-quoted string with \" and \\ escapes; -1 (out
// untouched) for control bytes or more than 1024 bytes.
int inadyn_quote(const char *text, std::string &out);

// chilli.conf "key value" lines: the value in double quotes without
// escapes: printable, no '"', '\\' or '#'; at most 255 bytes.
int chilli_value_ok(const char *text);
// The value as it stands in a chilli.conf line: bare when it is one plain
// word (printable, no blank, quote, backslash or '#', not beginning with
// '='), else in double quotes when chilli_value_ok allows it; -1 (out
// untouched) otherwise.
int chilli_quote(const char *text, std::string &out);

// wifidog.conf and nodogsplash.conf "Option value" lines: both daemons cut
// the line at its first blank and take one word as the value, so a value
// is one word: printable, no blank, quote, backslash, '#', '{' or '}'; at
// most 255 bytes.
int portal_word_ok(const char *text);

// xl2tpd.conf "key = value" lines: the rest of the line, which xl2tpd trims
// and cuts at ';' (its comment sign): no control bytes, no ';', no blank at
// either end; at most 255 bytes.
int xl2tpd_value_ok(const char *text);

// The heartbeat login daemon's "directive value" lines: the value is the
// rest of the line, so no control bytes (a line break would add a
// directive, a program to run among them); at most 255 bytes.
int bpalogin_value_ok(const char *text);

// The RADIUS client's servers file ("server secret" lines, split at blanks
// and tabs): a secret without blanks or control bytes; at most 255 bytes.
int radiusclient_word_ok(const char *text);

// JSON: a string literal with its quotes; '"', '\\' and control bytes
// escaped, other bytes as they are. Never fails.
std::string json_quote(const char *text);
