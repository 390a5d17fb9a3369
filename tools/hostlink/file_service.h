// The host's file service (port 0x4001) rooted in one folder. Paths from the camera are
// relative to the root; "..", absolute paths and symbolic links that lead outside the root
// (whether their target exists or not) are refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace hostlink {

class file_service {
public:
    explicit file_service(std::filesystem::path root);
    ~file_service();
    file_service(const file_service&) = delete;
    file_service& operator=(const file_service&) = delete;

    // Serves one request; false when the reply is an error reply (word 0: the error number).
    bool serve(const uint8_t* request, size_t n, std::vector<uint8_t>& reply);

    // The path a request names under the root: its folder with every link on the way followed,
    // then its last component. Empty when it is refused (tests use it).
    std::filesystem::path resolve(const std::string& relative) const;

private:
    struct open_file {
        int fd = -1;
        bool dir = false;
        bool append = false;
        std::string rel;
        std::vector<std::string> names;
    };

    int do_request(const uint8_t* p, size_t n, std::vector<uint8_t>& reply);

    std::filesystem::path root_;
    std::map<uint32_t, open_file> files_;
    uint32_t next_handle_ = 1;
};

} // namespace hostlink
