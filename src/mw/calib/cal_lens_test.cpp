// The lens sites against every answer the image pipeline's lens calibration can give, with the
// calibration stood for: what each site reports, what it returns, and the stored area kept on a
// failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "sim/kernel/harness.h"
#include "src/fio/le_bytes.h"
#include "src/mw/calib/cal.h"
#include "src/mw/image/img_lens_cal.h"
#include "src/mw/mw_api_test_util.h"

namespace {

using namespace mwapi_test;

// Drives the three lens procedures through a table of cases, with a hook and a preset answer
// registered under this command in place of the real calibration. For each case the site's area
// and the result record are first filled with marker values, then the procedure runs and the
// return value, the record and the area are compared with the row. The markers are what make an
// untouched record or area visible. Everything happens inside one simulated task.
constexpr mw_cmd_t LENS_CAL = 0xb60008a9u;

// What the stand-in calibration writes into the block it is handed.
uint8_t g_first_byte = 0;
uint8_t g_type = 0;
uint16_t g_size = 0;
void fill_block(mw_arg_t type, mw_arg_t req)
{
    // The request arrives as a plain argument holding its address, the same cast lens_site makes
    // in the other direction.
    auto* r = reinterpret_cast<lens_cal_request_t*>(req);
    g_type = uint8_t(type);
    g_size = r->size;
    // Zero leaves the byte as lens_site wrote it, here 5 from the first parameter, so that an af
    // failure is not taken for an unsupported lens.
    if (g_first_byte)
        r->area[0] = g_first_byte;
    put_le32(r->area + 4, 2350); // its low half the shutter's delay
    // 77777 does not fit 16 bits, so a read of only the low half would give 12241 and fail the
    // case.
    put_le32(r->area + 8, 77777);
}

TEST(cal_lens, each_site_reports_each_answer_of_the_calibration)
{
    struct Case {
        const char* name;
        unsigned site;
        int answer;
        uint8_t first_byte;
        int rval;
        uint8_t reason, count; // 0xee: the record untouched
        std::array<uint32_t, 2> values;
    } const cases[] = {
        {"af done", CAL_SITE_AF, 0, 0, 0, CAL_OK, 0, {}},
        {"af on a lens it has nothing for", CAL_SITE_AF, -1, LENS_CAL_NOT_SUPPORTED, -1, CAL_ERR_NOT_SUPPORTED, 0, {}},
        {"af failed", CAL_SITE_AF, -1, 0, -1, CAL_ERR_NORMAL, 0, {}},
        // Every other answer of the af and iris sites is a failure of the same kind: no value.
        {"af: -2", CAL_SITE_AF, -2, 0, -1, CAL_ERR_NORMAL, 0, {}},
        {"af: -3 on a lens it has nothing for", CAL_SITE_AF, -3, LENS_CAL_NOT_SUPPORTED, -1, CAL_ERR_NOT_SUPPORTED, 0, {}},
        {"af: an answer of its own", CAL_SITE_AF, 7, 0, -1, CAL_ERR_NORMAL, 0, {}},
        {"iris done", CAL_SITE_IRIS, 0, 0, 0, CAL_OK, 0, {}},
        {"iris: -1", CAL_SITE_IRIS, -1, 0, -1, CAL_ERR_NOT_SUPPORTED, 0, {}},
        {"iris failed", CAL_SITE_IRIS, -2, 0, -1, CAL_ERR_NOT_SUPPORTED, 0, {}},
        {"iris: -3", CAL_SITE_IRIS, -3, 0, -1, CAL_ERR_NOT_SUPPORTED, 0, {}},
        {"iris: an answer of its own", CAL_SITE_IRIS, 7, 0, -1, CAL_ERR_NOT_SUPPORTED, 0, {}},
        {"shutter done", CAL_SITE_MSHUTTER, 0, 0, 0, CAL_OK, 1, {2350, 0}},
        {"no shutter", CAL_SITE_MSHUTTER, -1, 0, -1, CAL_ERR_NOT_SUPPORTED, 0, {}},
        {"shutter never converging", CAL_SITE_MSHUTTER, -2, 0, -1, 0x12, 2, {2350, 77777}},
        {"shutter under abnormal light", CAL_SITE_MSHUTTER, -3, 0, -1, 0x13, 2, {2350, 77777}},
        {"shutter: an answer of its own", CAL_SITE_MSHUTTER, 7, 0, 7, 0xee, 0xee, {}},
    };
    sim::run_in_task([&] {
        setup(F_SENSOR);
        g_hook[LENS_CAL] = fill_block;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            g_answer[LENS_CAL] = c.answer;
            g_first_byte = c.first_byte;
            const std::span<uint8_t> area = cal_site_data(c.site);
            // Refilled for each case, because a success before it has replaced the area with the
            // work copy.
            std::fill(area.begin(), area.end(), uint8_t(0x5a));
            const uint16_t params[CAL_PARAMS] = {5, 2000, 0x103};
            cal_result_t r{};
            // Values no procedure sets here, so a field still holding one was not written. The
            // shutter's answer 7 must leave all three alone.
            r.flags = 0x44, r.reason = 0xee, r.count = 0xee;
            const int got = c.site == CAL_SITE_AF     ? cal_proc_af(params, &r)
                            : c.site == CAL_SITE_IRIS ? cal_proc_iris(params, &r)
                                                      : cal_proc_mshutter(params, &r);
            EXPECT_EQ(got, c.rval);
            EXPECT_EQ(g_type, c.site == CAL_SITE_AF ? 1 : c.site == CAL_SITE_IRIS ? 2 : 3);
            // Holds while the area is no larger than 65535 bytes, where lens_site caps the size it
            // sends.
            EXPECT_EQ(g_size, area.size());
            EXPECT_EQ(r.reason, c.reason);
            EXPECT_EQ(r.count, c.count);
            if (c.rval == 0) {
                EXPECT_EQ(r.flags, 1);
                EXPECT_EQ(get_le16(area.data()), 5) << "the parameters lead the stored data";
                EXPECT_EQ(get_le16(area.data() + 2), 2000);
                // Only the shutter reports a value on success, the 16-bit delay at byte 4 of the
                // block.
                if (c.site == CAL_SITE_MSHUTTER) {
                    EXPECT_EQ(r.value[0], c.values[0]);
                }
            } else {
                EXPECT_EQ(r.flags, 0x44) << "a failure leaves done as it was";
                EXPECT_TRUE(std::all_of(area.begin(), area.end(), [](uint8_t b) { return b == 0x5a; }))
                    << "the stored data as it was";
            }
            if (c.count == 2) {
                EXPECT_EQ(r.value[0], c.values[0]) << "the words after the parameters";
                EXPECT_EQ(r.value[1], c.values[1]);
            }
            std::fill(area.begin(), area.end(), uint8_t(0));
        }
        // The hook and the answer are shared state and would otherwise reach whatever test runs
        // next.
        g_hook.clear();
        g_answer.clear();
    });
}

} // namespace
