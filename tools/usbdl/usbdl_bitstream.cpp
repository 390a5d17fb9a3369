// The bitstream class's PC side: polls, and the camera's file requests served from a folder.
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>

#include "tools/usbdl/usbdl_client.h"

namespace usbdl {

namespace {

constexpr uint32_t POLL = 0x1000f;
constexpr uint32_t OPEN = 1, WRITE = 2, READ = 3, CLOSE = 4, SIZE = 5, SEEK = 6, READ_ALT = 7;
// The most one read or write may move (the camera's requests are far smaller).
constexpr uint32_t MOVE_MAX = 16u << 20;

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

void put32(std::vector<uint8_t>& v, uint32_t w)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(w >> (8 * i)));
}
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws)
{
    std::vector<uint8_t> v;
    for (uint32_t w : ws)
        put32(v, w);
    return v;
}

// A poll of the camera: its response's code and arguments; false when none came.
bool poll(bulk_pipe& c, std::array<uint32_t, 4>& rsp)
{
    std::vector<uint8_t> r;
    if (!c.send(words({CMD_MAGIC, POLL, 0, 0, 0, 0, 0, 0})) || !c.receive(r, 16) || r.size() != 16)
        return false;
    for (size_t i = 0; i < 4; ++i)
        rsp[i] = uint32_t(r[4 * i]) | uint32_t(r[4 * i + 1]) << 8 | uint32_t(r[4 * i + 2]) << 16 |
                 uint32_t(r[4 * i + 3]) << 24;
    return rsp[0] == RSP_MAGIC;
}

// A name the camera sent, as a file of the folder: none with a folder part, none hidden.
bool plain_name(const std::string& name)
{
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

} // namespace

bool serve_bitstream(bulk_pipe& c, const std::string& folder, int idle_polls, std::vector<std::string>& log,
                     bitstream_stats& stats)
{
    std::map<uint32_t, file_ptr> files;
    uint32_t next_id = 1;
    for (int idle = 0; idle < idle_polls;) {
        std::array<uint32_t, 4> rsp{};
        if (!poll(c, rsp))
            return false;
        const uint32_t code = rsp[1], arg1 = rsp[2], arg2 = rsp[3];
        if (code == 0 || code > READ_ALT) {
            ++idle;
            continue;
        }
        idle = 0;
        ++stats.requests;
        std::FILE* f = files.count(arg1) ? files[arg1].get() : nullptr;
        switch (code) {
        case OPEN: {
            std::vector<uint8_t> raw;
            if (!c.receive(raw, 16))
                return false;
            std::string name(raw.begin(), raw.end());
            name = name.substr(0, name.find('\0'));
            const char mode = char(arg1);
            const char* how = mode == 'w' ? "wb" : mode == 'a' ? "ab" : "rb";
            uint32_t id = 0;
            if (plain_name(name)) {
                if (std::FILE* opened = std::fopen((folder + "/" + name).c_str(), how)) {
                    id = next_id++;
                    files[id].reset(opened);
                }
            }
            log.push_back("open " + name + " " + how + " -> " + std::to_string(id));
            const std::vector<uint8_t> ack = words({CMD_MAGIC, 0, 0, 0, 0, 0, 0, 0});
            if (!c.send(ack) || !c.send(words({id})) || !c.send(ack))
                return false;
            break;
        }
        case SIZE: {
            long size = 0;
            if (f) {
                const long at = std::ftell(f);
                std::fseek(f, 0, SEEK_END);
                size = std::ftell(f);
                std::fseek(f, at, SEEK_SET);
            }
            log.push_back("size " + std::to_string(arg1) + " -> " + std::to_string(size));
            if (!c.send(words({uint32_t(size), 0})))
                return false;
            break;
        }
        case READ:
        case READ_ALT: {
            std::vector<uint8_t> d(std::min(arg2, MOVE_MAX));
            d.resize(f ? std::fread(d.data(), 1, d.size(), f) : 0);
            log.push_back("read " + std::to_string(arg1) + " " + std::to_string(d.size()));
            stats.bytes_out += d.size();
            if (!c.send(d))
                return false;
            break;
        }
        case WRITE: {
            std::vector<uint8_t> d;
            if (!c.receive(d, std::min(arg2, MOVE_MAX)))
                return false;
            if (f)
                std::fwrite(d.data(), 1, d.size(), f);
            log.push_back("write " + std::to_string(arg1) + " " + std::to_string(d.size()));
            stats.bytes_in += d.size();
            break;
        }
        case CLOSE:
            files.erase(arg1);
            log.push_back("close " + std::to_string(arg1));
            break;
        case SEEK:
            // Only the file id comes: the file goes back to its start.
            if (f)
                std::fseek(f, 0, SEEK_SET);
            log.push_back("seek " + std::to_string(arg1));
            break;
        default: break;
        }
    }
    return true;
}

} // namespace usbdl
