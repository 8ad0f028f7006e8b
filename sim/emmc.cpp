// The eMMC's partitions: the kernel's partition table "/proc/emmc" (just a file), block
// device nodes "/dev/block/NAME" (block major 179) and the file system of each partition.
// A partition's files live in the host directory ".partitions/NAME" of the simulation root,
// which a mount of its block device makes visible under the mount point.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/sim.h"

namespace sim {
namespace {

constexpr unsigned MMC_BLOCK_MAJOR = 179;
constexpr const char* PARTITION_TABLE = "/proc/emmc";
constexpr const char* PARTITION_TABLE_HEADER = "dev:        size     erasesize name\n";

// Where a partition's files are, as a path of the phone's tree and as a host directory.
std::string partition_path(const std::string& name) { return "/.partitions/" + name; }

bool plain_word(const std::string& word)
{
    if (word.empty()) return false;
    for (char c : word)
        if (c == ' ' || c == '"' || c == '/' || c == ':' || c < 0x21 || c > 0x7e) return false;
    return true;
}

unsigned trailing_number(const std::string& word)
{
    size_t digits = word.find_last_not_of("0123456789") + 1;
    return digits < word.size() ? static_cast<unsigned>(strtoul(word.c_str() + digits, nullptr, 10)) : 0;
}

std::string read_host_file(const std::string& host)
{
    std::ifstream in(host, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int add_partition(const std::string& device, const std::string& name, std::string& error)
{
    if (!plain_word(device) || !plain_word(name)) {
        error = "partition: DEVICE and NAME are plain words";
        return -1;
    }
    if (make_dirs(partition_path(name)) != 0) {
        error = "cannot make the partition's directory: " + std::string(strerror(errno));
        return -1;
    }
    if (make_node("/dev/block/" + device, 'b', MMC_BLOCK_MAJOR, trailing_number(device),
                  host_path(partition_path(name))) != 0) {
        error = "cannot make /dev/block/" + device + ": " + strerror(errno);
        return -1;
    }
    std::string table = read_host_file(host_path(PARTITION_TABLE));
    if (table.empty()) table = PARTITION_TABLE_HEADER;
    table += device + ": 10000000 00000200 \"" + name + "\"\n";
    if (write_file(PARTITION_TABLE, table) != 0) {
        error = std::string("cannot write /proc/emmc: ") + strerror(errno);
        return -1;
    }
    return 0;
}

}  // namespace

void register_emmc()
{
    register_command("partition",
                     [](const Args& args, std::string& error) { return add_partition(args[1], args[2], error); });
    register_command("partition-file", [](const Args& args, std::string& error) {
        if (!plain_word(args[1])) {
            error = "NAME is a plain word";
            return -1;
        }
        if (write_file(partition_path(args[1]) + "/" + args[2], args[3]) != 0) {
            error = "cannot write " + args[2] + " on " + args[1] + ": " + strerror(errno);
            return -1;
        }
        return 0;
    });
}

}  // namespace sim
