/*
 * Holds the helpers the check groups share for reading attributes and stat-ing nodes, the option
 * parser and usage text, and the run that drives everything. devicecheck_main builds one Context
 * and one Report, then calls each group in GROUPS order, so earlier groups can fill Context fields
 * that later ones read. It then prints the report as text or JSON and returns exit status 1 when
 * any item is a FAIL. check_cpu is defined here as one of those groups.
 */
#include "devicecheck/device_check.h"

#include <fcntl.h>
#include <sys/auxv.h>

#include <cerrno>
#include <cstring>

#include "common/attr_files.h"
#include "chargescreen/screen/screen_cpu.h"
#include "common/kernel.h"
#include "devicecheck/checks.h"

namespace devicecheck {

Attr read_value(const char* path, int size)
{
    Attr attr;
    // read_attr gets a zero-filled buffer of size bytes; only the first length bytes are copied
    // into text, so the value carries none of the buffer's trailing zeros.
    std::string buffer(static_cast<size_t>(size), '\0');
    // errno is cleared first so that a failure which sets no errno leaves error at 0, which
    // error_text reports as "no error number" rather than a stale reason.
    errno = 0;
    attr.length = read_attr(path, buffer.data(), size);
    // Only a negative length keeps errno; a length of 0 is an empty attribute, which no_value
    // reports as "empty".
    attr.error = attr.length < 0 ? errno : 0;
    if (attr.length > 0) attr.text.assign(buffer.data(), static_cast<size_t>(attr.length));
    return attr;
}

std::string no_value(const Attr& attr)
{
    if (attr.length == 0) return "empty";
    return "cannot be read: " + error_text(attr.error);
}

Node probe(const char* path)
{
    Node node;
    node.exists = sys_lstat(path, &node.st) == 0;
    node.error = node.exists ? 0 : errno;
    return node;
}

bool writable(const Node& node) { return node.exists && (node.st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0; }

bool readable(const Node& node) { return node.exists && (node.st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) != 0; }

std::string mode_text(const Node& node)
{
    char text[16];
    // The mask keeps the permission bits, with setuid, setgid and sticky, and drops the file type:
    // st_mode 0100644 prints as "mode 0644".
    snprintf(text, sizeof text, "mode %04o", static_cast<unsigned>(node.st.st_mode & 07777));
    return text;
}

std::string error_text(int error) { return error == 0 ? "no error number" : strerror(error); }

namespace {

using Group = void (*)(Context&, Report&);
// In the order the report lists them within each program.
constexpr Group GROUPS[] = {check_command_line, check_battery, check_leds_and_power, check_events,
                            check_panel,        check_pictures, check_cpu,           check_alarm,
                            check_keys};

}  // namespace

// The screen's own choice, made as ui_init makes it.
void check_cpu(Context&, Report& report)
{
    screen_cpu_init();
    char found[64];
    snprintf(found, sizeof found, "AT_HWCAP 0x%lx: %s", sys_getauxval(AT_HWCAP),
             screen_uses_neon() ? "NEON" : "no NEON");
    report.add(CHARGESCREEN, "NEON", Verdict::Ok, found,
               screen_uses_neon() ? "the screen draws and loads its pictures with its NEON loops"
                                  : "the screen draws and loads its pictures with its plain loops, the same pixels");
}

}  // namespace devicecheck


int parse_devicecheck_options(int argc, char** argv, DevicecheckOptions& options, const char** bad)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0) {
            options.json = true;
        } else if (strcmp(argv[i], "--alarms") == 0) {
            options.alarms = true;
        } else {
            *bad = argv[i];
            return -1;
        }
    }
    return 0;
}

void print_devicecheck_usage(FILE* out, const char* program)
{
    fprintf(out,
            "usage: %s [--json] [--alarms]\n"
            "Checks the files, nodes and drivers off-mode charging uses, and says per item ok, warn or\n"
            "FAIL, what was found and what chargescreen and keywatch will do with it. Only looks: writes\n"
            "no attribute, takes no wake lock, changes no mode. Run it as root. Exit status 1 when\n"
            "anything FAILs.\n"
            "  --json     the items as a JSON array (program, item, verdict, found, effect)\n"
            "  --alarms   also read the alarm lists: mounts the userdata partition read-only (ext4,\n"
            "             \"noload\": its journal is not replayed) on /dev/.devicecheck-userdata,\n"
            "             reads them and unmounts it\n",
            program);
}

int devicecheck_main(const DevicecheckOptions& options)
{
    // Nothing reaches the kernel log: it is never opened, and the helpers stay silent.
    attr_policy.log_open_failures = false;
    devicecheck::Context context;
    context.options = options;
    Report report;
    // The order matters: a group reads what earlier groups left in context, as check_pictures
    // reads the panel size that check_panel stores.
    for (devicecheck::Group group : devicecheck::GROUPS) group(context, report);
    if (options.json)
        print_json(report, stdout);
    else
        print_text(report, stdout);
    fflush(stdout);
    // Only FAIL items set the status; warnings alone still exit 0.
    return report.count(Verdict::Fail) > 0 ? 1 : 0;
}
