// The "firmfl" command: a firmware update from a file, in whole or in its phases, and a combined
// firmware file made from the flash.
#include <cstdio>
#include <cstring>

#include "src/comsvc/shell/tavsh_cmd_storage.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/ff.h"
#include "src/fio/fw_gen.h"
#include "src/fio/fw_update.h"

namespace {

// Kept apart from the -1 that run_step returns for a failed step, so a caller can tell an
// unreachable directory from a failed update.
constexpr int CWD_OFFLINE = -9999;

// Moves the file system to the shell's current directory, so that a relative file name in the
// arguments is looked up there. It works on a copy and leaves ctx->cwd as it was.
int enter_cwd(tavsh_ctx_t* ctx)
{
    char dir[TAVSH_CWD_SIZE];
    std::snprintf(dir, sizeof dir, "%s", ctx->cwd);
    const size_t n = std::strlen(dir);
    // A trailing backslash is dropped, but not from a drive root: "d:\fw\" becomes "d:\fw", while
    // "d:\" has length 3 and stays whole.
    if (n > 3 && dir[n - 1] == '\\')
        dir[n - 1] = '\0';
    if (ff_chdir(dir) != 0) {
        tavsh_printf(ctx, "cwd '%s' is offline!\n", ctx->cwd);
        return CWD_OFFLINE;
    }
    return 0;
}

// Callback for the long firmfl_ calls; arg is the shell context passed as their last argument. The
// carriage return without a newline lets the next percentage overwrite this one.
void progress(uint32_t percent, void* arg)
{
    tavsh_printf(static_cast<tavsh_ctx_t*>(arg), "progress: %.2d%%\r", int(percent));
}

// The terminal is put in overwrite mode while the progress line rewrites itself.
struct overwrite_mode {
    tavsh_ctx_t* ctx;
    explicit overwrite_mode(tavsh_ctx_t* c) : ctx(c) { tavsh_printf(ctx, "\x1b[4l"); }
    // Insert mode is switched back on by the destructor, so each return path out of the scope
    // restores the terminal.
    ~overwrite_mode() { tavsh_printf(ctx, "\x1b[4h"); }
    overwrite_mode(const overwrite_mode&) = delete;
    overwrite_mode& operator=(const overwrite_mode&) = delete;
};

using update_step = int (*)(const char* path, tavsh_ctx_t* ctx);

// Shared body of the four update phases: checks for exactly one file argument, enters the
// directory, then runs the step. A wrong argument count prints the usage and returns 0, not an
// error.
int run_step(tavsh_ctx_t* ctx, int argc, char** argv, update_step step)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [file]\n", argv[0]);
        return 0;
    }
    if (const int r = enter_cwd(ctx); r != 0)
        return r;
    int r;
    {
        overwrite_mode m(ctx);
        r = step(argv[1], ctx);
    }
    // Any negative step result becomes -1 and the rest become 0, so the step's own error code does
    // not reach the caller.
    return r < 0 ? -1 : 0;
}

int step_prog(const char* path, tavsh_ctx_t* ctx) { return firmfl_prog(path, 0, progress, ctx); }
int step_prog_only(const char* path, tavsh_ctx_t* ctx) { return firmfl_prog_only(path, 0, progress, ctx); }
// The two phases without progress output still take the context, so that they fit update_step.
int step_prepro(const char* path, tavsh_ctx_t*) { return firmfl_prepro(path); }
int step_postpro(const char* path, tavsh_ctx_t*) { return firmfl_postpro(path); }

int firmfl_sub_prog(tavsh_ctx_t* ctx, int argc, char** argv) { return run_step(ctx, argc, argv, step_prog); }
int firmfl_sub_prog_only(tavsh_ctx_t* ctx, int argc, char** argv) { return run_step(ctx, argc, argv, step_prog_only); }
int firmfl_sub_prepro(tavsh_ctx_t* ctx, int argc, char** argv) { return run_step(ctx, argc, argv, step_prepro); }
int firmfl_sub_postpro(tavsh_ctx_t* ctx, int argc, char** argv) { return run_step(ctx, argc, argv, step_postpro); }

// gen number names... file
int firmfl_sub_gen(tavsh_ctx_t* ctx, int argc, char** argv)
{
    uint32_t n = 0;
    // The stated number must match the names given, which are all words but the command, the
    // number and the file. "gen 3 bld pri dsp out.bin" has argc 6, and 6 - 3 = 3. This keeps argv
    // + 2 with n entries from running into the file name.
    if (argc < 4 || tavsh_parse_u32(argv[1], &n) < 0 || n != uint32_t(argc - 3)) {
        tavsh_printf(ctx, "Usage: %s [number of partition] [bst] [bld] [pri] [rmd] [rom] [dsp] [filename]\r\n", argv[0]);
        tavsh_printf(ctx, "Ex: %s 3 bld pri dsp d:\\tavboot_kernel_dsp.bin\r\n", argv[0]);
        return -1;
    }
    if (const int r = enter_cwd(ctx); r != 0)
        return r;
    overwrite_mode m(ctx);
    return firmfl_gen(argv[argc - 1], int(n), argv + 2, progress, ctx);
}

// The null entry ends the table; it is passed on without a length, so it must stay last.
constexpr tavsh_subcmd_t FIRMFL_SUBCMDS[] = {
    {"prog", firmfl_sub_prog},
    {"prog_only", firmfl_sub_prog_only},
    {"prepro", firmfl_sub_prepro},
    {"postpro", firmfl_sub_postpro},
    {"gen", firmfl_sub_gen},
    {nullptr, nullptr},
};

} // namespace

int tavsh_cmd_firmfl(tavsh_ctx_t* ctx, int argc, char** argv)
{
    return tavsh_storage_dispatch(ctx, argc, argv, FIRMFL_SUBCMDS, "valid targets for firmfl are:\n");
}
