/*
 * Entry point: --help or -h given alone prints the usage and exits 0, an unknown option prints the
 * usage on standard error and exits 2, and otherwise devicecheck_main's status is returned.
 */
#include <cstdio>
#include <cstring>

#include "devicecheck/device_check.h"

int main(int argc, char** argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        print_devicecheck_usage(stdout, "devicecheck");
        return 0;
    }
    DevicecheckOptions options;
    const char* bad = nullptr;
    if (parse_devicecheck_options(argc, argv, options, &bad) != 0) {
        fprintf(stderr, "devicecheck: unknown option %s\n", bad);
        print_devicecheck_usage(stderr, "devicecheck");
        return 2;
    }
    return devicecheck_main(options);
}
