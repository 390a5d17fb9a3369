// The AVCHD play-list tests' recordings: clip information files with what the play list reads,
// clips created through the database and added to its play list through the play-list module.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/mw/dmf/aplist.h"
#include "src/mw/dmf/avchd_alloc.h"
#include "src/mw/dmf/avchd_db.h"
#include "src/mw/dmf/avchd_test_util.h"

namespace aplist_helpers {

using avchd_test::be32_of;

using avchd_test::scanned_ctx;

inline mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

inline void put32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + size_t(i)] = char(v >> (24 - 8 * i));
}

// A clip information file with what the play list reads: the header's two addresses, one STC
// sequence with its times and a program of H.264 and AC-3.
inline std::string clip_info(uint32_t in, uint32_t out)
{
    std::string s(120, '\0');
    s.replace(0, 8, "HDMV0100");
    put32(s, 8, 40);
    put32(s, 12, 70);
    s[40 + 5] = 1, s[40 + 10] = 1;
    put32(s, 40 + 18, in);
    put32(s, 40 + 22, out);
    s[70 + 5] = 1, s[70 + 12] = 2;
    const char streams[] = {0x10, 0x11, 5, 0x1b, 0x43, 0, 0, 0, 0x11, 0x00, 6, char(0x81), 0x31, 'e', 'n', 'g', 0};
    s.replace(84, sizeof streams, streams, sizeof streams);
    return s;
}

inline std::u16string path_of(int kind, int num)
{
    char16_t out[AVCHD_PATH_CAP];
    return avchd_get_path(kind, uint32_t(num), out, AVCHD_PATH_CAP) == 0 ? out : u"";
}

inline int record(uint32_t type = 4u << 16)
{
    char16_t out[AVCHD_PATH_CAP];
    return avchd_create_file(out, AVCHD_PATH_CAP, nullptr, type) < 0 ? -1 : avchd_num_from_path(out);
}

inline int add(const std::u16string& plist, int clip, int scene, int cc)
{
    const std::u16string mts = path_of(AVCHD_PATH_MTS, clip);
    const mw_arg_t w[5] = {A(plist.c_str()), A(mts.c_str()), mw_arg_t(scene), mw_arg_t(cc), 0};
    return aplist_func(0xbd00002fu, A(w), 0);
}

struct file_item {
    int clip, cc;
    uint32_t in, out;
};

// The play items of a play-list file: clip, connection condition, IN and OUT.
inline std::vector<file_item> items_of(const std::string& f)
{
    std::vector<file_item> v;
    if (f.size() < 16)
        return v;
    uint32_t at = be32_of(f, 8);
    const int n = at + 8 <= f.size() ? uint8_t(f[at + 6]) << 8 | uint8_t(f[at + 7]) : 0;
    at += 10;
    for (int i = 0; i < n && at + 22 <= f.size(); ++i) {
        v.push_back({std::stoi(f.substr(at + 2, 5)), f[at + 12] & 0xf, be32_of(f, at + 14),
                     be32_of(f, at + 18)});
        at += 2 + (uint8_t(f[at]) << 8 | uint8_t(f[at + 1]));
    }
    return v;
}

// The play-item index and time stamp of each mark of a play-list file.
inline std::vector<std::pair<int, uint32_t>> marks_of(const std::string& f)
{
    std::vector<std::pair<int, uint32_t>> v;
    const uint32_t at = f.size() >= 16 ? be32_of(f, 12) : 0;
    const int n = at + 6 <= f.size() ? uint8_t(f[at + 4]) << 8 | uint8_t(f[at + 5]) : 0;
    for (int i = 0; i < n && at + 6 + 14 * uint32_t(i + 1) <= f.size(); ++i) {
        const uint32_t m = at + 6 + 14 * uint32_t(i);
        v.push_back({uint8_t(f[m + 2]) << 8 | uint8_t(f[m + 3]), be32_of(f, m + 4)});
    }
    return v;
}

} // namespace aplist_helpers
