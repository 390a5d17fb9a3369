// The digital-zoom scan's files as a card brings them: the status, table and statistics files
// put on drive D: and the scan started on them, with stand-ins for the DSP and the reset between
// steps. A file the scan refuses must come back untouched.
//
// Input: the video-input mode, the table source (bit 0), the status file's and the table file's
// lengths (u16 each, little-endian), then the status, table and statistics files' bytes.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "src/fio/ff.h"
#include "src/mw/image/img_dzscan.h"
#include "tests/support/fuzz_card.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

constexpr size_t kHead = 6;

const dzscan_ops_t kStandIns = {
    .watchdog = [](uint32_t) {},
    .register_monitors = [] {},
    .setup_mode = [](uint8_t, uint8_t, std::span<const dzoom_step_t>) { return 0; },
    .restore_mode = [] {},
    .clear_media = [] {},
    .zoom_step = [](uint16_t) { return 0; },
    .record = [](bool) { return 0; },
    .dsp_assert = [] { return uint32_t(0); },
    .capture = [](bool, const dzoom_step_t&) { return 0; },
    .pipeline_kind = [] { return uint8_t(1); },
    .preproc = [](dsp_video_preproc_t* pp) { return *pp = {}, 0; },
    .reset = [] {},
};

std::vector<uint8_t> card_file(const char* path)
{
    std::vector<uint8_t> b(1024);
    ff_file_t* f = ff_fopen(path, "r");
    if (!f)
        return {};
    const int got = ff_fread(b.data(), 1, uint32_t(b.size()), f);
    ff_fclose(f);
    b.resize(got > 0 ? size_t(got) : 0);
    return b;
}

}  // namespace

DASHCAM_FUZZ_TARGET(dzscan_files)
{
    if (size < kHead)
        return 0;
    fuzz_support::in_task([&] {
        static const bool up = [] {
            fuzz_support::boot_storage_once();
            return fuzz_support::insert_formatted_card();
        }();
        if (!up)
            __builtin_trap();  // the harness itself failed: no input can be judged
        const uint8_t vin = data[0], source = data[1] & 1;
        const size_t body = size - kHead;
        const size_t status_len = std::min<size_t>(data[2] | data[3] << 8, body);
        const size_t table_len = std::min<size_t>(data[4] | data[5] << 8, body - status_len);
        const uint8_t* p = data + kHead;
        char status[32], table[32];
        std::snprintf(status, sizeof status, "d:\\%sstatus_%d_0.bin", source ? "cur_" : "", vin);
        std::snprintf(table, sizeof table, "d:\\table_%d_0.bin", vin);
        const std::span<const uint8_t> status_bytes(p, status_len), table_bytes(p + status_len, table_len),
            stats_bytes(p + status_len + table_len, body - status_len - table_len);
        if (!fuzz_support::put_card_file(status, status_bytes) || !fuzz_support::put_card_file(table, table_bytes) ||
            !fuzz_support::put_card_file("D:\\dz_scan_stat.bin", stats_bytes))
            return;
        const dzscan_ops_t* old = dzscan_set_ops(&kStandIns);
        const int rc = img_dzoom_scan_test(vin, 0, source);
        dzscan_set_ops(old);
        const std::vector<uint8_t> after = card_file(status);
        if (rc < 0 && !std::equal(after.begin(), after.end(), status_bytes.begin(), status_bytes.end()))
            __builtin_trap();  // a refused status file was written
        ff_remove(status);
        ff_remove(table);
        ff_remove("D:\\dz_scan_stat.bin");
    });
    return 0;
}
