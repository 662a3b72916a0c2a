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

// ---- Queue trees -------------------------------------------------------------
// Shaping is an HTB (or HFSC) tree per shaped device: root 1:, the link class
// 1:1, the fixed classes 1:100, 1:10, 1:20, 1:30 (the default) and 1:40, and a
// group per client (1:<base> with the leaves <base>+1 priority, +2 bulk, +3
// default). Class numbers are written "1:<decimal digits>" in every tc and
// CLASSIFY argument, so mark class C always meets flow 1:C.
//
// Incoming traffic is queued on "imq0" (WAN side) and "imq1" (LAN side).
// Where the kernel has no IMQ, ifb devices ("ifb0", "ifb1") stand in for
// them, fed by ingress redirects of the devices instead of IMQ targets; their
// packets have passed no firewall yet and carry no mark, so they are sorted
// by their headers (ports, protocol, addresses).
#include <string>
#include <vector>

enum qos_queue_kind { QOS_QUEUE_IMQ = 1, QOS_QUEUE_IFB = 2 };
// Probed once per process (the IMQ module makes imq0 when it is loaded).
int qos_queue_kind(void);
// The device standing for "imq0"/"imq1" (the name itself with IMQ).
const char *qos_queue_dev(const char *imq);
// Whether "u32 match mark" really tests the mark: some kernels take the
// filter and then match every packet. Probed on the first tree made.
int qos_u32_mark_works(void);

// Creates the trees: wandev egress at the uplink rate, imq0 at the
// downlink rate, imq1 (when not null) at the uplink rate; rates in kbit/s.
// aqd is the leaf discipline (pfifo with one log line where the kernel has
// none of it). 0 when every tree is in place, -1 otherwise.
int init_qos(const char *type, int uplink, int downlink, const char *wandev, int mtu, const char *imq0,
             const char *aqd, const char *imq1);
// Removes the trees, the ingress redirects and the ifb devices.
void deinit_qos(const char *wandev, const char *imq0, const char *imq1);
// Small TCP acknowledgements of dev go to 1:100.
void init_ackprio(const char *dev);
// The two words after "match mark" for class cls: word 1 the value, word 2
// the mask. 0, or -1 (buf "") for a class out of range or a bad word.
int get_tcfmark(char *buf, size_t len, long cls, int word);
// Leaf classes the trees of this process hold, in creation order.
const std::vector<int> &qos_leaf_classes(void);

// Ingress redirects of dev to the ifb device of queue ("imq0"/"imq1");
// nothing with IMQ.
void qos_ingress_redirect(const char *dev, const char *imq);
// Header filters of a service on the ifb devices (nothing with IMQ):
// proto "tcp", "udp" or "icmp"; ports "a" or "a:b" (ignored for icmp).
void qos_header_service_filter(const char *proto, const char *ports, int cls);

// A client group: base (a multiple of 10), uplink and downlink rates
// (kbit/s), the LAN-side rate (0: the uplink rate) and the group's priority
// (a fixed class number 100, 10, 20, 30 or 40; anything else 30). 0 or -1.
int add_client_classes(int base, int up, int down, int lanrate, int prio);
// The class of the client group base that a service of class cls falls in.
int qos_client_class(int base, int cls);
// Mark rules that put a client's packets of a service into its group.
// proto is a protocol word of the service list, ports "a" or "a:b".
void add_client_mac_srvfilter(const char *name, const char *proto, const char *ports, int cls, int base,
                              const char *mac);
void add_client_ip_srvfilter(const char *name, const char *proto, const char *ports, int cls, int base,
                             const char *addr);
void add_client_dev_srvfilter(const char *name, const char *proto, const char *ports, int cls, int base,
                              const char *chain);
// Header filters of a client on the ifb devices (nothing with IMQ).
void add_client_mac_filter(int base, const char *mac);
void add_client_ip_filter(int base, const char *addr);

// The commands of the QoS layer: an argument vector, output to /dev/null
// when quiet. Exit status, -1 when it cannot run. A test may collect the
// command lines in qos_command_record (never set in the product).
int qos_run(const std::vector<std::string> &argv, int quiet = 0);
extern std::vector<std::string> *qos_command_record;

// ---- Shaping service (the firewall's shaping pass) ----------------------------
// start_qos with the user's firewall hooks (service "qos" start) or without
// them (inside a firewall build, which runs them itself).
int qos_start(int run_hooks);
// A service list entry: name, protocol word, ports ("a" or "a:b"), class.
struct qos_service {
    std::string name, proto, ports;
    int cls = 0;
};
// The entries of svqos_svcs (or of a one-entry text of the same form) that
// parse; a bad entry is left out with one log line naming the setting.
std::vector<qos_service> qos_services(const char *text, const char *key);
// One mangle command, then the same with ip6tables when ipv6_enable is "1"
// and also6 is set.
void qos_mangle(const std::vector<std::string> &args, int also6);
// The client pass of the shaping rules, and the interfaces it took down.
void client_qos_rules(void);
extern std::string qos_taken_down;
// Space-separated name lists without duplicates (an empty list holds nothing).
int list_contains(const std::string &list, const char *name);
void list_add(std::string &list, const char *name);
int wet_interface_count(void);
void bring_up_taken_down(void);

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
