// The console agent's server task and the transfers of the console device.
#include "src/comsvc/hostlink/vtty_agent.h"

#include <array>
#include <cstring>

#include "src/comsvc/hostlink/abs_layer.h"
#include "src/comsvc/hostlink/hl_bytes.h"
#include "src/comsvc/hostlink/hl_transport.h"
#include "src/comsvc/hostlink/rt_core.h"
#include "src/comsvc/hostlink/vtty_shell.h"

namespace {

// One open console channel. The pending request belongs to the task waiting in vtty_transfer. In
// reader_state, 0 means neither the reader nor the completion has reached the meeting point, and 1
// means one of them has.
struct vtty_chan_t {
    bool active;
    ID task;
    uint32_t channel;
    vtty_req_t* pending;
    int32_t delivered;
    uint32_t reader_state;
};

struct vtty_state_t {
    uint32_t connected;
    uint32_t mtu;
    std::array<vtty_chan_t, VTTY_CHANNELS> chans;
};

vtty_state_t vt;
std::array<uint32_t, 2> srl_open;

// Callers hold the critical section, as the server and transferring tasks both use the table.
vtty_chan_t* find_channel(uint32_t channel)
{
    for (vtty_chan_t& c : vt.chans) {
        if (c.active && c.channel == channel)
            return &c;
    }
    return nullptr;
}

// Ends a read, whichever side comes first. If the reader has already set the state to 1, it is
// woken; otherwise the 1 set here tells it not to sleep. The request is not touched after the
// section, since the reader may then return and drop it.
void complete_read(vtty_chan_t* c)
{
    vtty_req_t* r = c->pending;
    c->pending = nullptr;
    ID wake = 0;
    {
        rt_crit_guard cs;
        if (c->reader_state == 1) {
            c->reader_state = 0;
            wake = r->task;
        } else {
            c->reader_state = 1;
        }
    }
    if (wake)
        abs_wup_tsk(wake);
}

// Adds one message of read data. The host may split its answer: with a total of 80, pieces of 50
// and 30 bring delivered to 50 and then 80, which completes the read. A total of 0 completes it at
// once.
void input(const uint8_t* msg, size_t n)
{
    const uint32_t channel = hl_get32(msg + 4);
    const int32_t total = int32_t(hl_get32(msg + 12));
    const size_t data = n - VTTY_HDR;
    vtty_chan_t* c = nullptr;
    {
        rt_crit_guard cs;
        c = find_channel(channel);
        if (!c || !c->pending)
            return;
    }
    vtty_req_t* r = c->pending;
    const int32_t wanted = *r->count;
    // The total the host announces is bounded by what the reader asked for, and the bytes by
    // both: nothing is ever copied past the reader's buffer.
    if (total < 0 || total > wanted || int64_t(c->delivered) + int64_t(data) > int64_t(total)) {
        *r->count = -1;
        // The count of -1 marks the read as refused; vtty_transfer turns it into 0 before
        // returning.
        complete_read(c);
        return;
    }
    std::memcpy(r->buffer + c->delivered, msg + VTTY_HDR, data);
    c->delivered += int32_t(data);
    if (c->delivered >= total) {
        *r->count = total;
        complete_read(c);
    }
}

// Handles one host message and returns the status word for its reply. Input is answered with
// VTTY_DONE even when no read was waiting for it.
uint32_t serve(uint8_t* msg, size_t n)
{
    if (n < VTTY_HDR)
        return VTTY_REFUSED;
    const uint32_t cmd = hl_get32(msg);
    switch (cmd) {
    case VTTY_CONNECT:
        if (vt.connected)
            return VTTY_REFUSED;
        vt.connected = 1;
        return VTTY_DONE;
    case VTTY_DISCONNECT: {
        if (!vt.connected)
            return VTTY_REFUSED;
        // Cleared before the host is told, so transfers started during the call are already turned
        // away.
        vt.connected = 0;
        uint8_t req[VTTY_HDR] = {}, rep[VTTY_HDR] = {};
        hl_put32(req, VTTY_DISCONNECTED);
        const int rc = hl_call(HL_HOST_CONSOLE, sizeof req, req, sizeof rep, rep);
        return (rc >= 4 && hl_get32(rep) == 1) ? VTTY_DONE : VTTY_REFUSED;
    }
    case VTTY_OPEN: {
        rt_crit_guard cs;
        const uint32_t channel = hl_get32(msg + 4);
        if (find_channel(channel))
            return VTTY_REFUSED;
        for (vtty_chan_t& c : vt.chans) {
            if (!c.active) {
                // The message's third word names the task the channel belongs to; vtty_transfer
                // looks for that match first.
                c = vtty_chan_t{true, ID(hl_get32(msg + 8)), channel, nullptr, 0, 0};
                return VTTY_DONE;
            }
        }
        return VTTY_REFUSED;
    }
    case VTTY_CLOSE: {
        rt_crit_guard cs;
        vtty_chan_t* c = find_channel(hl_get32(msg + 4));
        if (!c)
            return VTTY_REFUSED;
        c->active = false;
        return VTTY_DONE;
    }
    case VTTY_INPUT: input(msg, n); return VTTY_DONE;
    default: return VTTY_REFUSED;
    }
}

} // namespace

bool vtty_connected() { return vt.connected != 0; }

int vtty_reset(intptr_t)
{
    rt_crit_guard cs;
    for (vtty_chan_t& c : vt.chans)
        c.active = false;
    return 0;
}

// Opens the port, sizes one buffer to the link's message limit and then serves messages without
// end. If the port cannot be opened or the buffer cannot be had, the task sleeps until it is woken
// and tries again.
void vtty_agent_server(VP_INT)
{
    vt.connected = 0;
    for (vtty_chan_t& c : vt.chans)
        c = vtty_chan_t{};
    hl_hook_set(4, vtty_reset);
    for (;;) {
        while (hl_port_open(HL_PORT_VTTY, "vtty_agent_server") == 0)
            abs_slp_tsk();
        vt.mtu = hl_mtu();
        auto* buf = vt.mtu ? static_cast<uint8_t*>(rt_malloc(vt.mtu)) : nullptr;
        if (!buf) {
            hl_port_close(HL_PORT_VTTY);
            abs_slp_tsk();
            continue;
        }
        for (;;) {
            uint16_t max_reply = 0;
            hl_handle_t h{};
            const int n = hl_receive(HL_PORT_VTTY, vt.mtu, buf, &max_reply, &h);
            if (n <= 0)
                continue;
            const uint32_t status = serve(buf, size_t(n));
            uint8_t rep[VTTY_HDR] = {};
            hl_put32(rep, status);
            // A caller with no room for a full header gets an empty reply, not a cut one.
            hl_reply(h.address, h.fragment, max_reply >= VTTY_HDR ? VTTY_HDR : 0, rep);
            // Polled after the reply has been sent, so the host does not wait for the shell's
            // work.
            vtty_shell_poll();
        }
    }
}

// Runs in the calling task. The scratch area holds both request and reply, so for writes it must
// have room for a whole message of vt.mtu bytes. On return the request's count holds the bytes
// really moved.
int vtty_transfer(vtty_req_t* r, void* scratch)
{
    if (!vt.connected)
        return VTTY_OFFLINE;
    vtty_chan_t* c = nullptr;
    {
        rt_crit_guard cs;
        for (vtty_chan_t& ch : vt.chans) {
            if (ch.active && ch.task == r->task) {
                c = &ch;
                break;
            }
        }
        // A task without a channel of its own shares channel 0, if that is open.
        if (!c)
            c = find_channel(0);
    }
    if (!c)
        return VTTY_FAIL;
    auto* msg = static_cast<uint8_t*>(scratch);
    const uint32_t room = vt.mtu - VTTY_HDR;
    if (r->op == 1) {
        const int32_t total = *r->count;
        int32_t done = 0;
        while (done < total) {
            // With room for 100 bytes, 250 go out as 100, 100 and 50. If the host accepts only 60
            // of the first piece, the next one starts at byte 60.
            const uint32_t n = uint32_t(total - done) < room ? uint32_t(total - done) : room;
            hl_put32(msg, VTTY_WRITE);
            hl_put32(msg + 4, c->channel);
            hl_put32(msg + 8, uint32_t(r->task));
            hl_put32(msg + 12, uint32_t(total));
            std::memcpy(msg + VTTY_HDR, r->buffer + done, n);
            const int rc = hl_call(HL_HOST_CONSOLE, VTTY_HDR + n, msg, VTTY_HDR, msg);
            const int32_t accepted = rc >= int(VTTY_HDR) && hl_get32(msg) == 1 ? int32_t(hl_get32(msg + 12)) : 0;
            // Accepting nothing, or more than was sent, ends the write. The loop therefore
            // advances each round and done cannot pass total.
            if (accepted <= 0 || accepted > int32_t(n)) {
                *r->count = done;
                return VTTY_OFFLINE;
            }
            done += accepted;
        }
        *r->count = done;
        return VTTY_OK;
    }
    if (r->op == 2) {
        {
            rt_crit_guard cs;
            if (c->pending) {
                *r->count = 0;
                return VTTY_FAIL;
            }
            // Registered before the host is asked, because the server task may receive the data
            // before the call below returns.
            c->pending = r;
            c->delivered = 0;
            c->reader_state = 0;
        }
        hl_put32(msg, VTTY_READ);
        hl_put32(msg + 4, c->channel);
        hl_put32(msg + 8, uint32_t(r->task));
        hl_put32(msg + 12, uint32_t(*r->count));
        const int rc = hl_call(HL_HOST_CONSOLE, VTTY_HDR, msg, VTTY_HDR, msg);
        if (rc < int(VTTY_HDR) || hl_get32(msg) != 1) {
            rt_crit_guard cs;
            c->pending = nullptr;
            *r->count = 0;
            return VTTY_FAIL;
        }
        bool sleep = false;
        {
            rt_crit_guard cs;
            // The reader's half of the meeting in complete_read: state 0 means the data is not
            // complete yet, so it announces itself and sleeps. State 1 means the read is already
            // finished and no wake-up will come.
            if (c->reader_state == 0) {
                c->reader_state = 1;
                sleep = true;
            }
        }
        if (sleep)
            abs_slp_tsk();
        if (*r->count == -1)
            *r->count = 0;
        return VTTY_OK;
    }
    return VTTY_FAIL;
}

namespace {
// Serves both serial devices: word 0 is the operation, word 3 the buffer and word 4 the address of
// the length, which is replaced by the count moved. Only the first open sets up the port; closing
// leaves it running.
int srl_handler(int port, dev_msg_t* msg)
{
    switch (msg->w[0]) {
    case DEV_OPEN:
        if (!srl_open[port]) {
            board_serial_open(port, 19200, 0x20);
            board_serial_set(port, [] {});
            srl_open[port] = 1;
        }
        return 0;
    case DEV_CLOSE: return srl_open[port] ? 0 : -1;
    case DEV_READ:
    case DEV_WRITE: {
        auto* len = reinterpret_cast<int32_t*>(msg->w[4]);
        const int n = msg->w[0] == DEV_READ
                          ? board_serial_read(port, uint32_t(*len), reinterpret_cast<void*>(msg->w[3]))
                          : board_serial_write(port, uint32_t(*len), reinterpret_cast<const void*>(msg->w[3]));
        *len = n;
        // Moving no bytes is reported as -1, with the length set to 0.
        return n == 0 ? -1 : 0;
    }
    case DEV_CONTROL: return 0;
    default: return -1;
    }
}
} // namespace

int srl0_handler(dev_msg_t* msg) { return srl_handler(0, msg); }
int srl1_handler(dev_msg_t* msg) { return srl_handler(1, msg); }

int srl_register()
{
    srl_open = {};
    const bool a = dev_register("/dev/srl0", DEV_CHAR, srl0_handler) != 0;
    // Tried even when the first registration failed, so one device can still work although the
    // result is -1.
    const bool b = dev_register("/dev/srl1", DEV_CHAR, srl1_handler) != 0;
    return a && b ? 0 : -1;
}
