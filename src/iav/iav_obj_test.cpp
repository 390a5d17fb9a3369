// Bitstream objects: creation and deletion against the pools, role bindings, the encode side's
// frame accounting with wrap-around, peek and removal, and the decode side's space and pointer
// rules, with the DSP's part played by writing descriptors into the ring as it would.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/iav.h"
#include "src/iav/iav_obj.h"
#include "tests/support/core_log_lines.h"

namespace iav_obj_test {

uint8_t* area;

void start()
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
}

bool logged(const std::string& marker, const std::string& line)
{
    const auto l = core_log_after(marker);
    return std::find(l.begin(), l.end(), line) != l.end();
}

// The DSP's side of an encoder object: it writes the next descriptor as the DSP would (its own
// 28-bit address for the data) and the ARM side accounts it.
struct dsp_writer {
    int id;
    uint32_t next_slot = 0;
    uint32_t frame = 0;
    void write(uint32_t data, uint32_t len, uint32_t type)
    {
        const iavobj_t* o = iavobj_get(id);
        const uint32_t slot = next_slot ? next_slot : o->desc_start;
        auto* d = static_cast<bits_info_t*>(dram_virt(slot));
        *d = {frame++, 900 * frame, data & 0x0fffffff, len << 8 | type};
        next_slot = slot + 16 > o->desc_limit ? o->desc_start : slot + 16;
        iavobj_add_encoded_frame(id);
    }
};

TEST(IavObj, CreateRefusesAndLimits)
{
    sim::run_in_task([] {
        start();
        printk("-- mark 24");
        EXPECT_EQ(iavobj_create(0x2000, 24), 0);
        EXPECT_TRUE(logged("-- mark 24", "iavobj_create: desc_buf_len is not multiple of bits_info_t"));
        // A ring of 0 makes an object without descriptors.
        const int no_ring = iavobj_create(0x2000, 0);
        ASSERT_GT(no_ring, 0);
        EXPECT_EQ(iavobj_get(no_ring)->desc_len, 0u);
        EXPECT_EQ(iavobj_get_bits_start(no_ring) % 32, 0u);
        EXPECT_EQ(iavobj_get_bits_limit(no_ring), iavobj_get_bits_start(no_ring) + 0x1fff);
        std::vector<int> ids{no_ring};
        for (int i = 0; i < 8; i++)
            ids.push_back(iavobj_create(0x2000, 64));
        EXPECT_EQ(ids.back(), 9);
        const iavobj_t before = *iavobj_get(3);
        EXPECT_EQ(iavobj_create(0x2000, 64), 0); // a tenth
        EXPECT_EQ(std::memcmp(&before, iavobj_get(3), sizeof before), 0);
        const uint32_t free_before = iav_mpl_max_free();
        for (int id : ids)
            EXPECT_EQ(iavobj_delete(id), 0);
        EXPECT_GT(iav_mpl_max_free(), free_before);
        EXPECT_EQ(iavobj_delete(4), -1);
        EXPECT_EQ(iavobj_get_bits_start(4), 0u);
        EXPECT_EQ(iavobj_get_bits_size(4), -1);
    });
}

TEST(IavObj, RolesExternalUsesAndDeletion)
{
    sim::run_in_task([] {
        start();
        const int a = iavobj_create(0x2000, 64), b = iavobj_create(0x2000, 64), c = iavobj_create(0x2000, 64);
        EXPECT_EQ(iavobj_set_ext_use_mode(a), 0);
        EXPECT_EQ(iavobj_set_ext_use_mode(b), 0);
        EXPECT_EQ(iavobj_set_ext_use_mode(c), -1);
        EXPECT_EQ(iavobj_role_obj(IAVOBJ_EXT1), a);
        EXPECT_EQ(iavobj_role_obj(IAVOBJ_EXT2), b);
        EXPECT_EQ(iavobj_delete(a), 0);
        EXPECT_EQ(iavobj_role_obj(IAVOBJ_EXT1), 0);
        EXPECT_EQ(iavobj_set_ext_use_mode(c), 0);
        EXPECT_EQ(iavobj_role_obj(IAVOBJ_EXT1), c);
        EXPECT_EQ(iavobj_set_role(13, c), -1);

        // Deleting clears every role the object held; its sync record keeps the targets.
        const int v = iavobj_create(0x4000, 1024);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_VID_ENC, v), 0);
        ASSERT_EQ(iavobj_set_notify(5, v, 3), 0);
        ASSERT_EQ(iavobj_set_mem_out(6, v, IAVOBJ_MO_BITS, 0x1000), 0);
        EXPECT_EQ(iavobj_set_mem_out(6, v, 3, 0x1000), -1);
        EXPECT_EQ(iavobj_delete(v), 0);
        EXPECT_EQ(iavobj_role_obj(IAVOBJ_VID_ENC), 0);
        EXPECT_EQ(iavobj_sync(IAVOBJ_VID_ENC)->ft_queue, 5);
        EXPECT_EQ(iavobj_sync(IAVOBJ_VID_ENC)->ft_frames, 3u);
        EXPECT_EQ(iavobj_sync(IAVOBJ_VID_ENC)->mo_param, 0x1000u);
    });
}

// Frames written by the DSP are accounted, peeked in order and removed; a frame that runs past
// the bits limit moves both pointers to start + (last - limit) - 1 and its neighbours.
TEST(IavObj, EncodedFramesWrapAround)
{
    sim::run_in_task([] {
        start();
        const int id = iavobj_create(0x2000, 4 * 16);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_VID_ENC, id), 0);
        const iavobj_t* o = iavobj_get(id);
        const uint32_t start = o->bits_start, limit = o->bits_limit;

        // Before anything: the peek shows a descriptor without length; removal refuses.
        const bits_info_t* none = iavobj_peek_next_frame(id, 1);
        ASSERT_NE(none, nullptr);
        EXPECT_EQ(bits_info_len(*none), 0u);
        printk("-- mark empty");
        EXPECT_EQ(iavobj_remove_next_frame(id), -1);
        EXPECT_TRUE(logged("-- mark empty", "No frame to be removed"));

        dsp_writer dsp{id};
        dsp.write(start, 0x1000, 1);
        dsp.write(start + 0x1000, 0xc00, 3);
        EXPECT_EQ(o->bits_wp, start + 0x1bff);
        EXPECT_EQ(iavobj_check_avail_desc(id), 2);
        EXPECT_EQ(iavobj_check_unsaved_size(id), int32_t((start + 0x1bff + 0x2000 - limit) % 0x2000));
        const bits_info_t* f1 = iavobj_peek_next_frame(id, 1);
        const bits_info_t* f2 = iavobj_peek_next_frame(id, 2);
        EXPECT_EQ(f1->start_addr, start); // widened to the ARM's address
        EXPECT_EQ(f2->len_type, 0xc00u << 8 | 3);
        EXPECT_EQ(bits_info_len(*iavobj_peek_next_frame(id, 3)), 0u);
        ASSERT_EQ(iavobj_remove_next_frame(id), 0);
        EXPECT_EQ(o->bits_rp, start + 0xfff);
        EXPECT_EQ(f1->len_type, 1u); // removal keeps the type, clears the length

        // 0x800 bytes from start + 0x1c00: 0x400 fit, 0x400 wrap to the start.
        dsp.write(start + 0x1c00, 0x800, 3);
        EXPECT_EQ(o->bits_wp, start + 0x3ff);
        ASSERT_EQ(iavobj_remove_next_frame(id), 0);
        ASSERT_EQ(iavobj_remove_next_frame(id), 0);
        EXPECT_EQ(o->bits_rp, start + 0x3ff);
        EXPECT_EQ(iavobj_check_unsaved_size(id), 0);

        // A full ring (four frames, none read) shows all four to the peek.
        for (uint32_t i = 0; i < 4; i++)
            dsp.write(start + 0x400 + 0x100 * i, 0x100, 3);
        EXPECT_EQ(iavobj_check_avail_desc(id), 4);
        for (uint32_t n = 1; n <= 4; n++)
            EXPECT_EQ(iavobj_peek_next_frame(id, n)->start_addr, start + 0x400 + 0x100 * (n - 1)) << n;

        // A frame the DSP places outside the object's buffer moves no bits pointer.
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(iavobj_remove_next_frame(id), 0);
        const uint32_t wp = o->bits_wp;
        printk("-- mark outside");
        dsp.write(0xc0001000, 0x100, 3);
        EXPECT_EQ(o->bits_wp, wp);
        EXPECT_EQ(iavobj_remove_next_frame(id), 0);
        EXPECT_EQ(o->bits_rp, wp);
    });
}

// The decode side: space with the 32-byte gap, pointer updates with wrap, descriptor slots
// refused when full, and the audio pieces.
TEST(IavObj, DecodeSideSpaceAndDescriptors)
{
    sim::run_in_task([] {
        start();
        const int id = iavobj_create(0x2000, 2 * 16);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_AUD_DEC, id), 0);
        const iavobj_t* o = iavobj_get(id);
        EXPECT_EQ(iavobj_query_bits_space(id), 0x2000 - 4);
        struct space_case {
            uint32_t written;
            int32_t space;
        };
        for (const space_case c : {space_case{0x2000 - 20, 0}, space_case{0x2000 - 100, 68}}) {
            ASSERT_EQ(iavobj_flush_buffer(id), 0);
            ASSERT_EQ(iavobj_update_bits_wp(id, c.written), 0);
            EXPECT_EQ(iavobj_query_bits_space(id), c.space) << c.written;
        }
        EXPECT_EQ(iavobj_update_bits_wp(id, 0), -1);
        EXPECT_EQ(iavobj_update_bits_wp(id, 0x2001), -1);
        // Wrap: 0x100 more from 0x1f9b written.
        ASSERT_EQ(iavobj_update_bits_wp(id, 0x100), 0);
        EXPECT_EQ(o->bits_wp, o->bits_start + (0x2000 - 100 + 0x100) - 0x2000 - 1);
        ASSERT_EQ(iavobj_dsp_update_bits_rp(id, 0x100), 0);
        EXPECT_EQ(iavobj_check_undecoded_size(id), int32_t(0x2000 - 100));

        ASSERT_NE(iavobj_get_desc_wp(id), nullptr);
        ASSERT_EQ(iavobj_update_desc_wp(id), 0);
        ASSERT_EQ(iavobj_update_desc_wp(id), 0);
        EXPECT_EQ(o->desc_wp, o->desc_rp); // full: equal pointers, two filled
        EXPECT_EQ(iavobj_get_desc_wp(id), nullptr);
        EXPECT_EQ(iavobj_update_desc_wp(id), -1);
        ASSERT_NE(iavobj_get_desc_rp(id), nullptr);
        EXPECT_EQ(iavobj_update_desc_rp(id), 0);
        EXPECT_EQ(iavobj_update_desc_rp(id), 0);
        EXPECT_EQ(iavobj_check_avail_desc(id), 0);
        EXPECT_EQ(iavobj_update_desc_rp(id), 0); // empty: nothing changes
        EXPECT_EQ(iavobj_get_desc_rp(id), nullptr);

        // Audio pieces: the first from the initial pointer is the start.
        ASSERT_EQ(iavobj_flush_buffer(id), 0);
        EXPECT_EQ(iavobj_set_desc_bitsbuf_size(1, 0x800), 0);
        EXPECT_EQ(iavobj_set_desc_bitsbuf_size(3, 0x800), -1);
        EXPECT_EQ(iavobj_get_desc_bitsbuf(id), o->bits_start);
        EXPECT_EQ(iavobj_get_desc_bitsbuf(id), o->bits_start + 0x800);
        // Only the roles the operation serves.
        EXPECT_EQ(iavobj_peek_next_frame(id, 1), nullptr);
        EXPECT_EQ(iavobj_notify_decode_bits(id, o->bits_start, 1), -1);
    });
}

// A video decoder object tells the DSP about new data with the decode bits update: the data
// start and the last byte written, as DSP addresses.
TEST(IavObj, NotifyDecodeBitsSendsTheUpdate)
{
    sim::run_in_task([] {
        start();
        const int id = iavobj_create(0x4000, 64);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_VID_DEC, id), 0);
        const uint32_t first = iavobj_get_bits_wp(id);
        ASSERT_EQ(iavobj_update_bits_wp(id, 0x300), 0);
        EXPECT_EQ(iavobj_notify_decode_bits(id, first, 0), -1);
        ASSERT_EQ(iavobj_notify_decode_bits(id, first, 2), 0);
        loc_cpu();
        dsp_cmd_ring_flush(0);
        unl_cpu();
        const auto le32 = [](const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); };
        ASSERT_EQ(le32(area + 4), 1u);
        const uint8_t* cmd = area + 8;
        EXPECT_EQ(le32(cmd), 0x5006u);
        EXPECT_EQ(le32(cmd + 4), first & 0x0fffffff);
        EXPECT_EQ(le32(cmd + 8), (first + 0x2ff) & 0x0fffffff);
        EXPECT_EQ(le32(cmd + 12), 2u);
    });
}

// The operations nothing calls yet: the descriptor write pointer moved by a byte count, and the
// checker addresses past the write position and after a given address, all wrapping.
TEST(IavObj, DescriptorCopiesAndCheckerAddresses)
{
    sim::run_in_task([] {
        start();
        const int id = iavobj_create(0x2000, 4 * 16);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_VID_DEC, id), 0);
        const iavobj_t* o = iavobj_get(id);
        const uint32_t bs = o->bits_start, bl = o->bits_limit;

        struct checker_case {
            const char* name;
            uint32_t written; // bytes written before
            uint32_t bytes;
            uint32_t expect; // offset from the bits start
        };
        const checker_case checkers[] = {
            {"from the start", 0, 0x10, 0x10},
            {"to the last byte", 0, 0x1fff, 0x1fff},
            {"wrapping", 0x1ff0, 0x20, 0x10},
            {"a whole buffer comes round", 0x100, 0x2000, 0x100},
        };
        for (const checker_case& c : checkers) {
            ASSERT_EQ(iavobj_flush_buffer(id), 0);
            if (c.written) {
                ASSERT_EQ(iavobj_update_bits_wp(id, c.written), 0);
            }
            EXPECT_EQ(iavobj_get_checker_addr(id, c.bytes), bs + c.expect) << c.name;
        }
        EXPECT_EQ(iavobj_get_next_checker_addr(id, bs + 5), bs + 6);
        EXPECT_EQ(iavobj_get_next_checker_addr(id, bl), bs);
        printk("-- mark checker");
        EXPECT_EQ(iavobj_get_next_checker_addr(id, bl + 1), IAVOBJ_BAD_ADDR);
        EXPECT_EQ(iavobj_get_checker_addr(9, 0), IAVOBJ_BAD_ADDR);
        EXPECT_TRUE(logged("-- mark checker", "ERR: iavobj get next checker address API"));
        EXPECT_TRUE(logged("-- mark checker", "ERR: iavobj get checker address API"));

        // Descriptor copies: whole slots, wrapping, never more than the ring holds.
        ASSERT_EQ(iavobj_flush_buffer(id), 0);
        struct copy_case {
            const char* name;
            uint32_t bytes;
            int result;
            int32_t filled;
            uint32_t wp_offset; // last byte of the newest slot, from the ring's start
        };
        const copy_case copies[] = {
            {"zero", 0, -1, 0, 63},
            {"not whole slots", 24, -1, 0, 63},
            {"two slots, wrapping from the limit", 32, 0, 2, 31},
            {"more than is free", 48, -1, 2, 31},
            {"the rest, to the limit", 32, 0, 4, 63},
            {"a full ring", 16, -1, 4, 63},
        };
        for (const copy_case& c : copies) {
            EXPECT_EQ(iavobj_copy_desc(id, c.bytes), c.result) << c.name;
            EXPECT_EQ(iavobj_check_avail_desc(id), c.filled) << c.name;
            EXPECT_EQ(o->desc_wp, o->desc_start + c.wp_offset) << c.name;
        }
        printk("-- mark copy");
        const int enc = iavobj_create(0x2000, 64);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_VID_ENC, enc), 0);
        EXPECT_EQ(iavobj_copy_desc(enc, 16), -1); // not a decoder object
        EXPECT_TRUE(logged("-- mark copy", "ERR: iavobj copy desc into buffer API"));
        EXPECT_EQ(iavobj_copy_desc(id, 0), -1);
        EXPECT_TRUE(logged("-- mark copy", "copy desc size is zero"));
    });
}

} // namespace iav_obj_test
