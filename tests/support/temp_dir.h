// A folder of a test's own under /tmp for what it writes (images, run folders, scripts), removed
// with everything in it when the test is done.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace test_support {

// Made by the constructor as /tmp/NAME_XXXXXX, removed by the destructor. As a fixture's member
// it is there before the fixture's other members and its set-up, and goes after its tear-down.
// With keep_on_failure a failed test leaves its folder behind, for a look at what it wrote.
class temp_dir {
public:
    enum class keep { never, on_failure };

    explicit temp_dir(const std::string& name, keep k = keep::never) : keep_(k)
    {
        std::string tmpl = "/tmp/" + name + "_XXXXXX";
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("no temporary folder " + tmpl);
        path_ = tmpl;
    }
    ~temp_dir()
    {
        if (keep_ == keep::on_failure && ::testing::Test::HasFailure())
            return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    operator const std::filesystem::path&() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
    std::string string() const { return path_.string(); }
    // A name inside the folder, as a string.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
    keep keep_;
};

} // namespace test_support
