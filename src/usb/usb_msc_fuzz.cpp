// A host's requests to the mass-storage function, on one kept bare machine: a host on the cable,
// stepped by the machine's clock as a host controller is, takes the device through its bus reset
// and configuration (the class starts), then plays the input's requests: command block wrappers
// and data on the bulk OUT endpoint, reads on the bulk IN endpoint, control requests (standard,
// class, vendor) on endpoint 0. The LUN is a drive of 64 blocks in memory.
//
// Input: a speed byte (bit 0 full speed), then requests as the USB host socket has them
// (sim/world/usb_host_socket.h): op, endpoint, two spare bytes, a little-endian 32-bit length
// and, for a bulk OUT or a control transfer, that many bytes (as many as are left). Op 3 bulk
// OUT, op 4 bulk IN of at most length bytes (64 KiB at most), op 5 a control transfer whose
// first eight bytes are the setup packet (a host-to-device data stage sends zeros).
//
// The drive must never be asked for a block outside it, the class must stop cleanly when the
// function is released (no task of it left), and nothing may crash.
#include <cstring>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/usb_dev.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/scardmgr.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/usb/msc.h"
#include "src/usb/msc_internal.h"
#include "src/usb/udc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usbdev_core.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

using bytes = std::vector<uint8_t>;
using sim::usb_handshake;

constexpr uint32_t BLOCKS = 64;
constexpr sim::sim_time FRAME = 125 * sim::US, PACKET_GAP = 2 * sim::US, NAK_RETRY = 20 * sim::US;
constexpr sim::sim_time PATIENCE = 5 * sim::MS;
// After the configuration the host waits as a PC's storage driver does: the class's tasks take
// their start delay (100 ticks) before the first command.
constexpr sim::sim_time SETTLE = 150 * sim::MS;
constexpr uint32_t IN_MAX = 65536;

uint8_t g_disk[BLOCKS * 512];

int disk_read(int, uint8_t* buf, uint32_t block, uint32_t count)
{
    if (uint64_t(block) + count > BLOCKS)
        __builtin_trap(); // the class let an address past the LUN through
    std::memcpy(buf, g_disk + block * 512, count * 512);
    return 0;
}
int disk_write(int, const uint8_t* buf, uint32_t block, uint32_t count)
{
    if (uint64_t(block) + count > BLOCKS)
        __builtin_trap();
    std::memcpy(g_disk + block * 512, buf, count * 512);
    return 0;
}
int disk_status(int, void* rec)
{
    auto* st = static_cast<scardmgr_status_t*>(rec);
    *st = scardmgr_status_t{};
    st->present = 1;
    st->sectors = BLOCKS;
    st->sector_size = 512;
    return 0;
}
int disk_usable(int) { return 1; }
void disk_nop(int) {}
constexpr msc_drive_ops_t DISK = {disk_read, disk_write, disk_status, disk_usable, disk_nop, disk_nop};

struct request {
    enum kind_t { BULK_OUT, BULK_IN, CONTROL } kind;
    bytes data;
    uint32_t max;
};

struct host_model : sim::usb_host_port {
    std::vector<request> script;
    bool full_speed = false;
    bool over = false;
    enum stage_t { IDLE, RESET, SET_ADDRESS, SET_CONFIG, SCRIPT, DONE } stage = IDLE;
    size_t at = 0, off = 0, got_total = 0;
    int ctl_phase = 0;
    bool naking = false;
    sim::sim_time nak_since = 0;
    sim::event_id ev = 0;
    bool settle = false;
    bytes got;

    static sim::usb_dev_model* dev() { return sim::usb_device_connector().device(); }
    size_t mps() const { return full_speed ? 64 : 512; }

    void connection_changed(bool connected) override
    {
        if (ev)
            sim::clock_cancel(ev);
        ev = 0;
        if (!connected || over || stage != IDLE) {
            if (!connected)
                stage = over ? DONE : stage;
            return;
        }
        stage = RESET;
        settle = false;
        begin();
        schedule(FRAME);
    }
    void schedule(sim::sim_time dt)
    {
        ev = sim::clock_in(dt, [this] {
            ev = 0;
            step();
        });
    }
    void begin()
    {
        off = got_total = 0;
        ctl_phase = 0;
        naking = false;
    }
    void next()
    {
        switch (stage) {
        case RESET: stage = SET_ADDRESS; break;
        case SET_ADDRESS: stage = SET_CONFIG; break;
        case SET_CONFIG:
            stage = script.empty() ? DONE : SCRIPT;
            at = 0;
            settle = true;
            break;
        case SCRIPT:
            if (++at >= script.size())
                stage = DONE;
            break;
        default: break;
        }
        begin();
    }
    int control(const uint8_t* s)
    {
        const bool to_host = s[0] & 0x80;
        const size_t length = std::min<size_t>(size_t(s[6] | s[7] << 8), 4096);
        usb_handshake h = usb_handshake::error;
        switch (ctl_phase) {
        case 0:
            h = dev()->setup(std::span<const uint8_t, 8>(s, 8));
            if (h == usb_handshake::ack)
                ctl_phase = length ? 1 : 2;
            break;
        case 1:
            if (to_host) {
                h = dev()->in(0, got);
                if (h == usb_handshake::ack) {
                    got_total += got.size();
                    if (got.size() < 64 || got_total >= length)
                        ctl_phase = 2;
                }
            } else {
                static const uint8_t zeros[64] = {};
                const size_t n = std::min<size_t>(64, length - off);
                h = dev()->out(0, std::span<const uint8_t>(zeros, n));
                if (h == usb_handshake::ack && (off += n) >= length)
                    ctl_phase = 2;
            }
            break;
        default:
            h = to_host ? dev()->out(0, {}) : dev()->in(0, got);
            if (h == usb_handshake::ack)
                return 1;
            break;
        }
        if (h == usb_handshake::nak)
            return 2;
        return h == usb_handshake::ack ? 0 : -1;
    }
    int transaction()
    {
        static constexpr uint8_t SET_ADDR[8] = {0x00, 5, 1, 0, 0, 0, 0, 0};
        static constexpr uint8_t SET_CFG[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
        switch (stage) {
        case RESET: dev()->bus_reset(); return 1;
        case SET_ADDRESS: return control(SET_ADDR);
        case SET_CONFIG: return control(SET_CFG);
        case SCRIPT: {
            const request& r = script[at];
            if (r.kind == request::CONTROL)
                return control(r.data.data());
            if (r.kind == request::BULK_OUT) {
                const size_t n = std::min(mps(), r.data.size() - off);
                const usb_handshake h = dev()->out(1, std::span<const uint8_t>(r.data).subspan(off, n));
                if (h == usb_handshake::nak)
                    return 2;
                if (h != usb_handshake::ack)
                    return -1;
                off += n;
                return off >= r.data.size() ? 1 : 0;
            }
            const usb_handshake h = dev()->in(1, got);
            if (h == usb_handshake::nak)
                return 2;
            if (h != usb_handshake::ack)
                return -1;
            got_total += got.size();
            return got.size() < mps() || got_total >= r.max ? 1 : 0;
        }
        default: return -1;
        }
    }
    void step()
    {
        if (over || stage == IDLE || stage == DONE || !dev() || !dev()->connected())
            return;
        if (settle) {
            settle = false;
            schedule(SETTLE);
            return;
        }
        const int r = transaction();
        if (r == 2) {
            if (!naking) {
                naking = true;
                nak_since = sim::clock_now();
            } else if (sim::clock_now() - nak_since >= PATIENCE) {
                next();
            }
        } else {
            naking = false;
            if (r != 0)
                next();
        }
        if (stage != DONE)
            schedule(r == 2 ? NAK_RETRY : PACKET_GAP);
    }
};

host_model& host()
{
    static host_model h;
    return h;
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

std::vector<request> parse(const uint8_t* p, size_t n)
{
    std::vector<request> s;
    size_t at = 0;
    while (at + 8 <= n && s.size() < 256) {
        const uint8_t op = p[at];
        const uint32_t len = le32(p + at + 4);
        at += 8;
        const size_t take = op == 3 || op == 5 ? std::min<size_t>(len, n - at) : 0;
        bytes d(p + at, p + at + take);
        at += take;
        if (op == 3 && !d.empty())
            s.push_back({request::BULK_OUT, std::move(d), 0});
        else if (op == 4)
            s.push_back({request::BULK_IN, {}, std::min<uint32_t>(std::max<uint32_t>(len, 1), IN_MAX)});
        else if (op == 5 && d.size() >= 8) {
            d.resize(8);
            s.push_back({request::CONTROL, std::move(d), 0});
        }
    }
    return s;
}

sim::harness_options bare_machine()
{
    sim::harness_options o;
    return o;
}

bool g_started;

} // namespace

DASHCAM_FUZZ_TARGET(usb_msc)
{
    if (size < 1)
        return 0;
    host_model& h = host();
    h.script = parse(data + 1, size - 1);
    h.full_speed = data[0] & 1;
    h.over = false;
    h.stage = host_model::IDLE;
    fuzz_support::in_task(
        [&] {
            if (!g_started) {
                comsvc_init();
                irq_manager_init();
                usb_stack_reset();
                usb_start_step();
                g_started = true;
            }
            sim::usb_device_connector().plug(&h, h.full_speed);
            msc_lun_reset(&DISK);
            msc_drive_set_name(0, 'a', "ram");
            msc_drive_set_inquiry(0, "TAVO", "Storage", "v1.0", "");
            msc_drive_set_attr(0, 1, 0);
            msc_lun_add(0);
            usbclass_apply_options(1);
            if (mw_usb_msc_framework_start() != 0)
                __builtin_trap();
            while (h.stage != host_model::DONE && h.stage != host_model::IDLE)
                dly_tsk(1);
            for (int i = 0; i < 5 && h.stage == host_model::IDLE; ++i)
                dly_tsk(1);
            h.over = true;
            usbdev_device_stop();
            udc_soft_disconnect();
            // The class is gone with everything it made.
            if (msc::obj().strg || msc::obj().mng || msc::obj().bulkin || usbdev_running())
                __builtin_trap();
            sim::usb_device_connector().plug(nullptr);
        },
        bare_machine());
    return 0;
}
