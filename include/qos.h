// Firewall marks of traffic shaping and of the services that mark packets.
// A mark is the text "0x<value>/0x<mask>", for "--set-mark" and "-m mark
// --mark" alike: each user owns a field of the 32-bit mark and changes
// nothing outside it. Bit 0x100000 belongs to the WAN priority rules and is
// in no field.
//
//   QoS class       0x0000ffff   class 0..65535 (0: not yet classified)
//   FORWARD         0x000f0000   1..15
//   WAN priority    0x00100000   (not handed out here)
//   HOTSPOT         0x01e00000   1..15
#pragma once
#include <cstddef>

enum {
    QOS_MARK_MASK = 0x0000ffff,
    FORWARD_MARK_MASK = 0x000f0000,
    WAN_PRIORITY_MARK = 0x00100000,
    HOTSPOT_MARK_MASK = 0x01e00000,
};

// The mark of a shaping class into buf (len bytes): 0, or -1 (buf "") when
// the class is out of range or the text does not fit.
int qos_nfmark(char *buf, size_t len, long cls);
// The mark of a service ("FORWARD", "HOTSPOT", "QOS") and a mark number:
// 0, or -1 (buf "") for an unknown service or a number out of its field.
int get_NFServiceMark(char *buf, size_t len, const char *service, long mark);

// ---- Service catalogue ---------------------------------------------------------
// The services the access restrictions and the client classes name: the
// built-in table, in its order. Protocol index: 1 tcp, 2 udp, 3 both, 4 l7,
// 5 dpi, 6 p2p, 7 risk (destinations of their own, no port).
struct qos_filter {
    const char *name; // nullptr ends the array
    unsigned short portstart, portend;
    unsigned char proto;
};
// A copy of the catalogue, ended by a record without a name; free_filters
// releases it (nullptr is fine).
qos_filter *get_filters_list(void);
void free_filters(qos_filter *list);
// The protocol word of an index ("tcp" ... "risk"), "" for another.
const char *qos_proto_word(int proto);
// The catalogue as definitions "$NAME:<len3>:<name>$PROT:<len3>:<word>
// $PORT:<len3>:<first>:<last>", each ended by "<&nbsp;>"; malloc'd, the
// caller frees it. n (the access rule asking) selects nothing today.
char *get_filter_services(int n);
