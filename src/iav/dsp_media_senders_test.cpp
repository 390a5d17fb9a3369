// The encode, still and decode senders' blocks byte for byte, through the real command queue and
// real bitstream objects: each block is queued on ring 0 and a flush copies it into a command
// area, where it is read as the DSP reads it. Then their field lines with the log switch on.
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
#include "src/iav/dsp_cmd_test_util.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/dsp_dec_cmds.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/dsp_still_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_obj.h"
#include "tests/support/core_log_lines.h"

namespace dsp_media_senders_test {

// One expected field of a command block: width bytes at byte offset off, holding value with its
// lowest byte first, as the DSP reads it. The expected blocks below are lists of these, so an
// expectation reads like a table of offset, size and number.
struct put {
    uint32_t off;
    uint32_t width;
    uint32_t value;
};
using dsptest::block;
using dsptest::hex;
using dsptest::le32;

// Builds the expected block from a zeroed one, so a byte that no put names is expected to be zero
// and a sender that writes into a gap fails the comparison. Puts apply in order, and a later one
// overwrites an earlier one at the same offset. For example {8, 2, 1920}, with 1920 = 0x780, sets
// byte 8 to 0x80 and byte 9 to 0x07. Keep width at 4 or less, because value is 32 bits wide and a
// larger shift is undefined, and keep off + width inside the block.
block expect(std::vector<put> puts)
{
    block b{};
    for (const put& p : puts)
        for (uint32_t i = 0; i < p.width; i++)
            b[p.off + i] = uint8_t(p.value >> (8 * i));
    return b;
}

// The command area the queue copies blocks into. start_iav() allocates it and hands it to
// dsp_cmdq_init(), so flush() may be called only after that.
uint8_t* area;

// Returns the log lines after the marker without the interrupt counter lines, which come from
// frame handling and not from a sender. The rfind(..., 0) test matches the prefix alone.
// FieldLines depends on this filter, because it checks exact line counts and positions.
std::vector<std::string> log_after(const std::string& marker)
{
    std::vector<std::string> out;
    for (const std::string& l : core_log_after(marker))
        if (l.rfind("CMD: vdsp_isr_count", 0) != 0)
            out.push_back(l);
    return out;
}

// The blocks the next frame hands the DSP.
std::vector<block> flush() { return dsptest::flush(area); }

// Objects the senders name: an H.264 object (64 KB bits, 1 KB ring), a JPEG object of 1 MB, and
// a second decode source.
struct objects_t {
    // Object ids as iavobj_create() returned them, not pointers; the helpers below look the object
    // up again on each call.
    int h264, jpeg, other;
};
// Filled again by start_iav() in each test. The case lambdas read it when they run, so they see
// the ids of the current set-up.
objects_t obj;

// Keeps the low 28 bits of an address, which is the form most object and buffer addresses take in
// a block: 0xc5123456 becomes 0x05123456.
constexpr uint32_t M28 = 0x0fffffff;
// These four give an object's bits range and descriptor ring range as the DSP should see them. The
// limits are last addresses, not one past the end, which the thumbnail split in the 0x5011 and
// 0x5014 cases relies on.
uint32_t bs(int id) { return iavobj_get(id)->bits_start & M28; }
uint32_t bl(int id) { return iavobj_get(id)->bits_limit & M28; }
uint32_t ds(int id) { return iavobj_get(id)->desc_start & M28; }
uint32_t dl(int id) { return iavobj_get(id)->desc_limit & M28; }
// The quantisation matrix travels by address: a block carries this masked physical address and not
// the 128 matrix bytes, so the block comparison says nothing about the matrix contents.
// QuantMatrixIsInPlaceWhenQueued checks those.
uint32_t qbuf() { return dram_phys(iav_cmd_param_buf(DSP_QUANT_MATRIX_BUF)) & M28; }

// Brings up the log, memory pool, IAV layer and command queue from scratch, so that a test does
// not depend on what an earlier one left. The order matters: the pool comes before the
// allocations, and the area is allocated and zeroed before the queue is initialised on it. Run it
// inside the simulated task, as the tests do.
void start_iav()
{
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
    // Both log switches start off, so the block tests produce no field lines; FieldLines turns the
    // DSP one on where it needs it.
    dsp_cmd_log_enable(0);
    idsp_cmd_log_enable(0);
    // The sizes matter to the cases. The JPEG object's 0x100000 bytes leave room beside the
    // thumbnail's 0xc800 (51200) bytes, while the 0x8000 (32768) bytes of obj.other do not, which
    // BadObjectsGiveZeroBuffers uses.
    obj.h264 = iavobj_create(0x10000, 1024);
    obj.jpeg = iavobj_create(0x100000, 512);
    obj.other = iavobj_create(0x8000, 0);
    // Ids must be above zero, because a zero id stands for a bad object in
    // BadObjectsGiveZeroBuffers.
    ASSERT_GT(obj.h264, 0);
    ASSERT_GT(obj.jpeg, 0);
    ASSERT_GT(obj.other, 0);
}

// The base record for the 0x1002 set-up cases, which change a few fields and send it.
// setup_common() lists the bytes it should produce, so a value changed here must be changed there
// too, and in the field lines that FieldLines looks for.
dsp_h264_encode_setup_t setup_record()
{
    dsp_h264_encode_setup_t r{};
    r.mode = 2;
    r.M = 3;
    r.N = 15;
    r.quality = 4;
    r.average_bitrate = 12000000;
    r.vbr_cntl = 0x11;
    // One word holding six fields, with a different pattern in each part so the log decoding can
    // be checked: 0xC3 in bits 0-7, 0xA5 in bits 8-15, 0x76 in bits 16-23, then 2 in bits 26-27
    // and 9 in bits 28-31. The block carries the word unchanged at byte 16.
    r.rate_control = 0x9876a5c3;
    r.target_storage_space = 0x22;
    // Bit 7 is set on purpose. The set-up block carries just the low seven bits, so 0x85 arrives
    // as 5.
    r.vin_frame_rate = 0x85;
    // Together with mode 2 this value sets bit 7 of byte 42, giving 0x82. The cases with mode 1 or
    // with rate 3 expect the plain number.
    r.vout_frame_rate = 2;
    r.frame_sync = 1;
    r.initial_fade_in_gain = 0x1234;
    r.final_fade_out_gain = 0x5678;
    r.audio_in_freq = 5;
    r.idr_interval = 4;
    r.cpb_user_size = 0x3000;
    r.vbr_cbp_rate = 0x33;
    r.qp_min_on_I = 10;
    r.qp_max_on_I = 40;
    r.qp_min_on_P = 11;
    r.qp_max_on_P = 41;
    r.qp_min_on_B = 12;
    r.qp_max_on_B = 42;
    r.force_intlc_tb_iframe = 1;
    r.custom_level_idc = 0xff; // six bits reach the DSP
    r.h264_obj = uint32_t(obj.h264);
    r.frame_rate_mode = 3; // bit 0
    return r;
}

// The puts that the 0x1002 cases share, matching setup_record(). The command word and the address
// words at bytes 24 to 39, 56 and 60 are left out because they differ between cases. Cases replace
// entries by position, p[0] being the mode at byte 4 and p[10] the vout rate at byte 42, so add
// new entries at the end. Byte 75 is 0xbf: the six level bits 0x3f, with bit 0 of frame_rate_mode
// in bit 7.
std::vector<put> setup_common()
{
    return {{4, 1, 2},          {5, 1, 3},        {6, 1, 15},     {7, 1, 4},      {8, 4, 12000000},
            {12, 4, 0x11},      {16, 4, 0x9876a5c3}, {20, 4, 0x22}, {40, 1, 5},     {41, 1, 5},
            {42, 1, 0x82},      {43, 1, 1},       {44, 2, 0x1234}, {46, 2, 0x5678}, {48, 4, 4},
            {52, 4, 0x3000},    {64, 4, 0x33},    {68, 1, 10},    {69, 1, 40},    {70, 1, 11},
            {71, 1, 41},        {72, 1, 12},      {73, 1, 42},    {74, 1, 1},     {75, 1, 0xbf}};
}

// Appends b to a copy of a. The entries of a keep their positions, which the p[0] and p[10]
// replacements need, and a put in b wins over one in a at the same offset.
std::vector<put> plus(std::vector<put> a, std::initializer_list<put> b)
{
    a.insert(a.end(), b);
    return a;
}

// One sender call with the block it should queue. Both parts are functions, so the record is built
// and the object addresses are looked up when the case runs. EveryBlockByteForByte calls send
// first and expected after the flush.
struct sender_case {
    const char* name;
    std::function<int()> send;
    std::function<block()> expected;
};

// Kept outside the lambdas because records hold a pointer to it, and because the case with both
// rings builds on the values the case before it left here.
cavlc_enc_ctx_t cavlc; // the CAVLC context the set-up cases point to

// The table of cases, run in this order by EveryBlockByteForByte. Most records use a different
// number in each field, so that two swapped offsets show up as a difference. Where a field is
// narrower in the block than in the record, the input carries extra high bits that must not
// arrive.
std::vector<sender_case> cases()
{
    std::vector<sender_case> c;
    c.push_back({"0x1002 primary stream: the object's FIFOs, vout flag for mode 2", [] {
                     const auto r = setup_record();
                     return dsp_cmd_h264_encode_setup(&r);
                 },
                 [] {
                     // Bytes 24 and 28 take the object's bits range, bytes 32 and 36 its
                     // descriptor ring. Bytes 56 and 60 stay zero because the record names no
                     // CAVLC context.
                     return expect(plus(setup_common(), {{0, 4, 0x1002}, {24, 4, bs(obj.h264)}, {28, 4, bl(obj.h264)},
                                                         {32, 4, ds(obj.h264)}, {36, 4, dl(obj.h264)}}));
                 }});
    c.push_back({"0x1002 second stream: no FIFOs even with an object", [] {
                     auto r = setup_record();
                     // The stream selector goes into bit 24 of the command word, which turns
                     // 0x1002 into 0x01001002.
                     r.stream_sel = 1;
                     r.mode = 1;
                     return dsp_cmd_h264_encode_setup(&r);
                 },
                 [] {
                     // No put covers bytes 24 to 39, so those four address words must be zero
                     // although the record still names the H.264 object.
                     auto p = plus(setup_common(), {{0, 4, 0x01001002}});
                     // Replaces the shared mode entry, since this case sends mode 1 where
                     // setup_common() expects 2.
                     p[0] = {4, 1, 1};
                     p[10] = {42, 1, 2}; // mode 1: no flag
                     return expect(p);
                 }});
    c.push_back({"0x1002 CAVLC context without macroblock ring base", [] {
                     auto r = setup_record();
                     // Rate 3 with mode 2 shows that the mode alone does not set the flag: byte 42
                     // is expected to be 3, not 0x83.
                     r.vout_frame_rate = 3;
                     // Clears the whole context so that mb_base is zero, the condition this case
                     // is about.
                     cavlc = {};
                     cavlc.hdr_base = 0xc6000000;
                     cavlc.hdr_limit = 0xc600ffff;
                     cavlc.mb_limit = 0xc601ffff;
                     r.cavlc = &cavlc;
                     return dsp_cmd_h264_encode_setup(&r);
                 },
                 [] {
                     // With mb_base zero the header range is not used: bytes 24 and 28 still hold
                     // the object's bits range, and byte 56 stays zero. The macroblock limit is
                     // sent all the same, masked from 0xc601ffff to 0x0601ffff.
                     auto p = plus(setup_common(), {{0, 4, 0x1002}, {24, 4, bs(obj.h264)}, {28, 4, bl(obj.h264)},
                                                    {32, 4, ds(obj.h264)}, {36, 4, dl(obj.h264)}, {60, 4, 0x0601ffff}});
                     p[10] = {42, 1, 3};
                     return expect(p);
                 }});
    c.push_back({"0x1002 CAVLC context with both rings", [] {
                     auto r = setup_record();
                     // Sets just the missing base. The header range and the macroblock limit are
                     // those the previous case stored in cavlc, so the two cases must stay
                     // together and in this order.
                     cavlc.mb_base = 0xc6010000;
                     r.cavlc = &cavlc;
                     return dsp_cmd_h264_encode_setup(&r);
                 },
                 [] {
                     // Now the context's header range replaces the object's bits range at bytes 24
                     // and 28, while the descriptor ring at bytes 32 and 36 still comes from the
                     // object. The shared entry for byte 42 holds here, because the record keeps
                     // mode 2 and rate 2.
                     return expect(plus(setup_common(), {{0, 4, 0x1002}, {24, 4, 0x06000000}, {28, 4, 0x0600ffff},
                                                         {32, 4, ds(obj.h264)}, {36, 4, dl(obj.h264)},
                                                         {56, 4, 0x06010000}, {60, 4, 0x0601ffff}}));
                 }});
    c.push_back({"0x2125 enable second stream", [] {
                     // The 0xffff in the unused member must not reach the block: byte 8 directly
                     // after the channel word holds the output width.
                     const dsp_second_stream_t r{7, 0xffff, 640, 480, 320, 240};
                     return dsp_cmd_enable_second_stream(&r);
                 },
                 [] {
                     return expect({{0, 4, 0x2125}, {4, 4, 7}, {8, 2, 640}, {10, 2, 480}, {12, 2, 320}, {14, 2, 240}});
                 }});
    c.push_back({"0x3001 video preprocessing, vin rate 0x85", [] {
                     dsp_video_preproc_t r{};
                     r.input_format = 1;
                     r.sensor_id = 2;
                     r.keep_states = 3;
                     // A rate the interrupt factor lookup does not support. The command is queued
                     // all the same, with factor 0 at byte 60.
                     r.vin_frame_rate = 0x85;
                     r.vidcap_w = 1920;
                     r.vidcap_h = 1080;
                     r.main_w = 1280;
                     r.main_h = 720;
                     r.encode_w = 1280;
                     r.encode_h = 720;
                     r.reserved20 = 0xaaaa;
                     r.reserved22 = 0xbbbb;
                     r.preview_w = 720;
                     r.preview_h = 480;
                     r.input_center_x = 0x3c00000;
                     r.input_center_y = 0x21c0000;
                     r.zoom_factor_x = 0x10000;
                     r.zoom_factor_y = 0x10001;
                     r.aaa_data_fifo_start = 0xc5000000; // copied without the mask
                     r.sensor_readout_mode = 9;
                     r.noise_filter_strength = 4;
                     r.image_stabilize_strength = 5;
                     r.bit_resolution = 12;
                     r.bayer_pattern = 2;
                     r.preview_format = 0x83;
                     r.preview_frame_rate = 30;
                     r.vin_decimation_frame_rate = -2;
                     return dsp_cmd_video_preprocessing(&r);
                 },
                 [] {
                     // The word at byte 4 packs four fields, lowest byte first: input format 1,
                     // sensor id 2, keep_states 3 and the vin rate's low seven bits, 5. The rate's
                     // bit 7 arrives separately as the 1 at byte 59. The decimation rate -2
                     // becomes 0xfe in its single byte.
                     return expect({{0, 4, 0x3001},     {4, 4, 0x05030201}, {8, 2, 1920},       {10, 2, 1080},
                                    {12, 2, 1280},      {14, 2, 720},       {16, 2, 1280},      {18, 2, 720},
                                    {20, 2, 0xaaaa},    {22, 2, 0xbbbb},    {24, 2, 720},       {26, 2, 480},
                                    {28, 4, 0x3c00000}, {32, 4, 0x21c0000}, {36, 4, 0x10000},   {40, 4, 0x10001},
                                    {44, 4, 0xc5000000}, {48, 4, 9},        {52, 1, 4},         {53, 1, 5},
                                    {54, 1, 12},        {55, 1, 2},         {56, 1, 0x83},      {57, 1, 30},
                                    {58, 1, 0xfe},      {59, 1, 1},         {60, 1, 0}});
                 }});
    c.push_back({"0x3001 video preprocessing, vin rate 60", [] {
                     dsp_video_preproc_t r{};
                     r.vin_frame_rate = 60;
                     // The rate 60 fills byte 7, hence the shift by 24. It has no bit 7, so byte
                     // 59 stays zero, and the interrupt factor at byte 60 is 2.
                     return dsp_cmd_video_preprocessing(&r);
                 },
                 [] { return expect({{0, 4, 0x3001}, {4, 4, 60u << 24}, {60, 1, 2}}); }});
    c.push_back({"0x3002 fast 3A capture", [] {
                     const dsp_fast_aaa_capture_t r{1920, 1080, 0x12345678, 1};
                     return dsp_cmd_fast_aaa_capture(&r);
                 },
                 [] { return expect({{0, 4, 0x3002}, {4, 2, 1920}, {6, 2, 1080}, {8, 4, 0x12345678}, {12, 1, 1}}); }});
    // The two selectors use separate bits of the command word: stream_sel is bit 24 and second_sel
    // bit 30, so both together turn 0x3004 into 0x41003004.
    c.push_back({"0x3004 h264 encode, both selectors 1", [] {
                     dsp_h264_encode_t r{};
                     r.stream_sel = 1;
                     r.second_sel = 1;
                     r.start_encode_frame_no = 0x10;
                     r.encode_duration = 0xffffffff;
                     r.is_flush = 1;
                     r.sony_avc = 3; // bit 0
                     r.enable_slow_shutter = 2;
                     r.res_rate_min = 3;
                     r.alpha = -1;
                     r.beta = 2;
                     r.en_loop_filter = 1;
                     r.max_upsampling_rate = 4;
                     r.slow_shutter_upsampling_rate = 5;
                     r.frame_cropping_flag = 1;
                     r.frame_crop_left_offset = 0x101;
                     r.frame_crop_right_offset = 0x102;
                     r.frame_crop_top_offset = 0x103;
                     r.frame_crop_bottom_offset = 0x104;
                     r.num_ref_frame = 2;
                     r.byte41 = 0x41;
                     r.byte42 = 0x42;
                     r.height_mjpeg_h264_simultaneous = 480;
                     r.width_mjpeg_h264_simultaneous = 640;
                     r.vui_flags = 0xb3f1;
                     r.aspect_ratio_idc = 255;
                     r.SAR_width = 4;
                     r.SAR_height = 3;
                     r.video_format = 5;
                     r.colour_primaries = 1;
                     r.transfer_characteristics = 6;
                     r.matrix_coefficients = 7;
                     r.chroma_loc = 0x21;
                     r.max_bytes_per_pic_denom = 0xa1;
                     r.max_bits_per_mb_denom = 0xa2;
                     r.log2_max_mv_length_horizontal = 0xa3;
                     r.log2_max_mv_length_vertical = 0xa4;
                     r.num_reorder_frames = 0x203;
                     r.max_dec_frame_buffering = 0x204;
                     r.piv_mode_sel = 9;
                     r.I_IDR_sp_rc_handle_mask = 0xb1;
                     r.IDR_QP_adj_str = 0xb2;
                     r.IDR_class_adj_limit = 0xb3;
                     r.I_QP_adj_str = 0xc1;
                     r.I_class_adj_limit = 0xc2;
                     r.firstGOPstartB = 0xc3;
                     r.au_type = 0xc4;
                     return dsp_cmd_h264_encode(&r);
                 },
                 [] {
                     // The word 0x101 at byte 20 holds is_flush and the lowest bit of sony_avc,
                     // one in each of its two low bytes; the 3 in the record must not arrive
                     // whole. Alpha -1 becomes 0xff at byte 26. The untouched bytes, such as 4 to
                     // 11, 43, 51 and 61 to 63, must be zero.
                     return expect({{0, 4, 0x41003004}, {12, 4, 0x10},      {16, 4, 0xffffffff}, {20, 4, 0x101},
                                    {24, 1, 2},         {25, 1, 3},         {26, 1, 0xff},       {27, 1, 2},
                                    {28, 1, 1},         {29, 1, 4},         {30, 1, 5},          {31, 1, 1},
                                    {32, 2, 0x101},     {34, 2, 0x102},     {36, 2, 0x103},      {38, 2, 0x104},
                                    {40, 1, 2},         {41, 1, 0x41},      {42, 1, 0x42},       {44, 2, 480},
                                    {46, 2, 640},       {48, 2, 0xb3f1},    {50, 1, 255},        {52, 2, 4},
                                    {54, 2, 3},         {56, 1, 5},         {57, 1, 1},          {58, 1, 6},
                                    {59, 1, 7},         {60, 1, 0x21},      {64, 4, 0xa4a3a2a1}, {68, 2, 0x203},
                                    {70, 2, 0x204},     {72, 1, 9},         {76, 4, 0xb3b2b1},   {80, 4, 0xc4c3c2c1}});
                 }});
    c.push_back({"0x3005 encode from memory", [] {
                     dsp_h264_encode_from_memory_t r{};
                     // The eleven 16-bit members from vidcap_w to preview_h follow one another in
                     // the record, so a single loop numbers them 0x100 to 0x10a. A member of
                     // another size or an extra one among them would need this loop and the
                     // matching one below changed.
                     uint16_t* s = &r.vidcap_w;
                     for (int i = 0; i < 11; i++)
                         s[i] = uint16_t(0x100 + i);
                     r.input_center_x = 1;
                     r.input_center_y = 2;
                     r.zoom_factor_x = 3;
                     r.zoom_factor_y = 4;
                     r.num_images = 5;
                     r.h264_bits_fifo_start = 0xc5000000;
                     r.h264_info_fifo_start = 0xc5100000;
                     for (uint32_t i = 0; i < 8; i++)
                         r.extra[i] = 0xe0 + i;
                     return dsp_cmd_h264_encode_from_memory(&r);
                 },
                 [] {
                     // Both FIFO starts are expected with their top bits in place, unlike the
                     // object addresses elsewhere, which are cut to 28 bits. The eleven halfwords
                     // end at byte 25, so bytes 26 and 27 are a zero gap before the word at 28.
                     std::vector<put> p{{0, 4, 0x3005}, {28, 4, 1}, {32, 4, 2}, {36, 4, 3}, {40, 4, 4}, {44, 1, 5},
                                        {48, 4, 0xc5000000}, {52, 4, 0xc5100000}};
                     for (uint32_t i = 0; i < 11; i++)
                         p.push_back({4 + 2 * i, 2, 0x100 + i});
                     for (uint32_t i = 0; i < 8; i++)
                         p.push_back({56 + 4 * i, 4, 0xe0 + i});
                     return expect(p);
                 }});
    c.push_back({"0x3006 bits fifo update: the second word, masked", [] {
                     // The first word, 0x99, is there to show that it is ignored.
                     const uint32_t r[2] = {0x99, 0xc5123456};
                     return dsp_cmd_h264_encode_bits_fifo_update(r);
                 },
                 [] { return expect({{0, 4, 0x3006}, {4, 4, 0x05123456}}); }});
    c.push_back({"0x3007 stop, method 2", [] {
                     const dsp_h264_encode_stop_t r{0, 0, 2};
                     return dsp_cmd_h264_encode_stop(&r);
                 },
                 [] { return expect({{0, 4, 0x3007}, {4, 4, 2}}); }});
    c.push_back({"0x1003 jpeg encode setup with the object", [] {
                     // The second argument of the sender selects the buffers: with 0 the object's
                     // four addresses are sent, and with 1, as in the next case, they are left
                     // zero.
                     dsp_jpeg_encode_setup_t r{};
                     r.chroma_format = 1;
                     for (uint32_t i = 0; i < 128; i++)
                         r.quant_matrix[i] = uint8_t(i + 1);
                     r.frame_rate = 30;
                     r.jpeg_obj = uint32_t(obj.jpeg);
                     return dsp_cmd_jpeg_encode_setup(&r, 0);
                 },
                 [] {
                     return expect({{0, 4, 0x1003}, {4, 1, 1}, {8, 4, bs(obj.jpeg)}, {12, 4, bl(obj.jpeg)},
                                    {16, 4, ds(obj.jpeg)}, {20, 4, dl(obj.jpeg)}, {24, 4, qbuf()}, {28, 1, 30}});
                 }});
    c.push_back({"0x1003 jpeg encode setup, no buffers", [] {
                     dsp_jpeg_encode_setup_t r{};
                     r.chroma_format = 2;
                     r.jpeg_obj = uint32_t(obj.jpeg);
                     // The object named in the record is valid, so the zero words at bytes 8 to 20
                     // come from the argument 1 and not from a failed lookup. The matrix buffer
                     // address is still sent.
                     return dsp_cmd_jpeg_encode_setup(&r, 1);
                 },
                 [] { return expect({{0, 4, 0x1003}, {4, 1, 2}, {24, 4, qbuf()}}); }});
    c.push_back({"0x4001 still capture", [] {
                     dsp_still_capture_t r{};
                     r.output_select = 1;
                     r.input_format = 2;
                     r.vsync_skip = 3;
                     r.resume = 4;
                     r.number_frames_to_capture = 5;
                     // Numbers the twelve 16-bit members that start at vidcap_w in one pass,
                     // giving 0x200 to 0x20b at bytes 12 to 35. It depends on those members being
                     // consecutive in the record.
                     uint16_t* s = &r.vidcap_w;
                     for (int i = 0; i < 12; i++)
                         s[i] = uint16_t(0x200 + i);
                     r.input_center_x = 6;
                     r.input_center_y = 7;
                     r.zoom_factor_x = 8;
                     r.zoom_factor_y = 9;
                     r.sensor_readout_mode = 10;
                     r.sensor_id = 11;
                     r.field_format = 12;
                     r.sensor_resolution = 13;
                     r.sensor_pattern = 14;
                     for (int i = 0; i < 8; i++)
                         r.first_line_field[i] = uint8_t(0x30 + i);
                     // The block has 16 bits for this field, so 0x12340078 arrives as 0x78 at byte
                     // 76.
                     r.thumbnail_active_h = 0x12340078;
                     r.jpeg_obj = uint32_t(obj.jpeg);
                     return dsp_cmd_still_capture(&r, 0);
                 },
                 [] {
                     // Still capture gets the start of the bits buffer and of the descriptor ring
                     // but neither limit, unlike the JPEG set-up. The word at byte 64 packs sensor
                     // id 11, field format 12, resolution 13 and pattern 14, lowest byte first.
                     std::vector<put> p{{0, 4, 0x4001},  {4, 4, 0x04030201}, {8, 4, 5},  {36, 4, 6},
                                        {40, 4, 7},      {44, 4, 8},         {48, 4, 9}, {52, 4, bs(obj.jpeg)},
                                        {56, 4, ds(obj.jpeg)}, {60, 4, 10}, {64, 4, 0x0e0d0c0b}, {76, 2, 0x78}};
                     for (uint32_t i = 0; i < 12; i++)
                         p.push_back({12 + 2 * i, 2, 0x200 + i});
                     for (uint32_t i = 0; i < 8; i++)
                         p.push_back({68 + i, 1, 0x30 + i});
                     return expect(p);
                 }});
    c.push_back({"0x4001 still capture, no buffers", [] {
                     dsp_still_capture_t r{};
                     r.jpeg_obj = uint32_t(obj.jpeg);
                     // With 1 as the second argument even the object's start addresses are
                     // dropped, so with an otherwise zero record the command word is all that
                     // remains.
                     return dsp_cmd_still_capture(&r, 1);
                 },
                 [] { return expect({{0, 4, 0x4001}}); }});
    c.push_back({"0x4002 still processing from memory", [] {
                     dsp_still_from_memory_t r{};
                     r.output_select = 1;
                     r.input_format = 2;
                     r.bayer_pattern = 3;
                     r.resolution = 4;
                     r.input_address = 0xc4000000;
                     r.input_chroma_address = 0xc4100000;
                     r.input_pitch = 0x780;
                     // Both pitches are 16 bits wide in the block. The bit above them in
                     // 0x10000780 must be lost, leaving 0x780.
                     r.input_chroma_pitch = 0x10000780;
                     r.input_h = 1080;
                     r.input_w = 1920;
                     uint16_t* s = &r.main_w;
                     for (int i = 0; i < 10; i++)
                         s[i] = uint16_t(0x300 + i);
                     r.input_center_x = 5;
                     r.input_center_y = 6;
                     r.zoom_factor_x = 7;
                     r.zoom_factor_y = 8;
                     r.thumbnail_active_h = 0x10078;
                     r.jpeg_obj = uint32_t(obj.jpeg);
                     return dsp_cmd_still_processing_from_memory(&r);
                 },
                 [] {
                     // The two input addresses pass unchanged with their top bits, while the
                     // object's addresses at bytes 60 and 64 are masked.
                     std::vector<put> p{{0, 4, 0x4002},     {4, 4, 0x04030201}, {8, 4, 0xc4000000}, {12, 4, 0xc4100000},
                                        {16, 2, 0x780},     {18, 2, 0x780},     {20, 2, 1080},      {22, 2, 1920},
                                        {44, 4, 5},         {48, 4, 6},         {52, 4, 7},         {56, 4, 8},
                                        {60, 4, bs(obj.jpeg)}, {64, 4, ds(obj.jpeg)}, {68, 2, 0x78}};
                     for (uint32_t i = 0; i < 10; i++)
                         p.push_back({24 + 2 * i, 2, 0x300 + i});
                     return expect(p);
                 }});
    c.push_back({"0x4003 jpeg bits fifo update", [] { return dsp_cmd_jpeg_bits_fifo_update(0x05abcdef); },
                 [] { return expect({{0, 4, 0x4003}, {4, 4, 0x05abcdef}}); }});
    c.push_back({"0x4005 jpeg stop", [] { return dsp_cmd_jpeg_stop(); }, [] { return expect({{0, 4, 0x4005}}); }});
    c.push_back({"0x4006 MJPEG capture", [] {
                     // The four values start at byte 12; bytes 4 to 11 are not filled by the
                     // sender and must be zero.
                     const dsp_mjpeg_capture_t r{3, 100, 1, 2};
                     return dsp_cmd_mjpeg_capture(&r);
                 },
                 [] { return expect({{0, 4, 0x4006}, {12, 4, 3}, {16, 4, 100}, {20, 1, 1}, {21, 1, 2}}); }});
    c.push_back({"0x4007 video fin fout: the third byte", [] {
                     // The first two bytes, 9 and 8, are decoys: the block must carry the 2 from
                     // index 2.
                     const uint8_t r[3] = {9, 8, 2};
                     return dsp_cmd_video_fin_fout(r);
                 },
                 [] { return expect({{0, 4, 0x4007}, {4, 1, 2}}); }});
    c.push_back({"0x4008 MJPEG with h264", [] {
                     const uint32_t r[1] = {1};
                     return dsp_cmd_mjpeg_with_h264_capture(r);
                 },
                 [] { return expect({{0, 4, 0x4008}, {4, 4, 1}}); }});
    c.push_back({"0x4009 OSD insert", [] {
                     const dsp_osd_insert_t r{1, 0xc4000000, 0xc4100000, 720, 768, 64, 400,
                                              0xc4200000, 0xc4300000, 360, 384, 32, 200};
                     return dsp_cmd_osd_insert(&r);
                 },
                 [] {
                     return expect({{0, 4, 0x4009}, {4, 4, 1}, {8, 4, 0xc4000000}, {12, 4, 0xc4100000}, {16, 2, 720},
                                    {18, 2, 768}, {20, 2, 64}, {22, 2, 400}, {24, 4, 0xc4200000}, {28, 4, 0xc4300000},
                                    {32, 2, 360}, {34, 2, 384}, {36, 2, 32}, {38, 2, 200}});
                 }});
    c.push_back({"0x400a JPEG with h264", [] {
                     const uint32_t r[1] = {0x11};
                     return dsp_cmd_jpeg_with_h264_capture(r);
                 },
                 [] { return expect({{0, 4, 0x400a}, {4, 4, 0x11}}); }});
    c.push_back({"0x4011 cavlc results report: frame_index 2 gives three entries", [] {
                     cavlc = {};
                     cavlc.frame_index = 2;
                     // Fills all the entries the context can hold, not just the three that count,
                     // so a sender that copied too many would leave non-zero bytes where zeros are
                     // expected.
                     for (uint32_t i = 0; i < CAVLC_MAX_RESULTS; i++) {
                         for (uint32_t k = 0; k < 4; k++)
                             cavlc.cat_bits[i][k] = 0x1000 * (i + 1) + k;
                         cavlc.total_bits[i] = 0x9000 + i;
                     }
                     const dsp_cavlc_report_t r{&cavlc};
                     return dsp_cmd_cavlc_results_report(&r);
                 },
                 [] {
                     // The number of results is frame_index + 1, here 3. The block is laid out by
                     // column: the four values of an entry lie 24 bytes apart, and consecutive
                     // entries 4 bytes apart. For i = 1 and k = 2 the offset is 8 + 48 + 4 = 60
                     // and the value 0x2002. The totals follow from byte 104.
                     std::vector<put> p{{0, 4, 0x4011}, {4, 1, 3}};
                     for (uint32_t i = 0; i < 3; i++) {
                         for (uint32_t k = 0; k < 4; k++)
                             p.push_back({8 + 24 * k + 4 * i, 4, 0x1000 * (i + 1) + k});
                         p.push_back({104 + 4 * i, 4, 0x9000 + i});
                     }
                     return expect(p);
                 }});
    c.push_back({"0x4013 OSD blend", [] {
                     dsp_osd_blend_t r{};
                     r.chan_id = 1;
                     r.stream_id = 2;
                     r.enable = 3;
                     r.still_osd = 4;
                     r.osd_addr_y = 0xc4000000;
                     r.osd_addr_uv = 0xc4000100;
                     r.alpha_addr_y = 0xc4000200;
                     r.alpha_addr_uv = 0xc4000300;
                     r.osd_width = 100;
                     // Despite its name this member is sent, and appears at byte 26 between the
                     // width and the height.
                     r.osd_reserved = 0x77;
                     r.osd_height = 50;
                     r.osd_start_x = 10;
                     r.osd_start_y = 20;
                     r.blend_area2_enable = 1;
                     r.blend_area2_width = 21;
                     r.blend_area2_pitch = 22;
                     r.blend_area2_height = 23;
                     r.blend_area2_start_x = 24;
                     r.blend_area2_start_y = 25;
                     r.blend_area2_y_addr = 0xc5000000;
                     r.blend_area2_uv_addr = 0xc5000100;
                     r.blend_area2_alpha_addr = 0xc5000200;
                     r.blend_area3_enable = 1;
                     r.blend_area3_width = 31;
                     r.blend_area3_pitch = 32;
                     r.blend_area3_height = 33;
                     r.blend_area3_start_x = 34;
                     r.blend_area3_start_y = 35;
                     r.blend_area3_y_addr = 0xc6000000;
                     r.blend_area3_uv_addr = 0xc6000100;
                     r.blend_area3_alpha_addr = 0xc6000200;
                     return dsp_cmd_osd_blend(&r);
                 },
                 [] {
                     // The enable bytes at 36 and 60 are each followed by a zero byte, so the
                     // halfwords after them start at 38 and 62. The addresses of all three areas
                     // keep their top bits.
                     return expect({{0, 4, 0x4013},     {4, 4, 0x04030201}, {8, 4, 0xc4000000}, {12, 4, 0xc4000100},
                                    {16, 4, 0xc4000200}, {20, 4, 0xc4000300}, {24, 2, 100},     {26, 2, 0x77},
                                    {28, 2, 50},        {30, 2, 10},        {32, 2, 20},        {36, 1, 1},
                                    {38, 2, 21},        {40, 2, 22},        {42, 2, 23},        {44, 2, 24},
                                    {46, 2, 25},        {48, 4, 0xc5000000}, {52, 4, 0xc5000100}, {56, 4, 0xc5000200},
                                    {60, 1, 1},         {62, 2, 31},        {64, 2, 32},        {66, 2, 33},
                                    {68, 2, 34},        {70, 2, 35},        {72, 4, 0xc6000000}, {76, 4, 0xc6000100},
                                    {80, 4, 0xc6000200}});
                 }});
    c.push_back({"0x4014 interval capture", [] {
                     const dsp_interval_capture_t r{2, 7};
                     return dsp_cmd_interval_capture(&r);
                 },
                 [] { return expect({{0, 4, 0x4014}, {4, 4, 2}, {8, 4, 7}}); }});
    c.push_back({"0x4017 adjust pts and rc: mode byte 3 sets only bit 7", [] {
                     // The mode byte 3 has two bits set, and byte 16 must still be 0x80: its
                     // lowest bit moves to bit 7 and the rest is dropped.
                     const dsp_adjust_pts_rc_t r{25, 4000000, 1000000, 3, 15};
                     return dsp_cmd_adjust_pts_and_rc(&r);
                 },
                 [] {
                     return expect({{0, 4, 0x4017}, {4, 1, 25}, {8, 4, 4000000}, {12, 4, 1000000}, {16, 1, 0x80}, {17, 1, 15}});
                 }});
    c.push_back({"0x4018 frame skip", [] {
                     const dsp_frame_skip_t r{1, 2, 300};
                     return dsp_cmd_encode_frame_skip(&r);
                 },
                 [] { return expect({{0, 4, 0x4018}, {4, 1, 1}, {5, 1, 2}, {8, 4, 300}}); }});
    c.push_back({"0x1004 decode setup, selector 0: object B", [] {
                     // The last member selects the source. With 0 the bits range comes from the
                     // second object, obj.other, although the first one is valid too.
                     dsp_h264_decode_setup_t r{0xc4000000, 2, 3, 4, 5, 0xc4100000, 7, 8, 9, 10,
                                               uint32_t(obj.h264), uint32_t(obj.other), 0};
                     return dsp_cmd_h264_decode_setup(&r);
                 },
                 [] {
                     std::vector<put> p{{0, 4, 0x1004}, {4, 4, bs(obj.other)}, {8, 4, bl(obj.other)}};
                     // The ten words after the object ids' range go out in record order from byte
                     // 12. The two addresses among them keep their top bits.
                     const uint32_t w[10] = {0xc4000000, 2, 3, 4, 5, 0xc4100000, 7, 8, 9, 10};
                     for (uint32_t i = 0; i < 10; i++)
                         p.push_back({12 + 4 * i, 4, w[i]});
                     return expect(p);
                 }});
    c.push_back({"0x1004 decode setup, selector 1: object A", [] {
                     dsp_h264_decode_setup_t r{};
                     r.obj_a = uint32_t(obj.h264);
                     r.obj_b = uint32_t(obj.other);
                     r.dec_source = 1;
                     return dsp_cmd_h264_decode_setup(&r);
                 },
                 [] { return expect({{0, 4, 0x1004}, {4, 4, bs(obj.h264)}, {8, 4, bl(obj.h264)}}); }});
    c.push_back({"0x1005 jpeg decode setup", [] {
                     const dsp_jpeg_decode_setup_t r{1, 2, 3, 0x10, 0x80, 0x81, uint32_t(obj.jpeg)};
                     return dsp_cmd_jpeg_decode_setup(&r);
                 },
                 [] {
                     return expect({{0, 4, 0x1005}, {4, 4, bs(obj.jpeg)}, {8, 4, bl(obj.jpeg)}, {12, 4, 1}, {16, 4, 2},
                                    {20, 4, 3}, {24, 1, 0x10}, {25, 1, 0x80}, {26, 1, 0x81}});
                 }});
    // The background is 0x10, 0x80, 0x80, which is black in video range YCbCr. The bits range
    // stays zero because this sender takes no record and so names no object.
    c.push_back({"0x1005 reset variant: black background, no buffers", [] { return dsp_cmd_jpeg_decode_setup_reset(); },
                 [] { return expect({{0, 4, 0x1005}, {24, 1, 0x10}, {25, 1, 0x80}, {26, 1, 0x80}}); }});
    c.push_back({"0x5002 h264 decode: addresses masked", [] {
                     const dsp_h264_decode_t r{0xc5000000, 0xc500ffff, 3, 4, 5, 6, 7};
                     return dsp_cmd_h264_decode(&r);
                 },
                 [] {
                     return expect({{0, 4, 0x5002}, {4, 4, 0x05000000}, {8, 4, 0x0500ffff}, {12, 4, 3}, {16, 4, 4},
                                    {20, 4, 5}, {24, 4, 6}, {28, 4, 7}});
                 }});
    c.push_back({"0x5003 jpeg decode", [] {
                     const dsp_jpeg_decode_t r{0xc5000000, 0xc500ffff, 1, 2, 3000, 4, 1};
                     return dsp_cmd_jpeg_decode(&r);
                 },
                 [] {
                     return expect({{0, 4, 0x5003}, {4, 4, 0x05000000}, {8, 4, 0x0500ffff}, {12, 1, 1}, {13, 1, 2},
                                    {16, 4, 3000}, {20, 4, 4}, {24, 1, 1}});
                 }});
    c.push_back({"0x5004 raw pic decode", [] {
                     // The picture address is masked here, from 0xc4000000 to 0x04000000, unlike
                     // the input addresses of the still command 0x4002.
                     const dsp_raw_pic_decode_t r{0xc4000000, 1920, 1080, 3840, 1, 2, 3, 4};
                     return dsp_cmd_raw_pic_decode(&r);
                 },
                 [] {
                     return expect({{0, 4, 0x5004}, {4, 4, 0x04000000}, {8, 2, 1920}, {10, 2, 1080}, {12, 2, 3840},
                                    {14, 1, 1}, {15, 1, 2}, {16, 1, 3}, {17, 1, 4}});
                 }});
    c.push_back({"0x5005 rescale postproc", [] {
                     // The sixteen members count from 1 to 16, so the value found at an offset
                     // tells which member landed there.
                     const dsp_rescale_postproc_t r{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
                     return dsp_cmd_rescale_postproc(&r);
                 },
                 [] {
                     return expect({{0, 4, 0x5005}, {4, 2, 1}, {6, 2, 2}, {8, 2, 3}, {10, 2, 4}, {12, 2, 5}, {14, 2, 6},
                                    {16, 4, 7}, {20, 4, 8}, {24, 1, 9}, {25, 1, 10}, {26, 1, 11}, {27, 1, 12},
                                    {28, 2, 13}, {30, 2, 14}, {32, 2, 15}, {34, 2, 16}});
                 }});
    c.push_back({"0x5006 decode bits update", [] {
                     const dsp_decode_bits_update_t r{0xc5000000, 0xc5001fff, 2};
                     return dsp_cmd_decode_bits_update(&r);
                 },
                 [] { return expect({{0, 4, 0x5006}, {4, 4, 0x05000000}, {8, 4, 0x05001fff}, {12, 4, 2}}); }});
    c.push_back({"0x5007 playback speed", [] {
                     const dsp_playback_speed_t r{0x200, 1, 2};
                     return dsp_cmd_h264_playback_speed(&r);
                 },
                 [] { return expect({{0, 4, 0x5007}, {4, 2, 0x200}, {6, 1, 1}, {7, 1, 2}}); }});
    c.push_back({"0x5008 trickplay: the second byte", [] {
                     const uint8_t r[2] = {7, 2};
                     return dsp_cmd_h264_trickplay(r);
                 },
                 [] { return expect({{0, 4, 0x5008}, {4, 1, 2}}); }});
    c.push_back({"0x5009 decode stop: the second byte", [] {
                     const uint8_t r[2] = {7, 1};
                     return dsp_cmd_h264_decode_stop(r);
                 },
                 [] { return expect({{0, 4, 0x5009}, {4, 1, 1}}); }});
    c.push_back({"0x5010 multi scene decode: size to 24 bits, nibbles masked", [] {
                     dsp_multi_scene_decode_t r{};
                     r.total_scenes = 6;
                     r.start_scene_num = 1;
                     r.scene_num = 2;
                     r.end = 0x13;
                     r.fast_mode = 1;
                     // Gives the packed fields more bits than the block has room for: a size of 25
                     // bits, and 0x12 and 0x1f where four bits are kept.
                     for (uint32_t k = 0; k < DSP_MULTI_SCENES; k++)
                         r.scene[k] = {uint16_t(k), uint16_t(k + 1), 160, 120, 0xc5000000 + k, 0x1234567,
                                       uint8_t(0x12), uint8_t(3), uint8_t(0x1f), uint8_t(1)};
                     return dsp_cmd_multi_scene_decode(&r);
                 },
                 [] {
                     // Byte 7 shares its two halves: the low nibble 3 of end 0x13, with fast_mode
                     // 1 above it, gives 0x13.
                     std::vector<put> p{{0, 4, 0x5010}, {4, 4, 0x13020106}};
                     for (uint32_t k = 0; k < DSP_MULTI_SCENES; k++) {
                         // Scenes take 20 bytes each from byte 8. In the word at offset 12 of a
                         // scene the size 0x1234567 is cut to 0x234567, and the top byte is 0x32:
                         // nibble 2 of 0x12 below, 3 above. The word at offset 16 is built in the
                         // same way, f of 0x1f below and 1 above. The source address is not
                         // masked.
                         const uint32_t at = 8 + 20 * k;
                         p.insert(p.end(), {{at, 2, k}, {at + 2, 2, k + 1}, {at + 4, 2, 160}, {at + 6, 2, 120},
                                            {at + 8, 4, 0xc5000000 + k}, {at + 12, 4, 0x32234567}, {at + 16, 4, 0x1f}});
                     }
                     return expect(p);
                 }});
    c.push_back({"0x5011 capture video picture: the 1 MB object split", [] {
                     dsp_capture_video_picture_t r{};
                     r.quant_matrix[0] = 0x55;
                     r.target_pic_width = 1920;
                     r.target_pic_height = 1080;
                     r.pic_structure = 0x102;
                     r.thumbnail_width = 160;
                     r.thumbnail_height = 120;
                     r.strip_height = 8;
                     r.strip_y = 0x10;
                     r.strip_cb = 0x80;
                     r.strip_cr = 0x81;
                     r.jpeg_obj = uint32_t(obj.jpeg);
                     return dsp_cmd_capture_video_picture(&r);
                 },
                 [] {
                     // The last 0xc800 bytes of the object go to the thumbnail and the rest to the
                     // picture. Both ranges are inclusive, so the picture ends at last - 0xc800
                     // and the thumbnail starts one byte later, at last - 0xc7ff. With the last
                     // byte at offset 0xfffff, the picture ends at 0xf37ff and the thumbnail
                     // starts at 0xf3800. The 0x102 in pic_structure arrives as its low byte, 2.
                     const uint32_t start = bs(obj.jpeg), last = bl(obj.jpeg);
                     return expect({{0, 4, 0x5011}, {4, 4, start}, {8, 4, last - 0xc800}, {12, 4, qbuf()},
                                    {16, 2, 1920}, {18, 2, 1080}, {20, 1, 2}, {24, 4, last - 0xc7ff}, {28, 4, last},
                                    {32, 1, 8}, {33, 1, 0x10}, {34, 1, 0x80}, {35, 1, 0x81}, {36, 2, 160}, {38, 2, 120}});
                 }});
    c.push_back({"0x5012 jpeg decode freeze", [] { return dsp_cmd_jpeg_decode_freeze(1); },
                 [] { return expect({{0, 4, 0x5012}, {4, 1, 1}}); }});
    c.push_back({"0x5013 decode cfg", [] {
                     const dsp_h264_decode_cfg_t r{1, 2, 3, 4};
                     return dsp_cmd_h264_decode_cfg(&r);
                 },
                 [] { return expect({{0, 4, 0x5013}, {4, 4, 0x04030201}}); }});
    c.push_back({"0x5014 capture still picture", [] {
                     dsp_capture_still_picture_t r{};
                     r.thumbnail_width = 160;
                     r.thumbnail_height = 120;
                     r.strip_width = 160;
                     r.strip_height = 8;
                     r.strip_y = 0x10;
                     r.strip_cb = 0x80;
                     r.strip_cr = 0x81;
                     r.jpeg_obj = uint32_t(obj.jpeg);
                     return dsp_cmd_capture_still_picture(&r);
                 },
                 [] {
                     // The same split as in 0x5011, but here the four address words lie together
                     // at bytes 4 to 16 and the matrix address moves to byte 32.
                     const uint32_t start = bs(obj.jpeg), last = bl(obj.jpeg);
                     return expect({{0, 4, 0x5014}, {4, 4, start}, {8, 4, last - 0xc800}, {12, 4, last - 0xc7ff},
                                    {16, 4, last}, {20, 2, 160}, {22, 2, 120}, {24, 2, 160}, {26, 2, 8}, {28, 1, 0x10},
                                    {29, 1, 0x80}, {30, 1, 0x81}, {32, 4, qbuf()}});
                 }});
    c.push_back({"0x5015 multi scene setup", [] {
                     const dsp_multi_scene_setup_t r{1, 6, 160, 120};
                     return dsp_cmd_multi_scene_setup(&r);
                 },
                 [] { return expect({{0, 4, 0x5015}, {4, 1, 1}, {5, 1, 6}, {6, 2, 160}, {8, 2, 120}}); }});
    return c;
}

// Runs the table against a single set-up: each case sends one command, and the flush must hand
// over exactly that one block. The blocks are compared as hex text, so a failure prints both in
// readable form.
TEST(DspMediaSenders, EveryBlockByteForByte)
{
    sim::run_in_task([] {
        start_iav();
        for (const sender_case& c : cases()) {
            SCOPED_TRACE(c.name);
            // Fatal on purpose: if nothing was queued there is no block to compare. It leaves the
            // lambda, so later cases do not run after such a failure.
            ASSERT_EQ(c.send(), 0);
            // The senders also store the queue's result in shared state, which must agree with the
            // value returned.
            EXPECT_EQ(dsp_cmd_sender_state.last_result, 0);
            const std::vector<block> got = flush();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(hex(got[0]), hex(c.expected()));
            // No address field the DSP reads as an address carries the ARM's top bits, except the
            // caller-supplied ones copied unchanged.
        }
    });
}

// The quantisation matrix is in its buffer, and cleaned to memory, before the command is queued.
TEST(DspMediaSenders, QuantMatrixIsInPlaceWhenQueued)
{
    sim::run_in_task([] {
        start_iav();
        dsp_capture_still_picture_t r{};
        // The values run from 255 down to 128, so they differ from one another and none is zero; a
        // buffer that was never filled cannot match.
        for (uint32_t i = 0; i < 128; i++)
            r.quant_matrix[i] = uint8_t(255 - i);
        r.jpeg_obj = uint32_t(obj.jpeg);
        ASSERT_EQ(dsp_cmd_capture_still_picture(&r), 0);
        // Compared before the flush, so the copy must have happened inside the sender call and not
        // when the frame hands the block over.
        EXPECT_EQ(std::memcmp(iav_cmd_param_buf(DSP_QUANT_MATRIX_BUF), r.quant_matrix, 128), 0);
        const std::vector<block> got = flush();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(le32(got[0].data() + 32), qbuf());
        // States the rule apart from qbuf(), which applies the mask itself: the top four address
        // bits must be clear.
        EXPECT_EQ(le32(got[0].data() + 32) >> 28, 0u);
    });
}

// Field lines of the ring and def/ring shapes, per-element lines of the CAVLC and scene arrays,
// the unsupported vin rate message without the switch, and the silent decode bits update.
TEST(DspMediaSenders, FieldLines)
{
    sim::run_in_task([] {
        start_iav();
        // The marker separates this step's lines from earlier ones. Each step below prints its
        // own, so its expectations count from the line after it.
        printk("-- mark off");
        dsp_video_preproc_t pre{};
        pre.vin_frame_rate = 0x85;
        // An unsupported rate is reported but is not an error for the caller: the sender returns
        // 0, and the message appears although the log switch is off.
        ASSERT_EQ(dsp_cmd_video_preprocessing(&pre), 0);
        EXPECT_EQ(log_after("-- mark off"), std::vector<std::string>{"video preprocessing command: Unsupported vin frame rate"});

        dsp_cmd_log_enable(1);
        printk("-- mark stop");
        const dsp_h264_encode_stop_t stop{1, 1, 2};
        ASSERT_EQ(dsp_cmd_h264_encode_stop(&stop), 0);
        // Sent between the marker and the check without adding a line to the expected list, which
        // is how the test proves that this sender logs nothing with the switch on.
        const dsp_decode_bits_update_t upd{0xc5000000, 0xc5000fff, 1};
        ASSERT_EQ(dsp_cmd_decode_bits_update(&upd), 0);
        // The logged command code is the complete word, with both selector bits merged into
        // 0x3007.
        EXPECT_EQ(log_after("-- mark stop"),
                  (std::vector<std::string>{"h264 encode_stop command", "DSP_LOG: cmd_code = 0x41003007",
                                            "DSP_LOG: stop_method = 0x2"}));

        printk("-- mark setup");
        auto setup = setup_record();
        ASSERT_EQ(dsp_cmd_h264_encode_setup(&setup), 0);
        std::vector<std::string> lines = log_after("-- mark setup");
        // The field lines outnumber the record's members because packed words are split;
        // rate_control alone accounts for six lines.
        ASSERT_EQ(lines.size(), 2 + 37u); // title, cmd_code, one line per field
        EXPECT_EQ(lines[0], "# h264 encode setup command");
        EXPECT_EQ(lines[1], "DSP_LOG: cmd_code = 0x1002");
        // The log shows what the block carries, not the raw record: 0xff is logged as level 0x3F,
        // frame_rate_mode 3 as 1, and the vout rate 2 as 0x82 with its flag. The first six strings
        // are the parts of 0x9876a5c3.
        for (const char* want : {"DSP_LOG: vbr_setting = 0xC3", "DSP_LOG: allow_I_adv = 0xA5",
                                 "DSP_LOG: cpb_buf_idc = 0x76", "DSP_LOG: en_panic_rc = 0x0",
                                 "DSP_LOG: cpb_cmp_idc = 0x2", "DSP_LOG: fast_rc_idc = 0x9",
                                 "DSP_LOG: vout_frame_rate = 0x82", "DSP_LOG: custom_level_idc = 0x3F",
                                 "DSP_LOG: frame_rate_mode = 0x1"})
            EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;

        printk("-- mark cavlc");
        cavlc = {};
        // Frame index 1 means two results, and entry 1 is the last one that gets logged.
        cavlc.frame_index = 1;
        cavlc.cat_bits[1][2] = 0xabc;
        cavlc.total_bits[1] = 0x777;
        const dsp_cavlc_report_t rep{&cavlc};
        ASSERT_EQ(dsp_cmd_cavlc_results_report(&rep), 0);
        lines = log_after("-- mark cavlc");
        // Three lines come first, for the title, the command code and the number of results. Two
        // entries with four values and a total each add ten more.
        ASSERT_EQ(lines.size(), 13u);
        EXPECT_EQ(lines[0], "# cavlc results report command");
        EXPECT_EQ(lines[2], "DSP_LOG: num_of_cavlc_results = 2");
        EXPECT_EQ(lines[10], "DSP_LOG: cavlcBits_C[1] = 0xABC");
        EXPECT_EQ(lines[12], "DSP_LOG: totCavlcBits[1] = 0x777");

        printk("-- mark scene");
        dsp_multi_scene_decode_t ms{};
        // Marks one scene other than the first, so that the index in the logged text is checked
        // too.
        ms.scene[5].offset_x = 33;
        ms.scene[5].source_base = 0xc5000000;
        ASSERT_EQ(dsp_cmd_multi_scene_decode(&ms), 0);
        lines = log_after("-- mark scene");
        // Both texts are matched literally, including the padding before 33 and the spelling of
        // the names.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "DSP_LOG: scene[5].offset_x =      33"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "DSP_LOG: scenc[5].source_base = 0xC5000000"), lines.end());
        // Turns the switch off again and flushes the commands this test queued, so that they do
        // not stay behind in the ring.
        dsp_cmd_log_enable(0);
        flush();
    });
}

// With the default-command mode on, the def/ring set-ups go to the default list and the ring
// commands still to ring 0.
TEST(DspMediaSenders, DefaultModeSendsSetupsToTheDefaultList)
{
    sim::run_in_task([] {
        start_iav();
        ASSERT_EQ(dsp_set_default_cmd_mode(1), 0);
        // The configuration pointer is an address for the DSP, so it is converted before the test
        // reads through it. The list holds its number of commands in the word at byte 4 and
        // 128-byte blocks from byte 8.
        const uint8_t* list = static_cast<const uint8_t*>(dram_virt(dsp_get_default_config_ptr()));
        // The list need not be empty at this point, so the checks are relative to the number found
        // here.
        const uint32_t before = le32(list + 4);
        const auto setup = setup_record();
        ASSERT_EQ(dsp_cmd_h264_encode_setup(&setup), 0);
        const dsp_h264_encode_t enc{};
        ASSERT_EQ(dsp_cmd_h264_encode(&enc), 0);
        // Two commands were sent and the number grew by one, so just the set-up went to the list.
        // It must be the block at index before: with before = 3 that is byte 8 + 384 = 392.
        EXPECT_EQ(le32(list + 4), before + 1);
        EXPECT_EQ(le32(list + 8 + 128 * before), 0x1002u);
        // The ring must hold the encode command alone; a set-up sent to both places would give two
        // blocks.
        const std::vector<block> ring = flush();
        ASSERT_EQ(ring.size(), 1u);
        EXPECT_EQ(le32(ring[0].data()), 0x3004u);
        // The mode is switched off so that it does not redirect set-up commands sent after this
        // test.
        dsp_set_default_cmd_mode(0);
    });
}

// A bad object gives zero buffer words and one message, and the command still goes; a JPEG
// object without room beside the thumbnail's share gives no split at all.
TEST(DspMediaSenders, BadObjectsGiveZeroBuffers)
{
    sim::run_in_task([] {
        start_iav();
        printk("-- mark bad");
        auto setup = setup_record();
        // Zero cannot be a real id here, since start_iav() checks that the ids it gets are
        // positive.
        setup.h264_obj = 0;
        ASSERT_EQ(dsp_cmd_h264_encode_setup(&setup), 0);
        const auto lines = log_after("-- mark bad");
        // One message for the whole command, although four address words depend on the object.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERR: Invalid iav obj"), 1);
        dsp_capture_still_picture_t cap{};
        cap.jpeg_obj = uint32_t(obj.other); // 32 KB, less than the thumbnail's 50 KB
        ASSERT_EQ(dsp_cmd_capture_still_picture(&cap), 0);
        const std::vector<block> got = flush();
        // Both commands were queued despite their unusable objects, and they arrive in the order
        // they were sent: the set-up first, then the still capture.
        ASSERT_EQ(got.size(), 2u);
        // The bits range and descriptor ring words of the 0x1002 block.
        for (uint32_t off : {24u, 28u, 32u, 36u})
            EXPECT_EQ(le32(got[0].data() + off), 0u) << off;
        // The picture and thumbnail ranges of the 0x5014 block. The object is valid but has 32768
        // bytes against the thumbnail's 51200, so the start of the picture range must be zero as
        // well, not just the thumbnail's.
        for (uint32_t off : {4u, 8u, 12u, 16u})
            EXPECT_EQ(le32(got[1].data() + off), 0u) << off;
    });
}

} // namespace dsp_media_senders_test
