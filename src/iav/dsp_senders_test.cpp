// Every sender's block byte for byte against its layout, through the real command queue: the
// block is queued on ring 0 and a flush copies it into a command area, where it is read as the
// DSP reads it; the default-command list and the field lines are checked with the log switches.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/dsp_cmd_block.h"
#include "src/iav/dsp_cmd_test_util.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/dsp_pipe_cmds.h"
#include "src/iav/dsp_tune_cmds.h"
#include "src/iav/iav.h"
#include "tests/support/core_log_lines.h"

namespace dsp_senders_test {

// What a block must hold: {offset, width in bytes, value}; every other byte of the 128 is zero.
struct put {
    // The offset counts from the start of the block, so the command code itself sits at offset 0
    // and the first parameter at offset 4.
    uint32_t off;
    // Widths of 1, 2 and 4 are in use. The value is 32 bits wide and is shifted by 8 for each
    // byte, so a width above 4 would shift by 32 or more, which C++ leaves undefined.
    uint32_t width;
    uint32_t value;
};
using dsptest::block;
using dsptest::hex;
using dsptest::le32;

// Nothing checks the offsets here, so off + width must stay within the 128 bytes. If two entries
// overlap, the later one in the list wins.
block expect(std::initializer_list<put> puts)
{
    block b{};
    // Values are laid down lowest byte first, whatever the host's byte order: {4, 4, 0x04030201}
    // puts 01 02 03 04 into bytes 4 to 7. Bytes without an entry keep the zero from the
    // initializer, so a sender that leaves rubbish in a gap fails the comparison.
    for (const put& p : puts)
        for (uint32_t i = 0; i < p.width; i++)
            b[p.off + i] = uint8_t(p.value >> (8 * i));
    return b;
}

// Set by start_iav and shared by the tests: flush reads the blocks back through it, and the tests
// that leave the queue refusing commands pass it to dsp_cmdq_init again.
uint8_t* area; // the command area the flush fills

// Log lines after a marker, without the queue's own per-command interrupt count lines.
std::vector<std::string> log_after(const std::string& marker)
{
    std::vector<std::string> out;
    // rfind with position 0 can match only at the start of the line, so this is a prefix test; a
    // line that merely contains the text further along is kept.
    for (const std::string& l : core_log_after(marker))
        if (l.rfind("CMD: vdsp_isr_count", 0) != 0)
            out.push_back(l);
    return out;
}

// The machine a sender needs: pools, the DSP interface started (its command parameter buffers),
// a command area for ring 0 and the queue pointed at it.
void start_iav()
{
    // The order matters: the log comes up before the modules that may print, the pools before the
    // buffers taken from them, and the area exists before the queue is given its address. The
    // function returns void because the ASSERT_ macros need that.
    printk_shutdown();
    printk_init();
    ASSERT_EQ(mempool_init(), 0);
    ASSERT_EQ(iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE), 0);
    void* raw = nullptr;
    void* aligned = nullptr;
    ASSERT_EQ(get_align_buf(&aligned, &raw, DSP_CMD_AREA_SIZE, 32, 1), 0);
    area = static_cast<uint8_t*>(aligned);
    std::memset(area, 0, DSP_CMD_AREA_SIZE);
    ASSERT_EQ(dsp_cmdq_init(area), 0);
    // Both field-line switches start off, so a test that compares log lines turns on just the one
    // it wants, after its setup is done.
    dsp_cmd_log_enable(0);
    idsp_cmd_log_enable(0);
}

// The blocks the next frame hands the DSP.
std::vector<block> flush() { return dsptest::flush(area); }

// Gives a parameter buffer's address in the form the blocks carry it: the physical address with
// its top four bits cleared, so 0xc5000000 would become 0x05000000.
uint32_t buf_addr(unsigned n) { return dram_phys(iav_cmd_param_buf(n)) & 0x0fffffff; }

// A 3A data object for the statistics commands: id 7 with its bits in the DSP area.
constexpr int AAA_OBJ = 7;
// The top four bits are set on purpose of the comparison: the block must hold 0x05000000 and
// 0x05003fff, so a sender that passed the address on unmasked would not match.
constexpr uint32_t AAA_START = 0xc5000000u;
constexpr uint32_t AAA_LIMIT = 0xc5003fffu;
// Stands in for the object table when installed with dsp_cmd_set_obj_lookup. For an id other than
// 7 it returns -1 and leaves both outputs untouched, which is the path that aaa_record(99) takes.
int obj_lookup(int id, uint32_t* start, uint32_t* limit)
{
    if (id != AAA_OBJ)
        return -1;
    *start = AAA_START;
    *limit = AAA_LIMIT;
    return 0;
}

// The 24 values are nonzero and differ from one another, so a byte that is swapped, shifted or
// dropped shows up in the comparison. The RGB to YUV case reads the whole table, so it can't be
// made shorter.
const uint8_t BYTES[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                         0xdd, 0xee, 0xf0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

// The values here are repeated as literals in aaa_common, so a change to one needs the same change
// in the other. af_tile_strength is missing there because 0x2004 carries it at offset 62, where
// the debug blocks hold the filter mode instead.
dsp_aaa_stat_t aaa_record(int obj)
{
    dsp_aaa_stat_t s{};
    s.ae_awb_tile_num_col = 24;
    s.ae_awb_tile_num_row = 16;
    s.ae_awb_tile_col_start = 1;
    s.ae_awb_tile_row_start = 2;
    s.ae_awb_tile_width = 160;
    s.ae_awb_tile_height = 135;
    s.ae_awb_pix_min_value = 0x10;
    s.ae_awb_pix_max_value = 0x3fff;
    s.ae_awb_tile_rgb_shift = 3;
    s.ae_awb_tile_y_shift = 4;
    s.ae_awb_tile_min_max_shift = 5;
    s.af_tile_num_col = 8;
    s.af_tile_num_row = 5;
    s.af_tile_col_start = 6;
    s.af_tile_row_start = 7;
    s.af_tile_width = 480;
    s.af_tile_height = 432;
    s.af_tile_active_width = 470;
    s.af_tile_active_height = 420;
    s.af_tile_focus_value_shift = 9;
    s.af_tile_y_shift = 10;
    s.af_tile_strength = 0x1234;
    s.aaa_data_obj = obj;
    return s;
}

// The statistics fields shared by 0x2004 and 0xff04/0xff05 (offsets 4-61).
std::vector<put> aaa_common(uint32_t enables)
{
    // The order of the first three entries counts: the bad-object case clears p[1] and p[2], the
    // start and limit addresses, by index. The enables word has ae_awb in its lowest byte,
    // histogram in the next and af in the third.
    return {{4, 4, enables},  {8, 4, AAA_START & 0x0fffffff}, {12, 4, AAA_LIMIT & 0x0fffffff},
            {16, 2, 24},      {18, 2, 16},                    {20, 2, 1},
            {22, 2, 2},       {24, 2, 160},                   {26, 2, 135},
            {28, 4, 0x10},    {32, 4, 0x3fff},                {36, 2, 3},
            {38, 2, 4},       {40, 2, 5},                     {42, 2, 8},
            {44, 2, 5},       {46, 2, 6},                     {48, 2, 7},
            {50, 2, 480},     {52, 2, 432},                   {54, 2, 470},
            {56, 2, 420},     {58, 2, 9},                     {60, 2, 10}};
}

// Does the work of expect for lists built at run time, which an initializer_list can't hold. The
// list is taken by value so that the code can be appended without changing the caller's copy.
block expect_v(uint32_t code, std::vector<put> puts)
{
    puts.push_back({0, 4, code});
    block b{};
    for (const put& p : puts)
        for (uint32_t i = 0; i < p.width; i++)
            b[p.off + i] = uint8_t(p.value >> (8 * i));
    return b;
}

struct sender_case {
    const char* name;
    // Calls the sender with fixed arguments and passes on its return value, which the runner
    // requires to be 0, even for the bad-object case.
    std::function<int()> send;
    std::function<std::vector<block>()> expected; // evaluated after the send (buffer addresses)
};

std::vector<sender_case> sender_cases()
{
    std::vector<sender_case> c;
    // The expected lambdas capture this helper by copy. They run after sender_cases has returned,
    // so a capture by reference would point at a local that is gone.
    auto one = [](block b) { return std::vector<block>{b}; };
    c.push_back({"0x1001 interrupt setup", [] { return dsp_cmd_interrupt_setup(0x5a, 0xa5); },
                 [=] { return one(expect({{0, 4, 0x1001}, {4, 1, 0x5a}, {5, 1, 0xa5}})); }});
    c.push_back({"0x1006 reset operation", [] { return dsp_cmd_reset_operation(); },
                 [=] { return one(expect({{0, 4, 0x1006}})); }});
    c.push_back({"0x1007 video output restart", [] { return dsp_cmd_video_output_restart(); },
                 [=] { return one(expect({{0, 4, 0x1007}})); }});
    c.push_back({"0x1009 chip select", [] { return dsp_cmd_chip_select(0x7); },
                 [=] { return one(expect({{0, 4, 0x1009}, {4, 1, 7}})); }});
    c.push_back({"0x100a hd echo setup", [] { return dsp_cmd_hd_echo_setup(1); },
                 [=] { return one(expect({{0, 4, 0x100a}, {4, 1, 1}})); }});
    c.push_back({"0x100b system info setup",
                 [] {
                     const dsp_system_info_t r{2, 1, 3};
                     return dsp_cmd_system_info_setup(&r);
                 },
                 [=] { return one(expect({{0, 4, 0x100b}, {4, 1, 2}, {5, 1, 1}, {6, 1, 3}})); }});
    c.push_back({"0x100c vout switch in eis", [] { return dsp_cmd_vout_switch_in_eis(1); },
                 [=] { return one(expect({{0, 4, 0x100c}, {4, 1, 1}})); }});
    c.push_back({"0x2001 sensor input setup",
                 [] {
                     // The twelve one-byte fields are packed without gaps, so the expectation can
                     // name them as three words: 1, 2, 3, 4 read as 0x04030201 in little-endian
                     // order.
                     const dsp_sensor_input_t r{1, 2, 3, 4, {5, 6, 7, 8, 9, 10, 11, 12}};
                     return dsp_cmd_sensor_input_setup(&r);
                 },
                 [=] {
                     return one(expect({{0, 4, 0x2001}, {4, 4, 0x04030201}, {8, 4, 0x08070605}, {12, 4, 0x0c0b0a09}}));
                 }});
    c.push_back({"0x2002 RGB gain adjustment",
                 [] {
                     const dsp_rgb_gain_t r{0x1000, 0x1100, 0x1200, 0x1300};
                     return dsp_cmd_rgb_gain_adjustment(&r);
                 },
                 [=] {
                     return one(expect({{0, 4, 0x2002}, {4, 4, 0x1000}, {8, 4, 0x1100}, {12, 4, 0x1200}, {16, 4, 0x1300}}));
                 }});
    c.push_back({"0x2004 AAA statistics setup",
                 [] {
                     const dsp_aaa_stat_t r = aaa_record(AAA_OBJ);
                     // The record's order differs from the block's: the second member is af and
                     // the third histogram, so {1, 2, 3} becomes 0x00020301 with the 3 in the
                     // second byte. Three different values make an exchange of the two visible.
                     const dsp_aaa_enable_t e{1, 2, 3};
                     return dsp_cmd_aaa_statistics_setup(&r, &e);
                 },
                 [=] {
                     auto p = aaa_common(0x00020301); // ae_awb 1, histogram 3, af 2
                     p.push_back({62, 2, 0x1234});
                     return one(expect_v(0x2004, p));
                 }});
    c.push_back({"0x2004 with a bad 3A object", [] {
                     // Id 99 makes obj_lookup fail. The sender still returns 0 and queues the
                     // block, with zero in both address words and the other fields filled as
                     // usual.
                     const dsp_aaa_stat_t r = aaa_record(99);
                     const dsp_aaa_enable_t e{1, 0, 0};
                     return dsp_cmd_aaa_statistics_setup(&r, &e);
                 },
                 [=] {
                     auto p = aaa_common(1);
                     p[1].value = 0;
                     p[2].value = 0;
                     p.push_back({62, 2, 0x1234});
                     return one(expect_v(0x2004, p));
                 }});
    c.push_back({"0x2005 luma sharpen setup", [] { return dsp_cmd_luma_sharpen_setup(9); },
                 [=] { return one(expect({{0, 4, 0x2005}, {4, 1, 9}})); }});
    // Starting one byte into the table gives the block 0x22 to 0x04, the 18 bytes at indices 1 to
    // 18. BYTES and BYTES + 1 can't both be even addresses, so between this case and the next one
    // the matrix senders also meet an odd source pointer.
    c.push_back({"0x2006 RGB to RGB setup", [] { return dsp_cmd_rgb_to_rgb_setup(BYTES + 1); },
                 [=] {
                     block b = expect({{0, 4, 0x2006}});
                     std::memcpy(&b[4], BYTES + 1, 18);
                     return one(b);
                 }});
    c.push_back({"0x2007 RGB to YUV setup", [] { return dsp_cmd_rgb_to_yuv_setup(BYTES); },
                 [=] {
                     block b = expect({{0, 4, 0x2007}});
                     std::memcpy(&b[4], BYTES, 24);
                     return one(b);
                 }});
    c.push_back({"0x2009 noise filter setup", [] { return dsp_cmd_noise_filter_setup(0x33); },
                 [=] { return one(expect({{0, 4, 0x2009}, {4, 1, 0x33}})); }});
    c.push_back({"0x200a bad pixel correct setup",
                 [] {
                     // Two addresses go in and are treated differently: bad_pixel_input_addr
                     // arrives masked as 0x05100000, while v7s_thresh_tables_addr is expected
                     // whole, as 0xc5200000.
                     dsp_bad_pixel_t r{};
                     r.dynamic_bad_pixel_enable = 1;
                     r.bad_pixel_input_addr = 0xc5100000;
                     r.bad_pixel_buf_size = 0x800;
                     r.bad_pixel_input_pitch = 0x100;
                     r.window_offset_vertical = 4;
                     r.window_offset_horizontal = 8;
                     r.window_width = 1920;
                     r.window_height = 1080;
                     for (int i = 0; i < 32; i++)
                         r.hot_pixel_thresh[i] = uint8_t(0x40 + i);
                     r.v7s_thresh_tables_addr = 0xc5200000;
                     r.shift0_to_4 = 0x1f1f;
                     r.shift5 = 6;
                     r.mode = 2;
                     return dsp_cmd_bad_pixel_correct_setup(&r);
                 },
                 [=] {
                     block b = expect({{0, 4, 0x200a}, {4, 4, 1}, {8, 4, 0x05100000}, {12, 4, 0x800}, {16, 4, 0x100},
                                       {20, 4, 4}, {24, 4, 8}, {28, 4, 1920}, {32, 4, 1080},
                                       {68, 4, 0xc5200000}, {72, 2, 0x1f1f}, {74, 1, 6}, {75, 1, 2}});
                     // The 32 thresholds fill bytes 36 to 67, holding 0x40 to 0x5f, and end right
                     // before the table address at 68.
                     for (int i = 0; i < 32; i++)
                         b[36 + i] = uint8_t(0x40 + i);
                     return one(b);
                 }});
    c.push_back({"0x200b video fin fout setup",
                 [] {
                     // The first member, 0x9999, has no place in the block; the odd value would be
                     // seen at once if it leaked into one of the two durations.
                     const dsp_fin_fout_t r{0x9999, 30, 45};
                     return dsp_cmd_video_fin_fout_setup(&r);
                 },
                 [=] { return one(expect({{0, 4, 0x200b}, {4, 2, 30}, {6, 2, 45}})); }});
    // Nine bytes are read: four single ones at offsets 4 to 7, two little-endian pairs, and a last
    // byte. Indices 4 and 5 hold 0x55 and 0x66, hence 0x6655.
    c.push_back({"0x200c CFA leakage filter setup", [] { return dsp_cmd_cfa_leakage_filter_setup(BYTES); },
                 [=] {
                     return one(expect({{0, 4, 0x200c}, {4, 4, 0x44332211}, {8, 2, 0x6655}, {10, 2, 0x8877}, {12, 1, 0x99}}));
                 }});
    c.push_back({"0x200d MCTF strength setup", [] { return dsp_cmd_mctf_strength_setup(BYTES); },
                 [=] {
                     block b = expect({{0, 4, 0x200d}});
                     std::memcpy(&b[4], BYTES, 18);
                     return one(b);
                 }});
    // The sender takes a pointer but uses only the first byte; the zeros expected after offset 4
    // prove that 0x22 and the rest are not copied.
    c.push_back({"0x200e slow shutter upsampling rate", [] { return dsp_cmd_slow_shutter_upsampling_rate(BYTES); },
                 [=] { return one(expect({{0, 4, 0x200e}, {4, 1, 0x11}})); }});
    c.push_back({"0x200f sensor repeat frame", [] { return dsp_cmd_sensor_repeat_frame(0xdeadbeef); },
                 [=] { return one(expect({{0, 4, 0x200f}, {4, 4, 0xdeadbeef}})); }});
    // Each source byte is widened to a 32-bit word of its own, and from index 4 on each pair is
    // too: bytes 0x55 and 0x66 become the word 0x6655 at offset 20. Ten source bytes thus fill 28
    // bytes of block.
    c.push_back({"0xf001 cfa noise filter setup", [] { return dsp_cmd_cfa_noise_filter_setup(BYTES); },
                 [=] {
                     return one(expect({{0, 4, 0xf001}, {4, 4, 0x11}, {8, 4, 0x22}, {12, 4, 0x33}, {16, 4, 0x44},
                                        {20, 4, 0x6655}, {24, 4, 0x8877}, {28, 4, 0xaa99}}));
                 }});
    c.push_back({"0xf002 digital gain sat level", [] { return dsp_cmd_digital_gain_sat_level(BYTES); },
                 [=] { return one(expect({{0, 4, 0xf002}, {4, 4, 0x2211}})); }});
    c.push_back({"0xf003 chroma median filter", [] { return dsp_cmd_chroma_median_filter_setup(BYTES); },
                 [=] { return one(expect({{0, 4, 0xf003}, {4, 4, 0x11}})); }});
    c.push_back({"0xf004 luma direction filter", [] { return dsp_cmd_luma_direction_filter_setup(BYTES + 2); },
                 [=] { return one(expect({{0, 4, 0xf004}, {4, 4, 0x33}})); }});
    // Nine single bytes come first, so the closing 16-bit value is read from the odd index 9: 0xaa
    // and 0xbb give 0xbbaa in the word at offset 40.
    c.push_back({"0xf005 luma sharpness setup", [] { return dsp_cmd_luma_sharpness_setup(BYTES); },
                 [=] {
                     return one(expect({{0, 4, 0xf005}, {4, 4, 0x11}, {8, 4, 0x22}, {12, 4, 0x33}, {16, 4, 0x44},
                                        {20, 4, 0x55}, {24, 4, 0x66}, {28, 4, 0x77}, {32, 4, 0x88}, {36, 4, 0x99},
                                        {40, 4, 0xbbaa}}));
                 }});
    c.push_back({"0xf006 main resampler bandwidth", [] { return dsp_cmd_main_resampler_bandwidth(3, 4); },
                 [=] { return one(expect({{0, 4, 0xf006}, {4, 1, 3}, {5, 1, 4}})); }});
    c.push_back({"0xf007 CFA resampler bandwidth", [] { return dsp_cmd_cfa_resampler_bandwidth(5); },
                 [=] { return one(expect({{0, 4, 0xf007}, {4, 1, 5}})); }});
    c.push_back({"0xff00 dsp debug_0",
                 [] {
                     const uint32_t r[1] = {0xc6000000};
                     return dsp_cmd_dsp_debug_0(r);
                 },
                 [=] { return one(expect({{0, 4, 0xff00}, {4, 4, 0x06000000}})); }});
    c.push_back({"0xff01 dsp debug_1",
                 [] {
                     const uint32_t r[1] = {0xc6001000};
                     return dsp_cmd_dsp_debug_1(r);
                 },
                 [=] { return one(expect({{0, 4, 0xff01}, {4, 4, 0x06001000}})); }});
    c.push_back({"generic with three parameters",
                 [] {
                     // The first word is the command code and the count covers only the words
                     // after it, so n = 3 goes with an array of four.
                     const uint32_t w[] = {0x12345678, 1, 2, 3};
                     return dsp_cmd_set_generic(w, 3);
                 },
                 [=] { return one(expect({{0, 4, 0x12345678}, {4, 4, 1}, {8, 4, 2}, {12, 4, 3}})); }});
    c.push_back({"generic with n = 0",
                 [] {
                     // With n = 0 only the code is sent. The 9 is there to show that the word
                     // after it is not read into the block.
                     const uint32_t w[] = {0xff02, 9};
                     return dsp_cmd_set_generic(w, 0);
                 },
                 [=] { return one(expect({{0, 4, 0xff02}})); }});
    c.push_back({"0xff03 dsp special",
                 [] {
                     const uint32_t r[3] = {7, 8, 0xffffffff};
                     return dsp_cmd_special(r);
                 },
                 [=] { return one(expect({{0, 4, 0xff03}, {4, 4, 7}, {8, 4, 8}, {12, 4, 0xffffffff}})); }});
    c.push_back({"0xff04 and 0xff05 AAA statistics debug",
                 [] {
                     dsp_aaa_stat_debug_t r{};
                     r.ae_awb_enb = 1;
                     r.histogram_enb = 2;
                     r.af_enb = 3;
                     r.stat = aaa_record(AAA_OBJ);
                     for (unsigned k = 0; k < 2; k++) {
                         dsp_af_filter_t& f = r.filter[k];
                         // The two filters get bases 0x100 and 0x200, so a value tells which
                         // filter and which field it came from; filter 1's gain[3], for instance,
                         // is 0x203.
                         const uint16_t base = uint16_t(0x100 * (k + 1));
                         f.mode = uint8_t(k + 1);
                         f.stage1_enb = 1;
                         f.stage2_enb = 0;
                         f.stage3_enb = 1;
                         for (int i = 0; i < 7; i++)
                             f.gain[i] = uint16_t(base + i);
                         for (int i = 0; i < 4; i++)
                             f.shift[i] = uint16_t(base + 0x10 + i);
                         f.bias_off = uint16_t(base + 0x20);
                         f.vertical_thresh = uint16_t(base + 0x21);
                         f.fv_horizontal_shift = uint16_t(base + 0x22);
                         f.fv_vertical_shift = uint16_t(base + 0x23);
                         f.fv_horizontal_weight = uint16_t(base + 0x24);
                         f.fv_vertical_weight = uint16_t(base + 0x25);
                         f.horizontal_thresh = uint16_t(base + 0x26);
                     }
                     return dsp_cmd_aaa_statistics_debug(&r);
                 },
                 [=] {
                     std::vector<block> out;
                     // One call queues two blocks, 0xff04 for filter 0 and 0xff05 for filter 1,
                     // both repeating the shared statistics fields.
                     for (uint32_t k = 0; k < 2; k++) {
                         auto p = aaa_common(0x00030201);
                         const uint32_t base = 0x100 * (k + 1);
                         // Mode and the three stage enables take bytes 62 to 65. Byte 64 has no
                         // entry because stage2_enb is 0, which the zeroed block already expects.
                         p.push_back({62, 1, k + 1});
                         p.push_back({63, 1, 1});
                         p.push_back({65, 1, 1});
                         for (uint32_t i = 0; i < 7; i++)
                             p.push_back({66 + 2 * i, 2, base + i});
                         for (uint32_t i = 0; i < 4; i++)
                             p.push_back({80 + 2 * i, 2, base + 0x10 + i});
                         // Seven 16-bit fields in the order they were given base + 0x20 to base +
                         // 0x26, so horizontal_thresh comes last: for filter 1 it is 0x226 at
                         // offset 100.
                         for (uint32_t i = 0; i < 7; i++)
                             p.push_back({88 + 2 * i, 2, base + 0x20 + i});
                         out.push_back(expect_v(0xff04 + k, p));
                     }
                     return out;
                 }});
    c.push_back({"0xff06 bad pixel mask cropping",
                 [] {
                     // The flag takes one byte at offset 4 and byte 5 stays zero, as the 16-bit
                     // values start at offset 6.
                     const dsp_bad_pixel_crop_t r{1, 0x120, 0x34};
                     return dsp_cmd_bad_pixel_mask_cropping(&r);
                 },
                 [=] { return one(expect({{0, 4, 0xff06}, {4, 1, 1}, {6, 2, 0x120}, {8, 2, 0x34}})); }});
    c.push_back({"0xff07 switch vout in encoding", [] { return dsp_cmd_switch_vout_in_encoding(1); },
                 [=] { return one(expect({{0, 4, 0xff07}, {4, 1, 1}})); }});
    c.push_back({"0xff09 dsp rate control", [] { return dsp_cmd_rate_control(2); },
                 [=] { return one(expect({{0, 4, 0xff09}, {4, 1, 2}})); }});
    c.push_back({"0xff0a set video bit rate", [] { return dsp_cmd_set_video_brate(6000000); },
                 [=] { return one(expect({{0, 4, 0xff0a}, {4, 4, 6000000}})); }});
    return c;
}

TEST(DspSenders, EveryBlockByteForByte)
{
    sim::run_in_task([] {
        start_iav();
        // The lookup has to be in place before the statistics cases run, since their expected
        // addresses come from it. It is removed after the loop so that it does not stay installed
        // for whatever runs next.
        dsp_cmd_set_obj_lookup(obj_lookup);
        for (const sender_case& c : sender_cases()) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(c.send(), 0);
            EXPECT_EQ(dsp_cmd_sender_state.last_result, 0);
            const std::vector<block> want = c.expected();
            // Flushing after each case keeps its blocks apart from those of the next, so the count
            // check below sees just what this sender queued.
            const std::vector<block> got = flush();
            // An ASSERT rather than an EXPECT, because the loop below indexes got by the size of
            // want.
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); i++)
                EXPECT_EQ(hex(got[i]), hex(want[i]));
            // The mode reset leaves the queue refusing until a mode change completes.
            if (le32(want[0].data()) == 0x1006) {
                ASSERT_EQ(dsp_cmdq_init(area), 0);
            }
        }
        dsp_cmd_set_obj_lookup(nullptr);
    });
}

// The table senders: vignette sets alternate (the third call uses the first set again) and hold
// the caller's tables; the gamma curves are in their buffers, little-endian, when queued.
TEST(DspSenders, VignetteSetsAlternateAndGammaTablesAreInPlace)
{
    sim::run_in_task([] {
        start_iav();
        std::vector<uint8_t> tables(4 * DSP_VIGNETTE_TABLE_SIZE);
        // i * 7 repeats every 256 bytes and would make the four tables equal; i / 2048 adds the
        // table's number. Byte 0 of the third table is 4096 * 7 + 2, which is 2 after the cut to
        // eight bits, against 0 in the first.
        for (size_t i = 0; i < tables.size(); i++)
            tables[i] = uint8_t(i * 7 + i / 2048);
        dsp_vignette_t r{1, 2, 3, 4, &tables[0], &tables[2048], &tables[4096], &tables[6144], 5};
        // Read before the first call, since either set may be next at this point. With first = 1
        // the three calls are expected to use sets 1, 0 and 1.
        const unsigned first = dsp_vignette_next_set();
        uint32_t addr[3][4];
        for (int call = 0; call < 3; call++) {
            ASSERT_EQ(dsp_cmd_vignette_compensation(&r), 0);
            const std::vector<block> got = flush();
            ASSERT_EQ(got.size(), 1u);
            const unsigned set = (first + unsigned(call)) & 1;
            block want = expect({{0, 4, 0x2003}, {4, 4, 0x04030201}, {24, 1, 5}});
            for (uint32_t i = 0; i < 4; i++) {
                // Parameter buffers 0 to 2 belong to the gamma curves, 3 to 6 to vignette set 0
                // and 7 to 10 to set 1. For set 1, table 3, the index is 3 + 4 + 3 = 10.
                addr[call][i] = buf_addr(3 + set * 4 + i);
                for (uint32_t k = 0; k < 4; k++)
                    want[8 + 4 * i + k] = uint8_t(addr[call][i] >> (8 * k));
                EXPECT_EQ(std::memcmp(iav_cmd_param_buf(3 + set * 4 + i), &tables[2048 * i], 2048), 0);
            }
            EXPECT_EQ(hex(got[0]), hex(want));
        }
        EXPECT_NE(addr[0][0], addr[1][0]);
        EXPECT_EQ(addr[0][0], addr[2][0]);

        std::vector<uint16_t> curves(3 * 256);
        // The values rise by 5 from 0x100 and reach 767 * 5 + 256 = 4091 at the end, so they fit
        // 16 bits without wrapping and no two are alike; a curve in the wrong buffer can't pass.
        for (size_t i = 0; i < curves.size(); i++)
            curves[i] = uint16_t(i * 5 + 0x100);
        ASSERT_EQ(dsp_cmd_gamma_curve_setup(curves.data()), 0);
        const std::vector<block> got = flush();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(hex(got[0]), hex(expect({{0, 4, 0x2008}, {4, 4, buf_addr(0)}, {8, 4, buf_addr(1)}, {12, 4, buf_addr(2)}})));
        for (unsigned c = 0; c < 3; c++) {
            // The buffer is read byte by byte, low byte first, so the check holds for the DSP's
            // order and does not depend on that of the host.
            const uint8_t* buf = iav_cmd_param_buf(c);
            for (unsigned i = 0; i < 256; i++)
                ASSERT_EQ(uint32_t(buf[2 * i] | buf[2 * i + 1] << 8), curves[c * 256 + i]);
        }
    });
}

// Field lines: printed from the block, one per field, only while the command's own switch is
// on; def/ring titles carry "#" or "[default_cmd]:"; ring titles have no prefix.
TEST(DspSenders, FieldLinesFollowTheirSwitch)
{
    sim::run_in_task([] {
        start_iav();
        // The marker goes into the same log as the command output, and log_after returns what
        // follows it, so lines from the setup don't count.
        printk("-- mark cmd only");
        dsp_cmd_log_enable(1);
        ASSERT_EQ(dsp_cmd_noise_filter_setup(3), 0); // idsp: silent
        const dsp_fin_fout_t f{0, 30, 0x2d};
        ASSERT_EQ(dsp_cmd_video_fin_fout_setup(&f), 0); // cmd
        EXPECT_EQ(log_after("-- mark cmd only"),
                  (std::vector<std::string>{"# video fin fout setup command", "DSP_LOG: cmd_code = 0x200B",
                                            "DSP_LOG: fade_in_duration = 0x1E", "DSP_LOG: fade_out_duration = 0x2D"}));

        printk("-- mark idsp");
        dsp_cmd_log_enable(0);
        idsp_cmd_log_enable(1);
        ASSERT_EQ(dsp_cmd_sensor_repeat_frame(2), 0);
        // Twelve little-endian 16-bit values: the matrix 1 to 9, then the offsets 0xfffe, 0x10 and
        // 0xff80. The offsets are signed and are printed widened to 32 bits, so -2 appears as
        // 0xFFFFFFFE and -128 as 0xFFFFFF80.
        const uint8_t yuv[24] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0, 0xfe, 0xff, 0x10, 0, 0x80, 0xff};
        ASSERT_EQ(dsp_cmd_rgb_to_yuv_setup(yuv), 0);
        const dsp_aaa_enable_t e{1, 1, 0};
        // The unknown object adds an error line, which the list below expects ahead of the
        // command's title: the lookup happens before the title is printed.
        const dsp_aaa_stat_t s = aaa_record(99);
        ASSERT_EQ(dsp_cmd_aaa_statistics_setup(&s, &e), 0);
        std::vector<std::string> lines = log_after("-- mark idsp");
        std::vector<std::string> want = {"Set sensor repeat frame command", "DSP_LOG: cmd_code = 0x200F",
                                         "DSP_LOG: repeat frame = 0x2", "# RGB to YUV setup command",
                                         "DSP_LOG: cmd_code = 0x2007"};
        // The matrix values stay below 10, so the decimal digits from to_string match the
        // hexadecimal ones in the log.
        for (int i = 0; i < 9; i++)
            want.push_back("DSP_LOG: matrix_values[" + std::to_string(i) + "] = 0x" + std::to_string(i + 1));
        want.insert(want.end(), {"DSP_LOG: y_offset = 0xFFFFFFFE", "DSP_LOG: u_offset = 0x10",
                                 "DSP_LOG: v_offset = 0xFFFFFF80", "ERR: Invalid iav obj",
                                 "# AAA statistics setup command"});
        ASSERT_GE(lines.size(), want.size() + 4);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(want.size())), want);
        // The bit fields of the enables word, shifted down; decimal fields in decimal.
        EXPECT_EQ(lines[want.size()], "DSP_LOG: cmd_code = 0x2004");
        // The enables {1, 1, 0} are ae_awb, af and histogram, which make the word 0x00010001. The
        // af line must say 0x1, not 0x10000.
        EXPECT_EQ(lines[want.size() + 1], "DSP_LOG: ae_awb_enb = 0x1");
        EXPECT_EQ(lines[want.size() + 2], "DSP_LOG: histogram_enb = 0x0");
        EXPECT_EQ(lines[want.size() + 3], "DSP_LOG: af_enb = 0x1");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "DSP_LOG: ae_awb_tile_width = 160"), lines.end());
        flush();

        // A refused command (the queue rejects commands during a mode switch): no field lines,
        // -1 kept as the last result.
        ASSERT_EQ(dsp_cmd_reset_operation(), 0);
        // Placed after the reset so that the reset's own output stays out of the comparison. The
        // refused command still prints its title, because that comes before the queue turns it
        // down.
        printk("-- mark refused");
        EXPECT_EQ(dsp_cmd_luma_sharpen_setup(99), -1);
        EXPECT_EQ(dsp_cmd_sender_state.last_result, -1);
        EXPECT_EQ(log_after("-- mark refused"),
                  (std::vector<std::string>{"# luma sharpen setup command", "Reject dsp command 0x2005 during switch mode"}));
        idsp_cmd_log_enable(0);
        ASSERT_EQ(dsp_cmdq_init(area), 0);
    });
}

// With the default-command mode on, def/ring senders append to the default list (the title with
// "[default_cmd]:") and ring senders still use ring 0; 0xff04 and 0xff05 both go to the list.
TEST(DspSenders, DefaultModeFillsTheDefaultList)
{
    sim::run_in_task([] {
        start_iav();
        ASSERT_EQ(dsp_set_default_cmd_mode(1), 0);
        const uint8_t* list = static_cast<const uint8_t*>(dram_virt(dsp_get_default_config_ptr()));
        // The word at offset 4 is the list's count. The list may already hold entries, so the test
        // remembers the starting count and checks only what is added.
        const uint32_t before = le32(list + 4);
        printk("-- mark default");
        idsp_cmd_log_enable(1);
        ASSERT_EQ(dsp_cmd_luma_sharpen_setup(7), 0);
        ASSERT_EQ(dsp_cmd_sensor_repeat_frame(3), 0);
        dsp_aaa_stat_debug_t r{};
        r.stat = aaa_record(AAA_OBJ);
        ASSERT_EQ(dsp_cmd_aaa_statistics_debug(&r), 0);
        idsp_cmd_log_enable(0);
        // Three, though four blocks were made: luma sharpen adds one and the debug statistics two,
        // while the sensor repeat frame went to the ring.
        EXPECT_EQ(le32(list + 4), before + 3);
        block slot;
        // Entries of 128 bytes follow an 8-byte header, so entry n starts at 8 + 128 * n; for n =
        // 1 that is 136.
        std::memcpy(slot.data(), list + 8 + 128 * before, 128);
        EXPECT_EQ(hex(slot), hex(expect({{0, 4, 0x2005}, {4, 1, 7}})));
        EXPECT_EQ(le32(list + 8 + 128 * (before + 1)), 0xff04u);
        EXPECT_EQ(le32(list + 8 + 128 * (before + 2)), 0xff05u);
        const std::vector<std::string> lines = log_after("-- mark default");
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "[default_cmd]: luma sharpen setup command");
        const std::vector<block> ring = flush();
        ASSERT_EQ(ring.size(), 1u);
        EXPECT_EQ(le32(ring[0].data()), 0x200fu);
        dsp_set_default_cmd_mode(0);
    });
}

// The no-delay slots: enable bits 1 then 4 sends masks 0x1 and 0x5, disable 1 sends 0x4, all with
// the same buffer; the white-balance slot holds R, G2, G1, B; a slot whose bit is off refuses.
TEST(DspSenders, NoDelaySlots)
{
    sim::run_in_task([] {
        start_iav();
        // The buffer address is zero until the first enable; from then on it must stay the same,
        // which is checked again after the flush.
        EXPECT_EQ(dsp_no_delay_buf_get(), 0u);
        ASSERT_EQ(dsp_cmd_enable_no_delay(1), 0);
        const uint32_t base = dsp_no_delay_buf_get();
        ASSERT_NE(base, 0u);
        EXPECT_EQ(base % 32, 0u);
        ASSERT_EQ(dsp_cmd_enable_no_delay(4), 0);
        ASSERT_EQ(dsp_cmd_disable_no_delay(1), 0);
        const std::vector<block> got = flush();
        ASSERT_EQ(got.size(), 3u);
        // The enable bits accumulate: 1, then 1 | 4 = 5, then 5 with bit 1 taken out = 4. The
        // white-balance and Bayer steps below rely on that final mask.
        const uint8_t masks[3] = {0x1, 0x5, 0x4};
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(hex(got[i]), hex(expect({{0, 4, 0xff08}, {4, 1, masks[i]}, {8, 4, base}})));
        EXPECT_EQ(dsp_no_delay_buf_get(), base);

        const uint32_t wb[4] = {0x111, 0x222, 0x333, 0x444};
        ASSERT_EQ(dsp_no_delay_wb_gain(wb), 0);
        // Slots are 32 bytes apart, so slot 2 is at base + 64 and its enable bit is 4, the one
        // still on. The two middle gains change places: wb[2] lands in word 1 and wb[1] in word 2.
        const uint32_t* slot2 = static_cast<const uint32_t*>(dram_virt(base + 64));
        EXPECT_EQ(slot2[0], 0x111u);
        EXPECT_EQ(slot2[1], 0x333u);
        EXPECT_EQ(slot2[2], 0x222u);
        EXPECT_EQ(slot2[3], 0x444u);

        printk("-- mark bayer");
        const uint32_t bayer[1] = {3};
        // The Bayer pattern lives in slot 0, whose bit was turned off above. The refusal must come
        // before the write, so the slot's first word is expected to be still 0 rather than 3.
        EXPECT_EQ(dsp_no_delay_bayer_pattern(bayer), -1);
        EXPECT_EQ(*static_cast<const uint32_t*>(dram_virt(base)), 0u);
        EXPECT_EQ(log_after("-- mark bayer"), std::vector<std::string>{"Not enable dsp bayerpattern turbo command"});
        EXPECT_EQ(flush().size(), 0u); // the slot writers queue nothing
    });
}

} // namespace dsp_senders_test
