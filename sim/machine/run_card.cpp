#include "sim/machine/run_card.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace sim {

namespace {

constexpr uint64_t MIB = uint64_t(1) << 20;
constexpr uint64_t FAT16_MAX_CLUSTERS = 65524;
constexpr uint64_t SECTOR = 512;
// A fixed volume serial: the same run folder made twice holds the same card.
constexpr const char* VOLUME_ID = "0c4d0001";

// The tool's usual homes first: a user's PATH often lacks the system folders.
constexpr const char* MKFS_PATHS[] = {"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"};

int run_mkfs(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Its report is not the camera's console.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        for (const char* p : MKFS_PATHS)
            execv(p, argv.data());
        execvp("mkfs.fat", argv.data());
        _exit(127);
    }
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

} // namespace

std::string run_card_path(const dashcam_options& opt)
{
    if (!opt.card.empty())
        return opt.card;
    return (std::filesystem::path(opt.run_dir) / RUN_CARD_NAME).string();
}

std::string run_card_mkfs_options(uint64_t bytes)
{
    if (bytes <= 16 * MIB)
        return "";
    const uint64_t spc = bytes > 1024 * MIB ? 64 : 32;
    const uint64_t clusters = bytes / (spc * SECTOR);
    return std::string(clusters > FAT16_MAX_CLUSTERS ? "-F 32" : "-F 16") + " -s " + std::to_string(spc);
}

bool run_card_prepare(const std::string& path, uint64_t bytes, std::string& error)
{
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        return true;
    const std::string fresh = path + ".new";
    std::filesystem::remove(fresh, ec);
    {
        const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = "cannot make the card " + path + ": " + std::strerror(errno);
            return false;
        }
        const bool sized = ftruncate(fd, off_t(bytes)) == 0;
        const int saved = errno;
        ::close(fd);
        if (!sized) {
            std::filesystem::remove(fresh, ec);
            error = "cannot make the card " + path + ": " + std::strerror(saved);
            return false;
        }
    }
    std::vector<std::string> args = {"mkfs.fat", "-i", VOLUME_ID};
    const std::string opts = run_card_mkfs_options(bytes);
    for (size_t at = 0; at < opts.size();) {
        const size_t end = opts.find(' ', at);
        args.push_back(opts.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? opts.size() : end + 1;
    }
    args.push_back(fresh);
    const int rc = run_mkfs(args);
    if (rc != 0) {
        std::filesystem::remove(fresh, ec);
        error = "cannot make the card " + path + ": mkfs.fat " +
                (rc == 127 ? std::string("is not installed (dosfstools)") : "failed (status " + std::to_string(rc) + ")");
        return false;
    }
    std::filesystem::rename(fresh, path, ec);
    if (ec) {
        std::filesystem::remove(fresh, ec);
        error = "cannot make the card " + path + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace sim
