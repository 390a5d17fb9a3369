// Pipes, stall flags and the device status of the still-image transport.
#include "src/usb/sic_status.h"

#include "src/comsvc/printk.h"
#include "src/usb/pd_port.h"

namespace {

// Keeps one flag per stall slot next to the controller's own stall state, which it reaches through
// the callbacks in sic_ep_ops_t. sic_set_stall changes both; sic_device_status and
// sic_clear_all_stalls walk STATUS_PIPES and clear both for the flagged pipes. The flags belong to
// the caller, and nothing here locks them. A pipe number indexes this table and is not the
// framework's index: IntrIn is pipe 4 with index 5. The bounce buffer functions stand apart and
// touch no stall state.
constexpr sic_pipe_t PIPES[SIC_PIPE_COUNT] = {
    {"CtrlOut", 0, 0x00, 0}, {"CtrlIn", 1, 0x00, 0}, {"BulkOut", 2, 0x01, 1},
    {"BulkIn", 3, 0x81, 2},  {"IntrIn", 5, 0x82, 3},
};
// The pipes whose stalls are reported and cleared, in this order (pipe 1 shares pipe 0's slot).
constexpr uint32_t STATUS_PIPES[] = {0, 2, 3, 4};
// Indexed by bRequest - 0x64: 0x66 gives 2, "DevReset".
constexpr const char* REQUESTS[] = {"CancelReq", "GetExtEvtData", "DevReset", "GetDevStatus"};
constexpr uint32_t STATUS_BYTES = 20;

void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

} // namespace

const sic_pipe_t* sic_pipe(uint32_t pipe) { return pipe < SIC_PIPE_COUNT ? &PIPES[pipe] : nullptr; }
const char* sic_pipe_name(uint32_t pipe) { return pipe < SIC_PIPE_COUNT ? PIPES[pipe].name : "UNKNOWN"; }

uint32_t sic_set_stall(sic_stalls_t& s, const sic_ep_ops_t& ep, uint32_t pipe, int on)
{
    const sic_pipe_t* p = sic_pipe(pipe);
    if (!p)
        return SIC_ERR_PIPE;
    s.flag[p->stall_slot] = on != 0;
    if (ep.stall)
        ep.stall(ep.ctx, p->fw_index, on != 0);
    return 0;
}

void sic_clear_all_stalls(sic_stalls_t& s, const sic_ep_ops_t& ep)
{
    for (uint32_t pipe : STATUS_PIPES) {
        const sic_pipe_t& p = PIPES[pipe];
        if (s.flag[p.stall_slot] == 1) {
            s.flag[p.stall_slot] = 0;
            if (ep.stall)
                ep.stall(ep.ctx, p.fw_index, 0);
        }
    }
}

uint32_t sic_device_status(sic_stalls_t& s, const sic_ep_ops_t& ep, uint16_t code, uint8_t* out, uint32_t* length)
{
    if (!out || !length)
        return 0x08000003;
    const bool trace = pd_debug(0x80);
    if (trace) {
        printk("[SIC] GetDeviceStatus");
        printk("[SIC] RespCode: %04x", code);
    }
    uint32_t n = 4;
    for (uint32_t pipe : STATUS_PIPES) {
        const sic_pipe_t& p = PIPES[pipe];
        if (s.flag[p.stall_slot] != 1)
            continue;
        // A flag the controller does not confirm is left out of the list but still dropped below.
        // With pipes 2 and 3 halted the answer is 12 bytes: the four of its head, then 01 00 00 00
        // and 81 00 00 00.
        if (ep.halted && ep.halted(ep.ctx, p.fw_index)) {
            if (trace)
                printk("[SIC] Stalled EP: %d %08x", int(pipe), unsigned(p.ep_addr));
            for (int k = 0; k < 4 && n + 4 <= STATUS_BYTES; k++)
                out[n + k] = k == 0 ? p.ep_addr : 0;
            n += 4;
        } else if (trace) {
            printk("[SIC] Stalled EP Mismatch!!: %d %08x", int(pipe), unsigned(p.ep_addr));
        }
        s.flag[p.stall_slot] = 0;
        if (ep.stall)
            ep.stall(ep.ctx, p.fw_index, 0);
    }
    put16(out, uint16_t(n));
    put16(out + 2, code);
    *length = n;
    return 0;
}

int sic_class_request(uint8_t bRequest)
{
    return bRequest >= 0x64 && bRequest <= 0x67 ? bRequest - 0x64 : -1;
}

const char* sic_class_request_name(int code) { return code >= 0 && code < 4 ? REQUESTS[code] : "UNKNOWN"; }

bool sic_needs_zlp(uint32_t length, uint16_t max_packet)
{
    // Zero counts as full: 0 % 512 is 0, so an empty write gets the packet too, while 500 does
    // not.
    return max_packet != 0 && length % max_packet == 0;
}

uint8_t* sic_bounce_take(sic_bounce_t& b, uint32_t need, const sic_mem_ops_t& mem)
{
    if (b.alignment == 0)
        b.alignment = SIC_BOUNCE_ALIGN;
    if (need <= b.capacity && b.aligned)
        return b.aligned;
    // The old block goes back before the new one is asked for, so its contents are lost; on first
    // use rel is handed a null pointer and must accept it.
    mem.rel(b.raw);
    b.raw = b.aligned = nullptr;
    b.capacity = 0;
    // Keeps the sum from wrapping: 0xFFFFFFFC plus 8 would ask for 4 bytes.
    if (need > UINT32_MAX - b.alignment)
        return nullptr;
    b.raw = static_cast<uint8_t*>(mem.get(need + b.alignment));
    if (!b.raw)
        return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(b.raw);
    // At an address 3 past a boundary this adds (8 - 3) % 8 = 5; on a boundary the outer remainder
    // turns 8 into 0.
    b.aligned = b.raw + ((b.alignment - at % b.alignment) % b.alignment);
    b.capacity = need;
    return b.aligned;
}

void sic_bounce_empty(sic_bounce_t& b, const sic_mem_ops_t& mem)
{
    mem.rel(b.raw);
    b = {nullptr, nullptr, 0, SIC_BOUNCE_ALIGN};
}
