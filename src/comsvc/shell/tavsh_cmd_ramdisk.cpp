// The "ramdisk" command: the RAM disk made, filled from an image file, saved, reported and removed.
#include <cstdio>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/shell/tavsh_cmd_storage.h"
#include "src/comsvc/shell/tavsh_ramdisk.h"
#include "src/comsvc/shell/tavsh_util.h"

namespace {

// Turns the ramdisk console command into calls to the rd_ functions and prints a line naming the
// call when one returns non-zero. tavsh_cmd_ramdisk matches the sub-command together with its
// exact argument count, so a known word with a missing or extra argument is answered with the
// usage text like an unknown one. The result of the rd_ call becomes the result of the command,
// and usage hands back the code its caller chose.
int usage(tavsh_ctx_t* ctx, const char* name, int result)
{
    tavsh_printf(ctx,
                 "Usage: %s setup <size in KB>\n       %s create <file>\n       %s save <file>\n"
                 "       %s status\n       %s destroy\n",
                 name, name, name, name, name);
    return result;
}

bool is(const char* word, const char* name) { return std::strcmp(word, name) == 0; }

int rd_cmd_setup(tavsh_ctx_t* ctx, const char* size)
{
    uint32_t kb = 0;
    // A size whose bytes do not fit a word is no size the pool could give.
    if (tavsh_parse_u32(size, &kb) < 0 || kb > 0xffffffffu / 1024) {
        tavsh_printf(ctx, "rd_setup(%d) failed (%d)\n", int(kb), -1);
        return -1;
    }
    // The limit above is 0xffffffff / 1024 = 4194303, whose product is 4294966272, so this
    // multiplication cannot wrap to a small size.
    const int r = rd_setup(kb * 1024);
    if (r != 0)
        tavsh_printf(ctx, "rd_setup(%d) failed (%d)\n", int(kb * 1024), r);
    return r;
}

int rd_cmd_status(tavsh_ctx_t* ctx)
{
    rd_status_t st{};
    const int r = rd_status(&st);
    if (r != 0) {
        tavsh_printf(ctx, "rd_status() failed (%d)\n", r);
        return r;
    }
    // The address shown is the physical one. A null buffer is printed as 0 and is not passed to
    // dram_phys.
    tavsh_printf(ctx, "rdptr:\t0x%.8x\n", st.buffer ? unsigned(dram_phys(st.buffer)) : 0u);
    tavsh_printf(ctx, "size:\t\t%d KB\n", int(st.size / 1024));
    tavsh_printf(ctx, "bs:\t\t%d Bytes\n", int(st.sector_size));
    tavsh_printf(ctx, "ns:\t\t%d sectors\n", int(st.sectors));
    tavsh_printf(ctx, "nswrite:\t%d times\n", int(st.sectors_written));
    tavsh_printf(ctx, "nsread:\t%d times\n", int(st.sectors_read));
    return 0;
}

} // namespace

// A missing sub-command gives -1, while an unknown one or a wrong argument count gives -2.
int tavsh_cmd_ramdisk(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 2)
        return usage(ctx, argv[0], -1);
    const char* op = argv[1];
    if (argc == 3 && is(op, "setup"))
        return rd_cmd_setup(ctx, argv[2]);
    if (argc == 3 && is(op, "create")) {
        const int r = rd_create_from_file(argv[2]);
        if (r != 0)
            tavsh_printf(ctx, "rd_create_from_file() failed (%d)\n", r);
        return r;
    }
    if (argc == 3 && is(op, "save")) {
        const int r = rd_save_to_file(argv[2]);
        if (r != 0)
            tavsh_printf(ctx, "rd_save_to_file() failed (%d)\n", r);
        return r;
    }
    if (argc == 2 && is(op, "status"))
        return rd_cmd_status(ctx);
    if (argc == 2 && is(op, "destroy")) {
        const int r = rd_destroy();
        if (r != 0)
            tavsh_printf(ctx, "rd_destroy() failed (%d)\n", r);
        return r;
    }
    return usage(ctx, argv[0], -2);
}
