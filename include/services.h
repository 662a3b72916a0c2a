// services routines shared across files
#pragma once
#include <string>
#include <vector>

struct nvram_default;

// ---- DNS and DHCP server ------------------------------------------------------
// Factory defaults of the settings the DNS and DHCP server reads.
extern const nvram_default dnsmasq_defaults[];

// Static host table /tmp/hosts. Other code changes it only through these two.
// append_host_entry: adds "<addr>\t<name>" (name qualified with lan_domain when
// qualify is set) unless the name already occurs in the file; 0 when written
// or already present, -1 when missing or unsafe input was refused.
int append_host_entry(const char *name, const char *addr, int qualify);
int init_hosts_file(void);

// Field k of extra DHCP range i of `mdhcpd`, in buf; "" when there are fewer
// entries or fields (field 4, the lease, reads "3660" when absent).
const char *mdhcpd_field(int k, int i, std::string &buf);

// Pieces of start_dnsmasq, separate so that tests run them in-process.
struct dnsmasq_static_host {
    std::string name;
    std::string ip;
};
// The whole /tmp/dnsmasq.conf text (including the user's `dnsmasq_options`).
// jffs_leases: the lease database goes to /jffs. hosts, when not null,
// receives the static leases written, for the host table.
std::string dnsmasq_conf_text(int jffs_leases, std::vector<dnsmasq_static_host> *hosts);
// append_host_entry on another file.
int hosts_file_append(const char *path, const char *name, const char *addr, int qualify);
// A host or domain name /tmp/hosts and the daemon both accept: labels of
// letters, digits, '-' and '_' joined by dots, no label empty or longer than
// 63 or beginning or ending with '-', not beginning with '_', at most 99
// characters in all.
int dns_host_name_ok(const char *name);

// Telemetry block lists (data in dns_blocklists.cpp).
extern const char *const dns_os_telemetry_hosts[];
extern const int dns_os_telemetry_count;
extern const char *const dns_device_telemetry_hosts[];
extern const int dns_device_telemetry_count;
