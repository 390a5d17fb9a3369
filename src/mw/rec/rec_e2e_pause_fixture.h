// What the pause tests share: the states and pipeline commands they drive, the recording they
// start (a movie in preview at the card's size, split mode 3 at 30 s), and the decode times of a
// recorded file as ffprobe reads them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/mw/mw_api_rec.h"
#include "src/mw/rec/rec_e2e_fixture.h"

namespace rec_e2e_pause {

inline constexpr int IDLE = 0, PREVIEW = 1, RECORD = 5;
inline constexpr uint32_t SPLIT_RESTART = 3;
inline constexpr mw_cmd_t PAUSE = 0xba00201bu, RESUME = 0xba00201au, PAUSE_NEW_FILE = 0xba00204au;

// The pipeline in preview, set up for a movie of 30-second files; the recording not started.
inline void prepare_movie()
{
    ASSERT_EQ(rec_e2e::go(PREVIEW), PREVIEW);
    rec_e2e::set_size();
    rec_e2e::configure_movie(SPLIT_RESTART, 30);
}

// The decode times (seconds) of one stream ("v", "a") of a host file, in file order.
inline std::vector<double> dts_of(const std::string& host, const char* stream)
{
    std::istringstream in(rec_e2e::sh(std::string("ffprobe -v error -select_streams ") + stream +
                                      " -show_entries packet=dts_time -of csv=p=0 " + host));
    std::vector<double> v;
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l != "N/A")
            v.push_back(std::atof(l.c_str()));
    return v;
}

} // namespace rec_e2e_pause
