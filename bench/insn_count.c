/* A qemu-user plugin that counts the guest's instructions into a file the guest can read.
 *
 *   qemu-arm -plugin libinsn_count.so,counter=FILE PROGRAM ...
 *
 * FILE is made 8 bytes long and mapped shared; every translated block adds its number of
 * instructions to the 64-bit word there as the block starts to run (an inline add, so the
 * count costs the guest nothing it could notice). The guest maps the same file and reads
 * the word before and after the work it measures: the difference is the number of guest
 * instructions run in between, exactly and the same on every run, whatever the host's load.
 * One guest thread only: the adds are not atomic.
 *
 * Debian ships no header for qemu's plugin interface, so the few declarations used here are
 * written out below, as qemu 7.2 defines them (plugin interface version 1).
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define PLUGIN_EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
typedef struct {
    const char* target_name;
    struct {
        int min;
        int cur;
    } version;
    /* further members this plugin does not read */
} qemu_info_t;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op, void* ptr,
                                              uint64_t imm);

enum { PLUGIN_VERSION = 1 };
PLUGIN_EXPORT int qemu_plugin_version = PLUGIN_VERSION;

static uint64_t* counter;

static void on_translation(qemu_plugin_id_t id, struct qemu_plugin_tb* tb)
{
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, counter, qemu_plugin_tb_n_insns(tb));
}

PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc, char** argv)
{
    if (info->version.cur < PLUGIN_VERSION || info->version.min > PLUGIN_VERSION) {
        fprintf(stderr, "insn_count: qemu's plugin interface is version %d..%d, this plugin needs %d\n",
                info->version.min, info->version.cur, PLUGIN_VERSION);
        return -1;
    }
    const char* path = NULL;
    for (int i = 0; i < argc; ++i)
        if (strncmp(argv[i], "counter=", 8) == 0) path = argv[i] + 8;
    if (path == NULL) {
        fprintf(stderr, "insn_count: usage: -plugin libinsn_count.so,counter=FILE\n");
        return -1;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, sizeof *counter) != 0) {
        perror(path);
        return -1;
    }
    void* word = mmap(NULL, sizeof *counter, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (word == MAP_FAILED) {
        perror("insn_count: mmap");
        return -1;
    }
    counter = word;
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translation);
    return 0;
}
