// The "mkboot" command: a boot program written into the reserved sectors of a card in front of its
// file system, with the boot ROM's parameter sector from a PROM configuration file.
#include <cstdio>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/shell/tavsh_cmd_storage.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/ff.h"
#include "src/fio/fw_prom_cfg.h"
#include "src/fio/fwfmt/fw_format.h"
#include "src/fio/scardmgr.h"

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t PARAM_SECTOR = 1;      // where the boot ROM reads its parameters
constexpr uint32_t FIRST_BOOT_SECTOR = 2; // the first sector a boot program may take
constexpr uint32_t PARAM_FILE_MAX = 64 * 1024;
constexpr int ERR_NO_ROOM = -13;

bool g_warned = false;

class pool_buf {
public:
    explicit pool_buf(uint32_t n)
    {
        VP p = nullptr;
        if (n && pget_mpl(MPL_CACHED, n, &p) == E_OK)
            p_ = static_cast<uint8_t*>(p);
    }
    ~pool_buf()
    {
        if (p_)
            rel_mpl(MPL_CACHED, p_);
    }
    pool_buf(const pool_buf&) = delete;
    pool_buf& operator=(const pool_buf&) = delete;
    uint8_t* get() const { return p_; }

private:
    uint8_t* p_ = nullptr;
};

class file_holder {
public:
    file_holder(const char* name, const char* mode) : f_(ff_fopen(name, mode)) {}
    ~file_holder()
    {
        if (f_)
            ff_fclose(f_);
    }
    file_holder(const file_holder&) = delete;
    file_holder& operator=(const file_holder&) = delete;
    ff_file_t* get() const { return f_; }

private:
    ff_file_t* f_;
};

int enter_cwd(tavsh_ctx_t* ctx)
{
    char dir[TAVSH_CWD_SIZE];
    std::snprintf(dir, sizeof dir, "%s", ctx->cwd);
    const size_t n = std::strlen(dir);
    if (n > 3 && dir[n - 1] == '\\')
        dir[n - 1] = '\0';
    if (ff_chdir(dir) != 0) {
        tavsh_printf(ctx, "cwd '%s' is offline!\n", ctx->cwd);
        return -9999;
    }
    return 0;
}

// The sectors in front of the card's first partition: the whole 32-bit start of the first
// partition entry of a master boot record; 0 for a card whose sector 0 is no such record (a
// volume over the whole card leaves no room).
uint32_t reserved_sectors(const uint8_t* mbr)
{
    if (mbr[510] != 0x55 || mbr[511] != 0xaa || mbr[0x1c2] == 0)
        return 0;
    // A volume boot sector also ends in 0x55aa; its jump instruction tells it apart.
    if (mbr[0] == 0xeb || mbr[0] == 0xe9)
        return 0;
    return fwfmt::get32(mbr + 0x1c6);
}

int read_reserved(int slot, uint32_t* reserved)
{
    uint8_t mbr[SECTOR];
    if (scardmgr_read_sector(slot, mbr, 0, 1) < 0)
        return -1;
    *reserved = reserved_sectors(mbr);
    return 0;
}

int64_t file_size(const char* name)
{
    ff_stat_t st{};
    return ff_fstat(name, &st) == 0 ? int64_t(st.size) : -1;
}

// Reads a whole file of n bytes into buf; 0, or the failure's message printed and code returned.
int read_whole(tavsh_ctx_t* ctx, const char* cmd, const char* name, uint8_t* buf, uint32_t n, int open_err, int read_err)
{
    file_holder f(name, "r");
    if (!f.get()) {
        tavsh_printf(ctx, "%s: fopen() error\n", cmd);
        return open_err;
    }
    if (n && ff_fread(buf, 1, n, f.get()) != int(n)) {
        tavsh_printf(ctx, "%s: fread() error\n", cmd);
        return read_err;
    }
    return 0;
}

int usage(tavsh_ctx_t* ctx, const char* cmd)
{
    tavsh_printf(ctx,
                 "usage: %s [drive] [param file] [binary file]\n       %s [drive] [binary file]\n"
                 "       %s -c/-C : create parameter file\n",
                 cmd, cmd, cmd);
    return -1;
}

int make_boot(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const char* cmd = argv[0];
    const char* drive = argv[1];
    const char* boot = argv[argc - 1];
    const char* param = argc == 4 ? argv[2] : "tavprom.cfg";
    const int letter = drive[0] | 0x20;
    if (drive[1] != '\0' || letter < 'a' || letter > 'z')
        return usage(ctx, cmd);
    const int slot = letter - 'a';
    if (argc == 3 && mkboot() != 0) {
        tavsh_printf(ctx, "%s: '%s' %s!\n", cmd, param, "cannot be written");
        return -4;
    }
    scardmgr_status_t st{};
    if (scardmgr_get_status(slot, &st) != 0 || !st.present) {
        tavsh_printf(ctx, "media unavailable!\n");
        return -2;
    }
    const int64_t param_size = file_size(param);
    if (param_size < 0 || param_size > int64_t(PARAM_FILE_MAX)) {
        tavsh_printf(ctx, "%s: '%s' %s!\n", cmd, param, param_size < 0 ? "not found" : "too large");
        return -4;
    }
    const int64_t boot_size = file_size(boot);
    if (boot_size <= 0 || boot_size > int64_t(st.sectors) * SECTOR) {
        tavsh_printf(ctx, "%s: '%s' %s!\n", cmd, boot, boot_size < 0 ? "not found" : "has no size a card can hold");
        return -5;
    }
    const uint32_t boot_sectors = uint32_t((boot_size + SECTOR - 1) / SECTOR);
    // Both files are read before the card may be formatted: either may live on it.
    pool_buf text(uint32_t(param_size) + 1);
    if (!text.get()) {
        tavsh_printf(ctx, "%s: out of memory!\n", cmd);
        return -3;
    }
    if (const int r = read_whole(ctx, cmd, param, text.get(), uint32_t(param_size), -7, -8); r != 0)
        return r;
    text.get()[param_size] = 0;
    fwfmt::sm_boot_param_t prm{};
    if (prom_cfg_parse(reinterpret_cast<const char*>(text.get()), &prm) != 0) {
        tavsh_printf(ctx, "parse parameter file failed!\n");
        return -9;
    }
    pool_buf image(boot_sectors * SECTOR);
    if (!image.get()) {
        tavsh_printf(ctx, "out of memory!\n");
        return -10;
    }
    std::memset(image.get(), 0, boot_sectors * SECTOR);
    if (const int r = read_whole(ctx, cmd, boot, image.get(), uint32_t(boot_size), -11, -12); r != 0)
        return r;

    uint32_t reserved = 0;
    if (read_reserved(slot, &reserved) < 0) {
        tavsh_printf(ctx, "failed!\n");
        return -1;
    }
    if (reserved < FIRST_BOOT_SECTOR || uint64_t(boot_size) > uint64_t(reserved - FIRST_BOOT_SECTOR) * SECTOR) {
        char opts[32];
        std::snprintf(opts, sizeof opts, "bs=%d", int(boot_sectors + 3));
        if (ff_format(letter, opts) != 0) {
            tavsh_printf(ctx, "%s: %s!\n", cmd, "format failed");
            return -5;
        }
        if (read_reserved(slot, &reserved) < 0) {
            tavsh_printf(ctx, "failed!\n");
            return -1;
        }
    }
    prm.set(fwfmt::sm_boot_param_t::BLOCKS, boot_sectors);
    const uint32_t start = prm.get(fwfmt::sm_boot_param_t::START_BLOCK);
    // The parameter file says where the program goes: it must lie in the reserved sectors, clear
    // of the parameter sector and of the file system behind them.
    if (start < FIRST_BOOT_SECTOR || uint64_t(start) + boot_sectors > reserved) {
        tavsh_printf(ctx, "%s: '%s' %s!\n", cmd, boot, "does not fit the reserved sectors");
        return ERR_NO_ROOM;
    }
    uint8_t sector[SECTOR] = {};
    std::memcpy(sector, prm.raw, sizeof prm.raw);
    if (scardmgr_write_sector(slot, sector, PARAM_SECTOR, 1) < 0)
        tavsh_printf(ctx, "failed!\n");
    const int r = scardmgr_write_sector(slot, image.get(), start, boot_sectors);
    tavsh_printf(ctx, r >= 0 ? "mkboot successful!\n" : "failed!\n");
    return r < 0 ? r : 0;
}

} // namespace

int tavsh_cmd_mkboot(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (const int r = enter_cwd(ctx); r != 0)
        return r;
    if (argc >= 2 && (std::strcmp(argv[1], "-c") == 0 || std::strcmp(argv[1], "-C") == 0))
        return mkboot();
    if (argc != 3 && argc != 4)
        return usage(ctx, argv[0]);
    if (!g_warned) {
        // The first use only warns: the card may be formatted by the next.
        g_warned = true;
        tavsh_printf(ctx, "WARNING: This utility will format the target device.\n");
        return 0;
    }
    return make_boot(ctx, argc, argv);
}

void tavsh_mkboot_forget() { g_warned = false; }
