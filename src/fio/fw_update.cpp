/*
 * Programs a firmware file into flash and carries the stores across it: back up, program, restore.
 * firmfl_prog does all three in one call with one context, while firmfl_prepro, firmfl_prog_only
 * and firmfl_postpro do them one at a time, in that order. In the split form the context is not
 * kept in memory between calls; firmfl_postpro rebuilds it from the backup files. firmfl_check
 * only examines a file, so it can run ahead of either form.
 */
#include "src/fio/fw_update.h"

#include <cstdio>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fw_layout.h"

namespace {

// Backups are possible on a NAND boot medium, or on sector media without NOR.
bool stores_here()
{
    const uint32_t m = fw_boot_mode();
    return (m & FW_BOOT_NAND) || ((m & FW_BOOT_SM) && !(m & FW_BOOT_NOR));
}

int pre_process(flprog_ctx_t* ctx)
{
    const char* label = "firmware program pre-process";
    printk("%s", label);
    const int r = stores_here() ? flprog_pre_process(ctx) : -1;
    printk(r < 0 ? "%s failure\n" : "%s success\n", label);
    return r;
}

void set_path(flprog_ctx_t* ctx, const char* path)
{
    *ctx = {};
    // The context was just zeroed and the last byte is never written, so the path stays
    // terminated; a longer path is cut short.
    std::strncpy(ctx->path, path, sizeof ctx->path - 1);
}

int post_process(ff_file_t* f, flprog_ctx_t* ctx)
{
    const char* label = "firmware program post-process";
    printk("%s", label);
    const int r = flprog_restore_nvd(f, ctx);
    printk(r < 0 ? "%s failure" : "%s success", label);
    return r;
}

// The firmware file at path opened for reading, its size in *size; null, with the message, when
// it is not there or does not open.
ff_file_t* open_firmware(const char* path, uint64_t* size)
{
    ff_stat_t st{};
    if (ff_fstat(path, &st) != 0) {
        printk("can't stat firmware file(%s)", path);
        return nullptr;
    }
    ff_file_t* f = ff_fopen(path, "r");
    if (!f) {
        printk("%s: fopen failed", path);
        return nullptr;
    }
    *size = st.size;
    return f;
}

} // namespace

int firmfl_prog(const char* path, uint32_t, fw_progress_fn cb, void* arg)
{
    ff_stat_t st{};
    if (const int r = ff_fstat(path, &st); r != 0) {
        printk("can't stat firmware file(%s)", path);
        return r;
    }
    flprog_ctx_t ctx;
    set_path(&ctx, path);
    // The backup has to succeed before the flash is written, since the restore afterwards depends
    // on it; a failure here ends the run with the flash unprogrammed.
    if (const int r = pre_process(&ctx); r < 0)
        return r;
    ff_file_t* f = ff_fopen(path, "r");
    if (!f) {
        printk("%s: fopen failed", path);
        return -1;
    }
    int r = fwprog_from_file(f, st.size, 0, cb, arg);
    if (r < 0)
        // The stores were not touched; the backups stay on the card for a later run.
        printk("%s: firmware program failed", path);
    else
        r = post_process(f, &ctx);
    // A failed close overrides the result, even when programming and restoring both went well.
    if (ff_fclose(f) != 0) {
        printk("%s: fclose failed", path);
        return -1;
    }
    return r;
}

int firmfl_check(const char* path)
{
    uint64_t size = 0;
    ff_file_t* f = open_firmware(path, &size);
    if (!f)
        return -1;
    // A refusal keeps its own code from the check; a file that passes can still give -1 if closing
    // it fails.
    const int r = fwprog_check_source(fw_src_file(f, size));
    if (r < 0)
        printk("%s: firmware file refused, the flash is not touched", path);
    const int c = ff_fclose(f);
    return r < 0 ? r : c == 0 ? 0 : -1;
}

int firmfl_prog_only(const char* path, uint32_t, fw_progress_fn cb, void* arg)
{
    uint64_t size = 0;
    ff_file_t* f = open_firmware(path, &size);
    if (!f)
        return -1;
    const int r = fwprog_from_file(f, size, 0, cb, arg);
    if (r < 0)
        printk("%s: firmware program failed", path);
    const int c = ff_fclose(f);
    if (c != 0) {
        printk("%s: fclose failed", path);
        return -1;
    }
    return r < 0 ? r : c;
}

// The local context is dropped on return; what firmfl_postpro needs later is read from the backup
// files.
int firmfl_prepro(const char* path)
{
    flprog_ctx_t ctx;
    set_path(&ctx, path);
    return pre_process(&ctx);
}

int firmfl_postpro(const char* path)
{
    flprog_ctx_t ctx;
    set_path(&ctx, path);
    // The context travels in the backup files: each store's record from its own file, the rest
    // from the last file read.
    for (int n = 0; n < FLPROG_STORES; ++n) {
        flprog_ctx_t probe;
        set_path(&probe, path);
        char name[16];
        // The backups are looked for on the drive the path names, or on the current drive if it
        // names none. For "d:\fw.bin" and store 0 the name is "d:\nvd_0.bin".
        const int letter = path[0] && path[1] == ':' ? path[0] : 'a' + ff_get_cur_drive();
        std::snprintf(name, sizeof name, "%c:\\%s%d.bin", letter, "nvd_", n);
        ff_file_t* b = ff_fopen(name, "r");
        if (!b) {
            printk("%s: fopen failed", name);
            return -1;
        }
        uint8_t raw[FLPROG_CTX_SIZE];
        // Each store's backup must be present and hold a full context record; one missing or short
        // file ends the call before any store is restored.
        const int got = ff_fread(raw, 1, sizeof raw, b);
        ff_fclose(b);
        if (got != int(sizeof raw)) {
            printk("%s: fread failed", name);
            return -1;
        }
        flprog_ctx_unpack_head(raw, &ctx);
        // A file's record has room for all the stores, 40 bytes in and one after the other, but
        // only entry n is taken from file n.
        flprog_store_unpack(raw + 40 + FLPROG_STORE_SIZE * size_t(n), &ctx.store[n]);
    }
    // Set after the last file is unpacked, so that nothing read from a backup can replace it.
    ctx.keep_backups = 1;
    ff_file_t* f = ff_fopen(path, "r");
    if (!f) {
        printk("%s: fopen failed", path);
        return -1;
    }
    const int r = post_process(f, &ctx);
    if (ff_fclose(f) != 0) {
        printk("%s: fclose failed", path);
        return -1;
    }
    return r;
}

// Takes thirteen letters in either case: 'a' and 'A' give 0, 'm' and 'M' give 12, and anything
// else gives -1.
int fw_drive_letter_to_index(int letter)
{
    if (letter >= 'a' && letter <= 'm')
        return letter - 'a';
    if (letter >= 'A' && letter <= 'M')
        return letter - 'A';
    return -1;
}
