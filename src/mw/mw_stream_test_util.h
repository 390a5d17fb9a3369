// Test helpers for the streams: a card image with the middleware's streams registered on it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "tests/support/file_bytes.h"

namespace mwst {

inline mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

// Inside the harness task: storage up, the stream implementations registered as start-up does.
inline void boot_streams(mw_app_callback_t cb)
{
    fstest::boot_storage();
    mw_registry_clear();
    ff_set_all_unicode_mode(FF_MODE_ALWAYS);
    mw_stream_register_all();
    mw_set_app_callback(cb);
}

inline const mw_stream_ops_t* ops_of(int32_t id)
{
    const mw_stream_ops_t* ops = nullptr;
    EXPECT_EQ(mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(id)), arg(&ops)), 0);
    return ops;
}

// A file of the card image as mtools reads it ("" when it is missing). The copy is named for the
// process: an image the cases of a run share is read by several at once.
inline std::string card_file(const std::string& image, const std::string& name)
{
    const std::string out = image + "." + name + "." + std::to_string(::getpid()) + ".out";
    std::remove(out.c_str());
    fstest::mtools("mcopy -n", image, "::" + name + " " + out);
    std::string got = test_support::file_bytes(out);
    std::remove(out.c_str());
    return got;
}

inline std::string fsck(const std::string& image) { return fstest::run("fsck.fat -n " + image + " 2>&1"); }

} // namespace mwst
