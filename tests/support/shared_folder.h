// A folder that the cases of a table share: made once by the first test process that asks for it
// and reused, read-only, by every other one of the run. ctest runs each case in a process of its
// own, so a prepared camera (a flash whose preferences a first boot stored, a recording whose
// clips several cases judge) would otherwise be made again for every case.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

namespace test_support {

struct shared_folder_result {
    std::filesystem::path path; // the folder, whole; never to be changed by its users
    std::string error;          // why it could not be made; empty when it was
};

// The build a folder belongs to: the size and time of the test program and of `made_by` (the
// program the folder is made with, e.g. the camera), so that a rebuilt program makes it anew.
inline std::string shared_folder_stamp(const std::string& made_by)
{
    std::string stamp;
    for (const std::string& f : {std::string("/proc/self/exe"), made_by}) {
        struct stat st {};
        if (f.empty() || ::stat(f.c_str(), &st) != 0)
            continue;
        stamp += std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec) + "-";
    }
    return std::to_string(std::hash<std::string>{}(stamp));
}

// The folder NAME under TEST_TMPDIR (else the system's temporary folder): when it is not there for
// this build, make(folder) fills it, its result the error ("" when made). The processes asking at
// once wait for the one making it (a lock beside it); a failed making leaves nothing, so the next
// process tries again and reports its own failure. What older builds left under the name goes.
inline shared_folder_result shared_folder(const std::string& name, const std::string& made_by,
                                          const std::function<std::string(const std::filesystem::path&)>& make)
{
    namespace fs = std::filesystem;
    const char* tmp = std::getenv("TEST_TMPDIR");
    const fs::path base = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) / "shared";
    std::error_code ec;
    fs::create_directories(base, ec);
    shared_folder_result r;
    r.path = base / (name + "-" + shared_folder_stamp(made_by));
    const fs::path lock_file = base / (name + ".lock");
    const int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        if (lock >= 0)
            ::close(lock);
        r.error = "cannot lock " + lock_file.string();
        return r;
    }
    const fs::path done = r.path / ".made";
    if (!fs::exists(done)) {
        for (const auto& e : fs::directory_iterator(base, ec))
            if (e.path() != r.path && e.path().filename().string().rfind(name + "-", 0) == 0)
                fs::remove_all(e.path(), ec);
        fs::remove_all(r.path, ec);
        fs::create_directories(r.path, ec);
        r.error = make(r.path);
        if (r.error.empty())
            std::ofstream(done) << name << "\n";
        else
            fs::remove_all(r.path, ec);
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return r;
}

// A copy of a folder (a shared one, into a case's own), its sparse files kept sparse: "" when
// made, else what cp said.
inline std::string copy_folder(const std::filesystem::path& from, const std::filesystem::path& to)
{
    const auto word = [](const std::string& s) {
        std::string q = "'";
        for (char c : s)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    const std::string cmd = "cp -a --sparse=always " + word(from.string()) + " " + word(to.string()) + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return "cannot run cp";
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    return ::pclose(p) == 0 ? "" : "cp: " + (out.empty() ? std::string("failed") : out);
}

} // namespace test_support
