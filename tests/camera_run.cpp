/*
 * Starts the camera as a child process and gathers what it leaves in files, then offers helpers
 * that search that text. The plain run forwards to the run-folder one, which forwards to the
 * signalled one, so fork, wait and clean-up live in one place. The result holds copies of the
 * files' text, which the line and number helpers take as plain strings; those keep no state
 * between calls.
 */
#include "tests/camera_run.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace camtest {
namespace {

// A file that can't be opened reads as an empty string, so polling may begin before the camera has
// created its files.
std::string slurp(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

std::string camera_exe() { return DASHCAM_EXE; }

camera_result camera_run(const std::vector<std::string>& args) { return camera_run_in({}, args); }

camera_result camera_run_in(const std::string& run_dir, const std::vector<std::string>& args)
{
    return camera_run_signalled(run_dir, args, {});
}

camera_result camera_run_signalled(const std::string& run_dir, const std::vector<std::string>& args,
                                   const std::vector<camera_signal>& signals)
{
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/dashcam-test-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const fs::path log = dir / "core.log";
    const fs::path err = dir / "stderr.txt";

    // One DSP thread whatever the machine's cores: the coded stream follows the thread count, and a
    // scenario must record alike everywhere (a test's own --dsp-threads comes later and wins). The
    // resource drive without the start-up and power-off pictures: each start and power-off some
    // three seconds shorter (a test that looks at them asks for --resources full).
    std::vector<std::string> argv_s = {DASHCAM_EXE, "--fast", "--run-dir", run_dir.empty() ? (dir / "run").string() : run_dir,
                                       "--console", "file:" + (dir / "console.txt").string(),
                                       "--log", "file:" + log.string(), "--dsp-threads", "1", "--resources", "plain"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers reach into the strings of argv_s, so that vector must not change from here
    // until execv.
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    camera_result r;
    // Taken before the fork: if the parent dies before prctl takes effect, the child's getppid no
    // longer matches and it exits instead of running on alone.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The camera goes with the test program, however that ends.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(127);
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int nul = open("/dev/null", O_RDONLY);
        dup2(nul, 0);
        dup2(fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    // Each signal waits for its line; a camera that ends first simply gets no more.
    for (size_t next = 0; next < signals.size();) {
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid)
            break;
        // The files are searched whole on each pass, so text that is already there counts, and two
        // signals with the same text go out back to back.
        if (slurp(log).find(signals[next].after) != std::string::npos ||
            slurp(err).find(signals[next].after) != std::string::npos ||
            slurp(dir / "console.txt").find(signals[next].after) != std::string::npos) {
            kill(pid, signals[next].signal);
            ++next;
            continue;
        }
        usleep(10000);
    }
    // If the loop above already reaped the child, this call fails with ECHILD and wstatus keeps
    // the value stored there; otherwise it blocks until the camera ends.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    r.log = slurp(log);
    r.stderr_text = slurp(err);
    r.console = slurp(dir / "console.txt");
    // Must follow the reads above. A run folder made by default lies in here and goes too.
    fs::remove_all(dir);
    return r;
}

std::vector<std::string> log_lines(const std::string& log)
{
    std::vector<std::string> lines;
    std::string cur;
    for (char c : log) {
        if (c == '\n') {
            if (!cur.empty() && cur.back() == '\r')
                cur.pop_back();
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // Keeps a last line without a newline: "a\r\n\nb" gives "a", "" and "b", while a closing
    // newline adds no empty entry.
    if (!cur.empty())
        lines.push_back(cur);
    return lines;
}

testing::AssertionResult in_order(const std::string& log, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const std::string& l : lines) {
        const size_t found = log.find(l, at);
        if (found == std::string::npos)
            return testing::AssertionFailure() << "no \"" << l << "\" after offset " << at;
        // Resuming past the match makes repeats count: "ab" twice in "ab ab" matches at 0, then at
        // 3, and a third fails.
        at = found + l.size();
    }
    return testing::AssertionSuccess();
}

std::vector<long> log_numbers(const std::string& log, const std::string& pattern)
{
    std::vector<long> v;
    const std::regex re(pattern);
    for (const std::string& line : log_lines(log)) {
        std::smatch m;
        // Takes one number per line, from the first match; group 1 must capture a number, as stol
        // throws otherwise.
        if (std::regex_search(line, m, re))
            v.push_back(std::stol(m[1].str()));
    }
    return v;
}

std::string shell_output(const std::string& cmd)
{
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

} // namespace camtest
