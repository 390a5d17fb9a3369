// A PC's USB download session into the bootloader's download loop, on one kept bare machine: a
// host on the cable, stepped by the machine's clock as a host controller is, takes the device
// through its bus reset and configuration, then plays the input's requests: command blocks and
// images on the bulk OUT endpoint, control requests on endpoint 0, reads of the responses and
// uploads. Between its requests it keeps an IN transfer pending on the bulk IN endpoint, as a
// PC's driver does, so the device never waits its second for a token that will not come.
//
// Input: a mode byte, then the requests as a PC program writes them to the camera's USB host
// socket (sim/world/usb_host_socket.h): op, endpoint, two spare bytes, a little-endian 32-bit
// length and, for a bulk OUT, that many bytes (as many as are left). Op 3 bulk OUT (ending with
// a zero-length packet when the length is a multiple of the packet size), op 4 bulk IN (waits
// for the device's answer), op 5 a control transfer whose first eight bytes are the setup packet;
// ops 1 and 2 (wait, enumerate) the host has done already. The mode byte picks the loop's mode
// (bits 0-2) and a full-speed port (bit 3).
//
// When the requests are used up the host leaves the mode as the download tool does, with a
// zero-length packet (ending any image in flight) and command 0 with the leave flags, repeated
// until the loop returns. The device must never store outside the area it was given nor past
// the image area, and a refused download returns -1, never a count.
#include <cstring>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/regs.h"
#include "sim/soc/uart.h"
#include "sim/soc/usb_dev.h"
#include "src/bld/bld.h"
#include "src/bld/bld_test_console.h"
#include "src/bld/bld_usb.h"
#include "src/bld/bld_usbdl.h"
#include "src/fio/fwfmt/fw_format.h"
#include "src/prog/prog_plat.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

using bytes = std::vector<uint8_t>;
using sim::usb_handshake;

constexpr uint32_t DST = 0xc0200000;
constexpr uint32_t GUARD = 4096;
constexpr uint8_t MARK = 0xa5;
// Below the image area, past the driver's buffers: nothing of the download belongs there.
constexpr uint32_t LOW_GUARD = BLD_IMAGE_LOW - 2 * GUARD;

constexpr sim::sim_time FRAME = 125 * sim::US;
constexpr sim::sim_time PACKET_GAP = 2 * sim::US;
constexpr sim::sim_time NAK_RETRY = 20 * sim::US;
// A request NAKed this long is given up (the device is busy elsewhere or waits for nothing).
constexpr sim::sim_time PATIENCE = 5 * sim::MS;
// An upload the host asks for is read whole: each packet costs the device a fixed spin, so the
// host asks for at most this much in one (the tool reads images back, not the memory).
constexpr uint32_t UPLOAD_MAX = 8192;
// The host goes on asking the loop to end this long: past the device's own waits (a second for
// an IN token), so a loop still running after it never will.
constexpr sim::sim_time LEAVE_PATIENCE = 3 * sim::SEC;

constexpr uint32_t MODES[8] = {USBDL_HOST, USBDL_HOST,   USBDL_UPLOAD, USBDL_IMAGE,
                               USBDL_KERNEL, USBDL_FWPROG, USBDL_HOST,  USBDL_IMAGE};

uint32_t le32(const uint8_t* p) { return fwfmt::get32(p); }

bytes command(uint32_t cmd, uint32_t p2)
{
    bytes b(24, 0);
    fwfmt::put32(b.data(), USBDL_CMD_MAGIC);
    fwfmt::put32(b.data() + 4, cmd);
    fwfmt::put32(b.data() + 8, p2);
    return b;
}

struct request {
    enum kind_t { BULK_OUT, BULK_IN, CONTROL } kind;
    bytes data; // the OUT bytes, or the setup packet
};

// The host controller and the PC program behind it.
struct host_model : sim::usb_host_port {
    std::vector<request> script;
    bool full_speed = false;
    bool session_over = false;

    // Where the session stands.
    enum stage_t { IDLE, RESET, SET_ADDRESS, SET_CONFIG, SCRIPT, LEAVE } stage = IDLE;
    size_t at = 0;          // the request in hand
    sim::sim_time leave_until = 0;
    sim::event_id ev = 0;
    int sessions = 0;
    // The request's progress.
    size_t off = 0;
    bool zlp_owed = false;
    int ctl_phase = 0;      // 0 setup, 1 data, 2 status
    size_t ctl_got = 0;
    sim::sim_time nak_since = 0;
    bool naking = false;
    uint64_t in_short_seen = 0, in_short_waited = 0;
    bytes got;

    static sim::usb_dev_model* dev() { return sim::usb_device_connector().device(); }
    size_t bulk_mps() const { return full_speed ? 64 : 512; }

    void start(std::vector<request> s, bool fs)
    {
        script = std::move(s);
        full_speed = fs;
        session_over = false;
        stage = IDLE;
        sessions = 0;
    }

    void connection_changed(bool connected) override
    {
        if (ev)
            sim::clock_cancel(ev);
        ev = 0;
        stage = IDLE;
        if (!connected || session_over || ++sessions > 4)
            return;
        stage = RESET;
        at = 0;
        in_short_seen = in_short_waited = 0;
        begin_request();
        schedule(FRAME);
    }

    void schedule(sim::sim_time dt)
    {
        ev = sim::clock_in(dt, [this] {
            ev = 0;
            step();
        });
    }

    void begin_request()
    {
        off = 0;
        ctl_phase = 0;
        ctl_got = 0;
        naking = false;
        zlp_owed = false;
        if (stage == SCRIPT && at < script.size() && script[at].kind == request::BULK_OUT) {
            const size_t n = script[at].data.size();
            zlp_owed = n % bulk_mps() == 0;
        }
    }

    void next_stage()
    {
        switch (stage) {
        case RESET: stage = SET_ADDRESS; break;
        case SET_ADDRESS: stage = SET_CONFIG; break;
        case SET_CONFIG:
            stage = script.empty() ? LEAVE : SCRIPT;
            at = 0;
            leave_until = sim::clock_now() + LEAVE_PATIENCE;
            break;
        case SCRIPT:
            if (++at < script.size())
                break;
            stage = LEAVE;
            at = 0;
            leave_until = sim::clock_now() + LEAVE_PATIENCE;
            break;
        case LEAVE:
            if (++at < 3)
                break;
            at = 0;
            if (sim::clock_now() >= leave_until)
                stage = IDLE;
            break;
        default: break;
        }
        begin_request();
    }

    // The pending IN transfer on the bulk IN endpoint: one token a step.
    void poll_bulk_in()
    {
        bytes d;
        if (dev()->in(1, d) == usb_handshake::ack && d.size() < bulk_mps())
            ++in_short_seen;
    }

    // One transaction of a bulk OUT transfer: 1 done, 0 on, 2 NAKed, -1 failed.
    int bulk_out(const bytes& data)
    {
        if (off >= data.size() && !zlp_owed)
            return 1;
        const size_t n = std::min(bulk_mps(), data.size() - off);
        const usb_handshake h = dev()->out(1, std::span<const uint8_t>(data).subspan(off, n));
        if (h == usb_handshake::nak)
            return 2;
        if (h != usb_handshake::ack)
            return -1;
        if (n == 0)
            zlp_owed = false;
        off += n;
        return off >= data.size() && !zlp_owed ? 1 : 0;
    }

    // One transaction of a control transfer (setup, a read of up to wLength, the status stage).
    int control(const uint8_t* setup)
    {
        const bool to_host = setup[0] & 0x80;
        const size_t length = std::min<size_t>(size_t(setup[6] | setup[7] << 8), 4096);
        usb_handshake h = usb_handshake::error;
        switch (ctl_phase) {
        case 0:
            h = dev()->setup(std::span<const uint8_t, 8>(setup, 8));
            if (h == usb_handshake::ack)
                ctl_phase = to_host && length ? 1 : 2;
            break;
        case 1:
            h = dev()->in(0, got);
            if (h == usb_handshake::ack) {
                ctl_got += got.size();
                if (got.size() < 64 || ctl_got >= length)
                    ctl_phase = 2;
            }
            break;
        default:
            if (to_host) {
                h = dev()->out(0, {});
            } else {
                h = dev()->in(0, got);
            }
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
            if (r.kind == request::BULK_OUT)
                return bulk_out(r.data);
            if (r.kind == request::CONTROL)
                return control(r.data.data());
            // A read of the device's answer: done at its short packet.
            if (in_short_seen > in_short_waited) {
                in_short_waited = in_short_seen;
                return 1;
            }
            return 2;
        }
        case LEAVE: {
            if (at == 0) {
                static const bytes none;
                zlp_owed = off == 0;
                return bulk_out(none);
            }
            if (at == 1) {
                static const bytes leave = command(0, 0x11);
                return bulk_out(leave);
            }
            if (in_short_seen > in_short_waited) {
                in_short_waited = in_short_seen;
                return 1;
            }
            return 2;
        }
        default: return -1;
        }
    }

    void step()
    {
        if (session_over || stage == IDLE || !dev() || !dev()->connected())
            return;
        if (stage >= SCRIPT)
            poll_bulk_in();
        const int r = transaction();
        if (r == 2) {
            if (!naking) {
                naking = true;
                nak_since = sim::clock_now();
            } else if (sim::clock_now() - nak_since >= PATIENCE) {
                next_stage(); // the host gives the request up
            }
        } else {
            naking = false;
            if (r != 0)
                next_stage(); // done, or failed (a stall, an error): on to the next
        }
        if (stage != IDLE)
            schedule(r == 2 ? NAK_RETRY : PACKET_GAP);
    }
};

host_model& host()
{
    static host_model h;
    return h;
}

// The requests of the input, as the socket has them.
std::vector<request> parse(const uint8_t* p, size_t n)
{
    std::vector<request> s;
    size_t at = 0;
    while (at + 8 <= n) {
        const uint8_t op = p[at];
        const uint32_t len = le32(p + at + 4);
        at += 8;
        const size_t take = op == 3 || op == 5 ? std::min<size_t>(len, n - at) : 0;
        bytes d(p + at, p + at + take);
        at += take;
        if (op == 3) {
            // The upload a command asks for is kept to what the host reads back (see UPLOAD_MAX).
            if (d.size() >= 24 && le32(d.data()) == USBDL_CMD_MAGIC && le32(d.data() + 4) == 2 &&
                le32(d.data() + 12) == 1 && le32(d.data() + 20) > UPLOAD_MAX)
                fwfmt::put32(d.data() + 20, UPLOAD_MAX);
            s.push_back({request::BULK_OUT, std::move(d)});
        } else if (op == 4) {
            s.push_back({request::BULK_IN, {}});
        } else if (op == 5 && d.size() >= 8) {
            d.resize(8);
            // A descriptor request is a read: the host takes its answer on endpoint 0.
            if (d[1] == 6 && (d[0] & 0x60) == 0)
                d[0] |= 0x80;
            s.push_back({request::CONTROL, std::move(d)});
        }
    }
    return s;
}

struct sink_console : sim::serial_peer {
    void transmit(uint8_t) override {}
    int receive() override { return RX_NONE; }
};

sim::harness_options bare_machine()
{
    sim::harness_options o;
    o.tick = false;
    return o;
}

} // namespace

DASHCAM_FUZZ_TARGET(bld_usbdl)
{
    if (size < 1)
        return 0;
    const uint32_t mode = MODES[data[0] & 7];
    host_model& h = host();
    h.start(parse(data + 1, size - 1), (data[0] & 8) != 0);
    fuzz_support::in_task(
        [&] {
            static sink_console console;
            sim::uart_attach(0, &console);
            uart_init_prog();
            bld_test::fastest_line();
            sim::usb_device_connector().plug(&h, h.full_speed);
            auto* high = static_cast<uint8_t*>(prog_dram(BLD_IMAGE_HIGH));
            auto* low = static_cast<uint8_t*>(prog_dram(LOW_GUARD));
            std::memset(high, MARK, GUARD);
            std::memset(low, MARK, GUARD);
            const int rc = bld_usb_download(DST, 0, mode);
            h.session_over = true;
            if (rc < -1)
                __builtin_trap();
            for (uint32_t i = 0; i < GUARD; ++i)
                if (high[i] != MARK || low[i] != MARK)
                    __builtin_trap();
            // The next input starts from a powered-down port, as a new "usbdl" does.
            bld_usb_shutdown();
            sim::usb_device_connector().plug(nullptr);
            sim::uart_attach(0, nullptr);
        },
        bare_machine());
    return 0;
}
