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
