// Firewall marks: one field of the 32-bit mark per user (see qos.h).
#include "qos.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns a class or service number into the "0xvalue/0xmask" text of a firewall mark, with the
// service word choosing the field. A number that does not fit leaves an empty string and returns
// -1.
int field_mark(char *buf, size_t len, unsigned long mask, long value)
{
    if (!buf || !len)
        return -1;
    buf[0] = '\0';
    // The mask must not be zero. Mask 0xff00 with value 3 shifts by 8 and prints "0x300/0xff00".
    unsigned long shift = (unsigned long)__builtin_ctzl(mask);
    if (value < 0 || (unsigned long)value > (mask >> shift))
        return -1;
    int n = snprintf(buf, len, "0x%lx/0x%lx", (unsigned long)value << shift, mask);
    if (n < 0 || (size_t)n >= len) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

} // namespace

int qos_nfmark(char *buf, size_t len, long cls) { return field_mark(buf, len, QOS_MARK_MASK, cls); }

int get_NFServiceMark(char *buf, size_t len, const char *service, long mark)
{
    if (!service)
        service = "";
    if (!strcmp(service, "QOS"))
        return qos_nfmark(buf, len, mark);
    // Service numbers start at 1: 0 would be the field's "no mark".
    if (mark < 1) {
        // The value -1 is rejected after the buffer is emptied, which is its purpose here.
        field_mark(buf, len, QOS_MARK_MASK, -1);
        return -1;
    }
    if (!strcmp(service, "FORWARD"))
        return field_mark(buf, len, FORWARD_MARK_MASK, mark);
    if (!strcmp(service, "HOTSPOT"))
        return field_mark(buf, len, HOTSPOT_MARK_MASK, mark);
    field_mark(buf, len, QOS_MARK_MASK, -1);
    return -1;
}
