/*
 * Runs the flash programmer as a child process and waits for it to end. The input files are
 * checked before the spawn, so a missing one is named in error; after that the child's exit status
 * alone decides the result.
 */
#include "sim/machine/factory.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <vector>

extern char** environ;

namespace sim {

bool factory_program_nand(const factory_config& cfg, const std::string& nand_image, std::string& error)
{
    // With an error_code these checks do not throw: a path that cannot be examined counts as
    // missing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(cfg.flashprog, ec)) {
        error = "no flash programmer at " + cfg.flashprog;
        return false;
    }
    if (!std::filesystem::is_regular_file(cfg.dsp_image, ec)) {
        error = "no DSP partition image at " + cfg.dsp_image;
        return false;
    }
    std::vector<std::string> args = {cfg.flashprog, "--nand", nand_image, "--dsp", cfg.dsp_image};
    // Without its ROM file system the camera has no fonts, strings or sounds: it would not record.
    if (!cfg.rom_image.empty()) {
        if (!std::filesystem::is_regular_file(cfg.rom_image, ec)) {
            error = "no ROM partition image at " + cfg.rom_image;
            return false;
        }
        args.insert(args.end(), {"--rom", cfg.rom_image});
    }
    // argv points into the strings of args, so it is built only once args is complete; a later
    // insert could move them.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, cfg.report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Actions run in order: descriptor 1 is already the report here, so both output streams land
    // in it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        error = "cannot start " + cfg.flashprog;
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = "lost the flash programmer";
            return false;
        }
    }
    // Death by a signal counts as failure too, just as a non-zero exit does.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "the flash programmer failed (see " + cfg.report + ")";
        return false;
    }
    return true;
}

} // namespace sim
