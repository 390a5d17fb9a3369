// "t hostfs": the host's folder under "/host" from the shell, through the C-library glue and
// the descriptor layer (mount, ls, cat, put, rm).
#include "src/comsvc/hostlink/hostfs_shell_cmd.h"

#include <cstring>

#include "src/comsvc/libc/libc_glue.h"
#include "src/comsvc/shell/tavsh_test_cmd.h"

namespace {

// Carries out one subcommand per call and reports its outcome as 0 or -1. hostfs_cmd picks the
// operation by comparing the first argument, and the file operations work on the path in the
// second. Failures to open or remove go through fail(), which prints the current errno, so it has
// to be called before anything else can change that value.
int usage(tavsh_ctx_t* ctx)
{
    tavsh_printf(ctx, "usage: t hostfs mount | ls PATH | cat PATH | put PATH WORD... | rm PATH\n");
    return -1;
}

int fail(tavsh_ctx_t* ctx, const char* what, const char* path)
{
    tavsh_printf(ctx, "hostfs: %s %s: error %d\n", what, path, posix::get_errno());
    return -1;
}

int hostfs_cmd(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 2)
        return usage(ctx);
    const char* op = argv[1];
    // Handled before the argument count is checked again, because mount takes no path.
    if (std::strcmp(op, "mount") == 0) {
        const int rc = sys_file_service(12, nullptr, nullptr, 0, 0);
        tavsh_printf(ctx, "hostfs: mount %d\n", rc);
        return rc == 0 ? 0 : -1;
    }
    if (argc < 3)
        return usage(ctx);
    const char* path = argv[2];
    if (std::strcmp(op, "ls") == 0) {
        posix::DIR_* d = posix::opendir(path);
        if (!d)
            return fail(ctx, "ls", path);
        while (vfs_dirent_t* e = posix::readdir(d))
            tavsh_printf(ctx, "%s\n", e->name);
        posix::closedir(d);
        return 0;
    }
    if (std::strcmp(op, "cat") == 0) {
        const int fd = clib::stdio_open(path, 0);
        if (fd < 0)
            return fail(ctx, "cat", path);
        char buf[256];
        for (;;) {
            // The data is not null-terminated, so the count goes along to the output: 600 bytes
            // may arrive as 256, 256 and 88.
            const int32_t n = posix::read(fd, buf, int32_t(sizeof buf));
            if (n <= 0)
                break;
            tavsh_write(ctx, buf, n);
        }
        clib::stdio_close(fd);
        return 0;
    }
    if (std::strcmp(op, "put") == 0) {
        const int fd = clib::stdio_open(path, clib::MODE_WRITE);
        if (fd < 0)
            return fail(ctx, "put", path);
        for (int i = 3; i < argc; ++i) {
            clib::stdio_write(fd, argv[i], int32_t(std::strlen(argv[i])));
            // A space follows each word but the last, which gets a newline: the words "a b" are
            // stored as "a b" and a line end. Without words nothing is written.
            clib::stdio_write(fd, i + 1 < argc ? " " : "\n", 1);
        }
        clib::stdio_close(fd);
        return 0;
    }
    if (std::strcmp(op, "rm") == 0)
        return clib::stdio_remove(path) == 0 ? 0 : fail(ctx, "rm", path);
    return usage(ctx);
}

} // namespace

void hostfs_shell_cmd_register() { test_cmd_register("hostfs", hostfs_cmd); }
