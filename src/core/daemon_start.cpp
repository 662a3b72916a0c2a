// Writing, starting and checking a daemon from its description.
#include "daemons.h"
#include "service.h"
#include "utils.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

const char DAEMON_CONF[] = "\001conf";

namespace {

std::vector<const char *> vector_of(const char *const *args, const char *conf)
{
    std::vector<const char *> v;
    for (int i = 0; i < 10 && args[i]; i++)
        v.push_back(args[i] == DAEMON_CONF || !std::strcmp(args[i], DAEMON_CONF) ? conf : args[i]);
    v.push_back(nullptr);
    return v;
}

} // namespace

namespace {

// A file of a start, whole with its mode. When it cannot be written, one
// line under the tag, and the dispatcher must neither report success nor
// record the settings as applied (the next start would be skipped as
// needless); remove takes away the file of an earlier start.
int start_file(const char *tag, const char *path, const std::string &text, mode_t mode, bool remove)
{
    if (write_file(path, text, mode) == 0)
        return 0;
    yl_loginfo(tag, "cannot write %s: %s", path, strerror(errno));
    if (remove)
        unlink(path);
    service_failed();
    return -1;
}

} // namespace

int daemon_write(const daemon_desc &d, const std::string &text)
{
    // The daemon keeps (or gets) the file of an earlier start.
    return d.conf ? start_file(d.tag, d.conf, text, d.mode, false) : 0;
}

int service_file(const char *tag, const char *path, const std::string &text, mode_t mode)
{
    return start_file(tag, path, text, mode, true);
}

int daemon_launch(const daemon_desc &d, const char *conf)
{
    std::vector<const char *> argv = vector_of(d.argv, conf ? conf : d.conf ? d.conf : "");
    return _log_evalpid(argv.data(), nullptr, 0, nullptr);
}

int daemon_start(const daemon_desc &d, const std::string &text)
{
    if (daemon_write(d, text) != 0)
        return -1;
    return daemon_launch(d);
}

int daemon_check(const daemon_desc &d, const char *path, const char *report)
{
    if (!d.check[0] || !path)
        return -1;
    std::vector<const char *> argv = vector_of(d.check, path);
    std::string redirect = report && *report ? std::string(">") + report : ">/dev/null";
    return _evalpid(argv.data(), redirect.c_str(), 30, nullptr);
}
