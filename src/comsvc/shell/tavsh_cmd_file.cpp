// Built-in commands: files and drives.
//
// The file API of the drives is not part of this build yet: every command that needs it answers
// with the file error text, and md5 digests its piped input.
#include <cstdio>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/shell/tavsh_builtins.h"
#include "src/comsvc/shell/tavsh_fs.h"
#include "src/comsvc/shell/tavsh_util.h"

namespace {

int no_files(tavsh_ctx_t* ctx, const char* cmd)
{
    tavsh_printf(ctx, "%s: %s!\n", cmd, tavsh_error_text());
    return -1;
}

void print_digest(tavsh_ctx_t* ctx, const uint8_t d[16], const char* name)
{
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    tavsh_printf(ctx, "%s\t%s\n", hex, name);
}

} // namespace

int tavsh_cmd_md5(tavsh_ctx_t* ctx, int argc, char** argv)
{
    constexpr int CHUNK = 4096;
    char buf[CHUNK];
    if (argc == 1) {
        // Without a name, the digest of the command's input when that is a pipe or a file (so
        // "cat f | md5" works); a console is no input to digest.
        if (!ctx->in_pipe && !ctx->in_file) {
            tavsh_printf(ctx, "Usage: %s [file]\n", argv[0]);
            return -1;
        }
        md5_ctx_t m;
        md5_init(&m);
        for (;;) {
            const int n = tavsh_read(ctx, buf, CHUNK, 0);
            if (n <= 0)
                break;
            md5_update(&m, buf, size_t(n));
        }
        md5_final(&m);
        uint8_t d[16];
        md5_digest_copy(d, &m);
        print_digest(ctx, d, "-");
        return 0;
    }
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [file]\n", argv[0]);
        return -1;
    }
    tavsh_file_t* f = tavsh_fs_open(argv[1], "r");
    if (!f) {
        tavsh_printf(ctx, "%s: '%s' %s!\n", argv[0], argv[1], tavsh_error_text());
        return -2;
    }
    md5_ctx_t m;
    md5_init(&m);
    for (;;) {
        const int n = tavsh_fs_read(f, buf, 256);
        if (n <= 0)
            break;
        md5_update(&m, buf, size_t(n));
    }
    tavsh_fs_close(f);
    md5_final(&m);
    uint8_t d[16];
    md5_digest_copy(d, &m);
    print_digest(ctx, d, argv[1]);
    return 0;
}

int tavsh_cmd_cat(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [file]\n", argv[0]);
        return -1;
    }
    tavsh_file_t* f = tavsh_fs_open(argv[1], "r");
    if (!f) {
        tavsh_printf(ctx, "%s: '%s' %s!\n", argv[0], argv[1], tavsh_error_text());
        return -2;
    }
    char buf[255];
    for (;;) {
        const int n = tavsh_fs_read(f, buf, sizeof buf);
        if (n <= 0)
            break;
        if (tavsh_write(ctx, buf, n) < 0)
            break;
    }
    tavsh_fs_close(f);
    return 0;
}

int tavsh_cmd_pwd(tavsh_ctx_t* ctx, int, char**)
{
    tavsh_printf(ctx, "%s\n", ctx->cwd);
    return 0;
}

int tavsh_cmd_cd(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [path]\n", argv[0]);
        return -1;
    }
    if (std::strcmp(argv[1], ".") == 0)
        return 0;
    tavsh_printf(ctx, "%s '%s' %s\n", argv[0], argv[1], tavsh_error_text());
    return -2;
}

#define NO_FILES(name) \
    int tavsh_cmd_##name(tavsh_ctx_t* ctx, int, char** argv) { return no_files(ctx, argv[0]); }
NO_FILES(chmod)
NO_FILES(cp)
NO_FILES(deletedir)
NO_FILES(drives)
NO_FILES(ffuc)
NO_FILES(format)
NO_FILES(ioerr)
NO_FILES(ls)
NO_FILES(mkdir)
NO_FILES(mv)
NO_FILES(rm)
NO_FILES(rmdir)
NO_FILES(savebin)
NO_FILES(touch)
NO_FILES(vol)
#undef NO_FILES
