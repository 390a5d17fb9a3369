// A host on the cable for the USB fuzz targets, stepped by the machine's clock as a host
// controller is: it takes the device through its bus reset, address and configuration, then plays
// a script of requests (bulk OUT, bulk IN, control transfers on endpoint 0).
//
// The script comes from the input as the USB host socket has requests
// (sim/world/usb_host_socket.h): op, endpoint, two spare bytes, a little-endian 32-bit length and,
// for a bulk OUT or a control transfer, that many bytes (as many as are left). Op 3 bulk OUT, op 4
// bulk IN of at most length bytes (64 KiB at most), op 5 a control transfer whose first eight
// bytes are the setup packet; a host-to-device data stage sends the bytes after the setup packet
// when the host plays control data, zeros otherwise.
#pragma once

#include <algorithm>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/usb_dev.h"
#include "src/comsvc/comsvc.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/usb/msc.h"

namespace usb_fuzz {

using bytes = std::vector<uint8_t>;
using sim::usb_handshake;

inline constexpr sim::sim_time FRAME = 125 * sim::US, PACKET_GAP = 2 * sim::US, NAK_RETRY = 20 * sim::US;
inline constexpr sim::sim_time PATIENCE = 5 * sim::MS;
// After the configuration the host waits as a PC's storage driver does: the class's tasks take
// their start delay (100 ticks) before the first command.
inline constexpr sim::sim_time SETTLE = 150 * sim::MS;
inline constexpr uint32_t IN_MAX = 65536;

struct request {
    enum kind_t { BULK_OUT, BULK_IN, CONTROL } kind;
    bytes data;
    uint32_t max;
};

struct host_model : sim::usb_host_port {
    std::vector<request> script;
    bool full_speed = false;
    bool control_data = false; // OUT data stages carry the script's bytes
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
                uint8_t chunk[64] = {};
                const size_t n = std::min<size_t>(64, length - off);
                const bytes& src = script[at].data;
                if (control_data && stage == SCRIPT && src.size() > 8 + off)
                    std::copy_n(src.begin() + long(8 + off), std::min(n, src.size() - 8 - off), chunk);
                h = dev()->out(0, std::span<const uint8_t>(chunk, n));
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

inline host_model& host()
{
    static host_model h;
    return h;
}

inline uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

inline std::vector<request> parse(const uint8_t* p, size_t n, bool control_data = false)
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
            if (!control_data)
                d.resize(8);
            s.push_back({request::CONTROL, std::move(d), 0});
        }
    }
    return s;
}


// Waits (in the camera's task) until the host has played its script, or found no device.
inline void play_out(host_model& h)
{
    while (h.stage != host_model::DONE && h.stage != host_model::IDLE)
        dly_tsk(1);
    for (int i = 0; i < 5 && h.stage == host_model::IDLE; ++i)
        dly_tsk(1);
    h.over = true;
}

// The common services and the "usb" start step, once for the kept machine.
inline void start_stack_once()
{
    static bool started;
    if (started)
        return;
    comsvc_init();
    irq_manager_init();
    usb_stack_reset();
    usb_start_step();
    started = true;
}

} // namespace usb_fuzz
