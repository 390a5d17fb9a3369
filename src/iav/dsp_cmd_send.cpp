/*
 * Queues a finished DSP command block and logs it from the bytes of that same block. dsp_cmd_send
 * picks the default-command list or ring 0 from the description's shape, keeps the queue's answer
 * in dsp_cmd_sender_state, and for an accepted command walks the field table, where field_value
 * extracts a number and print_field formats it. A separately installed lookup gives the set-up
 * senders an object's buffer bounds.
 */
#include "src/iav/dsp_cmd_block.h"

#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/dsp_ctrl_cmds.h"

namespace {

dsp_cmd_obj_bits_fn obj_lookup = nullptr;

uint32_t field_value(const dsp_cmd_field_t& f, const dsp_cmd_blk& blk, uint32_t off)
{
    uint32_t v = f.width == 1 ? blk.get8(off) : f.width == 2 ? blk.get16(off) : blk.get32(off);
    // A bit count of 0 keeps the whole width. The 32-bit case is split off because shifting 1u by
    // 32 is undefined. With shift 24 and bits 4, 0x21030204 gives 1.
    if (f.bits)
        v = (v >> f.shift) & (f.bits >= 32 ? 0xffffffffu : (1u << f.bits) - 1);
    return v;
}

void print_field(const dsp_cmd_field_t& f, const char* name, int index, uint32_t v)
{
    int32_t sv = int32_t(v);
    // The sign comes from the top bit of the width, not of a bit range: a signed 2-byte 0xFFFE
    // prints as -2, or as 0xFFFFFFFE in hexadecimal.
    if (f.is_signed)
        sv = f.width == 1 ? int32_t(int8_t(v)) : f.width == 2 ? int32_t(int16_t(v)) : int32_t(v);
    if (index < 0) {
        if (f.dec)
            printk("DSP_LOG: %s = %d", name, sv);
        else
            printk("DSP_LOG: %s = 0x%X", name, f.is_signed ? uint32_t(sv) : v);
    } else {
        if (f.dec)
            printk("DSP_LOG: %s[%d] = %d", name, index, sv);
        else
            printk("DSP_LOG: %s[%d] = 0x%X", name, index, f.is_signed ? uint32_t(sv) : v);
    }
}

} // namespace

bool dsp_cmd_log_on(dsp_cmd_log log)
{
    switch (log) {
    case dsp_cmd_log::cmd:
        return dsp_cmd_sender_state.cmd_log != 0;
    case dsp_cmd_log::idsp:
        return dsp_cmd_sender_state.idsp_log != 0;
    case dsp_cmd_log::none:
        break;
    }
    return false;
}

void dsp_cmd_print_fields(const dsp_cmd_desc_t& desc, const dsp_cmd_blk& blk)
{
    printk("DSP_LOG: cmd_code = 0x%X", blk.get32(0));
    for (const dsp_cmd_field_t& f : desc.fields) {
        if (f.count <= 1) {
            print_field(f, f.name, -1, field_value(f, blk, f.offset));
            continue;
        }
        for (int i = 0; i < f.count; i++)
            print_field(f, f.name, i, field_value(f, blk, f.offset + uint32_t(i) * f.width));
    }
}

int dsp_cmd_send(const dsp_cmd_desc_t& desc, const dsp_cmd_blk& blk)
{
    // Read once, as the put may block: title and field lines then follow the same setting.
    const bool log = dsp_cmd_log_on(desc.log);
    int result;
    if (desc.shape == dsp_cmd_shape::def_ring) {
        const bool def = dsp_default_cmd_mode() != 0;
        if (log)
            printk("%s %s", def ? "[default_cmd]:" : "#", desc.title);
        result = def ? dsp_default_cmd_put(blk.data(), desc.length) : dsp_cmd_ring_put(0, blk.data(), desc.length, 0);
        dsp_cmd_sender_state.last_result = result;
    } else {
        result = dsp_cmd_ring_put(0, blk.data(), desc.length, 0);
        dsp_cmd_sender_state.last_result = result;
        if (result >= 0 && log)
            printk("%s", desc.title);
    }
    if (result >= 0 && log)
        dsp_cmd_print_fields(desc, blk);
    return result;
}

void dsp_cmd_set_obj_lookup(dsp_cmd_obj_bits_fn fn) { obj_lookup = fn; }

int dsp_cmd_obj_bits(int obj_id, uint32_t* bits_start, uint32_t* bits_limit)
{
    *bits_start = 0;
    *bits_limit = 0;
    // A failing lookup may have written part of its answer, so both outputs are cleared again.
    if (obj_lookup == nullptr || obj_lookup(obj_id, bits_start, bits_limit) != 0) {
        *bits_start = 0;
        *bits_limit = 0;
        return -1;
    }
    return 0;
}

int dsp_set_debug_level(int, int) { return -1; }
