// The CEC driver: controller start and stop, frame transmit and receive, the message table, the
// builders, the device model and the message task.
//
// The task keeps the events it has been told of: the flag clears every bit when it releases a
// waiter, so a release that carries several events (a plug-in and a message, or an EDID that was
// ready before the plug-in was reported) has each of them handled, none lost.
#include "src/peripheral/cec/cec.h"

#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/task_name.h"
#include "src/peripheral/hdmi/hdmi.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"

namespace {

// Offsets into the HDMI register block. cec_start prints R_START_BIT to R_DIVIDER with a loop that
// relies on their being four bytes apart; R_TX and R_RX are each the first of four words.
enum : uint32_t {
    R_INT_ENABLE = 0x000,
    R_INT_STATUS = 0x004,
    R_CLOCK = 0x00c,
    R_STATUS = 0x014,
    R_CTRL = 0x500,
    R_CEC_STATUS = 0x504,
    R_START_BIT = 0x508,
    R_BIT0 = 0x50c,
    R_BIT1 = 0x510,
    R_DIVIDER = 0x514,
    R_TX = 0x518,
    R_RX = 0x528,
    R_OWN_LA = 0x538,
    R_53C = 0x53c,
    R_544 = 0x544,
};
// Acknowledged by writing the status word back with the bit at 0, as tx_frame and cec_isr do.
constexpr uint32_t INT_DONE = 0x20, INT_NACK = 0x10, INT_RX = 0x08;
constexpr uint32_t CLOCK_CEC = 1u << 2;
constexpr uint32_t ST_HPD = 1u << 1;
// 15 has two meanings in CEC: as a destination it is broadcast, as a sender it is a device without
// an address. Hence the tests of initiator() against BROADCAST, which find senders that cannot be
// answered.
constexpr uint8_t BROADCAST = 15, UNREGISTERED = 15, TV = 0;
// The three logical addresses CEC reserves for recording devices, tried in turn by claim_address.
constexpr uint8_t CANDIDATES[3] = {1, 2, 9};
// Eight characters, which just fills the eight operands the table gives opcode 0x47.
constexpr char OSD_NAME[] = "Tavo Cam";
// Three-letter codes without separators; the dots end the list for cec_msg_set_menu_language.
constexpr char LANGUAGES[] = "chiengjpnrus...";

struct cec_row {
    uint8_t opcode;
    // On sending this is the exact operand count, on receiving the least that is accepted.
    uint8_t operands;
    const char* name;
    uint8_t addressing; // 1 direct, 2 broadcast, 3 either
    uint8_t reply_kind;
    uint8_t reply;
};
// Rows may stand in any order, since find_row scans for the opcode. An opcode without a row can be
// neither sent through build_send nor received.
constexpr cec_row TABLE[] = {
    {0x82, 2, "Active Soure", 2, 0, 0},
    {0x04, 0, "Image View On", 1, 0, 0},
    {0x0D, 0, "Text View On", 1, 0, 0},
    {0x85, 0, "Request Active Source", 2, 1, 0x82},
    {0x80, 4, "Routing Channge", 2, 2, 0},
    {0x81, 2, "Rounting Information", 2, 2, 0},
    {0x86, 2, "Set Stream Path", 2, 2, 0},
    {0x36, 0, "Standby", 3, 0, 0},
    {0x0B, 0, "Record Off", 1, 0, 0},
    {0x09, 1, "Record On", 1, 1, 0x0A},
    {0x0A, 1, "Record Status", 1, 0, 0},
    {0x0F, 0, "Record TV Screen", 1, 0, 0},
    {0x83, 0, "Give Physical Addr", 1, 1, 0x84},
    {0x91, 0, "Get Menu Language", 1, 1, 0x32},
    {0x84, 3, "Report Physical Addr", 2, 0, 0},
    {0x32, 3, "Set Menu Language", 2, 0, 0},
    {0x42, 1, "Deck Control", 1, 0, 0},
    {0x1B, 1, "Deck Status", 1, 0, 0},
    {0x1A, 1, "Give Deck Status", 1, 1, 0x1B},
    {0x41, 1, "Play", 1, 0, 0},
    {0x08, 1, "Give Tuner Device Status", 1, 1, 0x07},
    {0x93, 7, "Select Digital Service", 1, 0, 0},
    {0x07, 8, "Tuner Device Status", 1, 0, 0},
    {0x06, 0, "Tuner Step Decrement", 1, 0, 0},
    {0x05, 0, "Tuner Step Increment", 1, 0, 0},
    {0x87, 3, "Device Vendor ID", 2, 0, 0},
    {0x8C, 0, "Give Device Vendor ID", 1, 1, 0x87},
    {0x89, 0, "Vendor Command", 1, 2, 0},
    {0x8A, 0, "Vendor Remote Btn Down", 1, 2, 0},
    {0x8B, 0, "Vendor Remote Btn Up", 1, 2, 0},
    {0x64, 12, "Set OSD String", 1, 2, 0},
    {0x46, 0, "Give OSD name", 1, 1, 0x47},
    {0x47, 8, "Set OSD name", 1, 0, 0},
    {0x8D, 1, "Menu Request", 1, 1, 0x8E},
    {0x8E, 1, "Menu Status", 1, 0, 0},
    {0x44, 1, "User Control Pressed", 1, 0, 0},
    {0x45, 0, "User Control Released", 1, 0, 0},
    {0x8F, 0, "Give Device Power Status", 1, 1, 0x90},
    {0x90, 1, "Report Power Status", 1, 0, 0},
    {0x00, 2, "Feature Abort", 1, 0, 0},
    {0xFF, 0, "Abort", 1, 1, 0x00},
};
static_assert(sizeof TABLE / sizeof TABLE[0] == 41);

const cec_row* find_row(uint8_t opcode)
{
    for (const cec_row& r : TABLE)
        if (r.opcode == opcode)
            return &r;
    return nullptr;
}

// Shared by the message task, the interrupt handler and the calling tasks.
struct state_t {
    cec_listener_t listeners[4];
    // Kept apart from started, so that a stop and a new start reuse the task and its flag.
    uint32_t task_created;
    ID task_id, flag_id;
    uint32_t divider;
    // The header is in byte 0, the opcode in byte 4 and the operands from byte 5 on.
    cec_frame_t tx;
    // Laid out differently from tx: the opcode is in byte 2 and the operands start at byte 3.
    cec_msg_t rx;
    uint32_t status;
    // la_index is the position in CANDIDATES of the address last claimed; own_la is 15 while none
    // is held.
    uint8_t la_index, own_la, peer_la;
    // 0xffff while no physical address is known.
    uint16_t phys_addr;
    uint8_t tx_len;
    char menu_language[4];
    // hpd_seen is the plug level last reported to the task, and record_la is the own address at
    // the time a recording was requested.
    uint8_t deck_report, deck_info, hpd_seen, record_la;
    FLGPTN pending; // events released and not yet handled
    uint8_t rx_dest; // destination of the last frame read
    bool edid_ready;
} st;
uint32_t started = 0;
cec_dev_t device{};

// 0 is off, 1 standby and 2 on.
uint32_t power() { return st.status & CEC_POWER_MASK; }
void set_power(uint32_t p) { st.status = (st.status & ~CEC_POWER_MASK) | p; }

// Sends one packed frame of len bytes and waits for the outcome; -1 means the NACK bit was raised.
// The caller must be a task, since the function sleeps between polls.
int tx_frame(const uint32_t words[4], unsigned len)
{
    // Leftover result bits are cleared first, or the wait below would take the previous frame's
    // outcome for this one's.
    const uint32_t s = hdmi_reg_read(R_INT_STATUS);
    if (s & (INT_DONE | INT_NACK))
        hdmi_reg_write(R_INT_STATUS, s & ~(INT_DONE | INT_NACK));
    for (unsigned i = 0; i < 4; ++i)
        hdmi_reg_write(R_TX + 4 * i, words[i]);
    // Up to 125 polls 4 ms apart, about half a second, for either of the two low status bits.
    for (int i = 0; i < 125; ++i) {
        if (hdmi_reg_read(R_CEC_STATUS) & 3) {
            dly_tsk(2);
            const uint32_t c = hdmi_reg_read(R_CTRL) & ~(0xfu << 26);
            // The length goes in as len - 1 in bits 26 to 29, so a 16-byte frame fits as 15 and a
            // lone header is 0.
            hdmi_reg_write(R_CTRL, c | ((len - 1) & 0xf) << 26 | 1u << 30);
            break;
        }
        dly_tsk(4);
    }
    uint32_t s2 = 0;
    // Up to about a second for the done bit.
    for (int i = 0; i < 1000; ++i) {
        s2 = hdmi_reg_read(R_INT_STATUS);
        if (s2 & INT_DONE)
            break;
        dly_tsk(1);
    }
    hdmi_reg_clear(R_CTRL, 0xfu << 26);
    return (s2 & INT_NACK) ? -1 : 0;
}

// Packs the frame into four words, first byte on top, skipping bytes 1 to 3 of the record. With i
// = 5, byte 12 goes to word 2 shifted by 16. An Active Source from address 1 with physical address
// 0x1000 starts as 0x1f821000.
int send_msg(const cec_frame_t& f, unsigned len)
{
    uint32_t words[4] = {};
    words[0] = uint32_t(f.bytes[0]) << 24 | uint32_t(f.bytes[4]) << 16 | uint32_t(f.bytes[5]) << 8 | f.bytes[6];
    for (unsigned i = 0; i < 12; ++i)
        words[1 + i / 4] |= uint32_t(f.bytes[7 + i]) << (24 - 8 * (i % 4));
    return tx_frame(words, len);
}

constexpr unsigned MAX_OPERANDS = 14; // a frame is at most 16 bytes: header, opcode, 14 operands

// Clears tx, writes the header, the opcode and n operands, and sends them (n + 2 bytes).
int send_frame(uint8_t dest, uint8_t opcode, const uint8_t* ops, unsigned n)
{
    // A fifteenth operand would make 17 bytes, and the four-bit length field would then wrap to 0.
    if (n > MAX_OPERANDS)
        return -1;
    std::memset(&st.tx, 0, sizeof st.tx);
    // Sender in the high half, destination in the low half: address 1 to the television gives
    // 0x10.
    st.tx.bytes[0] = uint8_t(st.own_la << 4 | (dest & 0xf));
    st.tx.bytes[4] = opcode;
    for (unsigned i = 0; i < n; ++i)
        st.tx.bytes[5 + i] = ops[i];
    st.tx_len = uint8_t(n + 2);
    return send_msg(st.tx, st.tx_len);
}

// The same with the table's length for the opcode (operands the caller does not give are 0).
int build_send(uint8_t dest, uint8_t opcode, const uint8_t* ops = nullptr, unsigned n = 0)
{
    const cec_row* r = find_row(opcode);
    if (r == nullptr)
        return -1;
    uint8_t all[MAX_OPERANDS] = {};
    // Surplus operands are dropped here, so the frame has the table's length in every case.
    for (unsigned i = 0; i < n && i < r->operands; ++i)
        all[i] = ops[i];
    return send_frame(dest, opcode, all, r->operands);
}

uint8_t initiator() { return st.peer_la; }
uint8_t operand(unsigned i) { return st.rx.bytes[2 + i]; } // operand 1 = byte 3

const char* deck_text(uint8_t d)
{
    static const char* const TEXTS[] = {
        "CEC Desk Info: Play",        "CEC Desk Info: Record",         "CEC Desk Info: Play Reverse",
        "CEC Desk Info: Still",       "CEC Desk Info: Slow",           "CEC Desk Info: Slow Reverse",
        "CEC Desk Info: Search Forward", "CEC Desk Info: Search Reverse", "CEC Desk Info: No Media",
        "CEC Desk Info: Stop",        "CEC Desk Info: Wind",           "CEC Desk Info: Rewind",
        "CEC Desk Info: Index Search Forward", "CEC Desk Info: Index Search Backward", "CEC Desk Info: Other Status",
    };
    // The range check keeps the index within the 15 texts; 0x1a gives index 9, Stop.
    return d >= 0x11 && d <= 0x1f ? TEXTS[d - 0x11] : nullptr;
}

// Takes the physical address the HDMI side holds, finds a free logical address and announces the
// pair. It runs in the message task once both plug and EDID are known.
void claim_address()
{
    // The controller clock may have been switched off after registration, so it has to be on
    // before any frame is sent.
    hdmi_reg_set(R_CLOCK, CLOCK_CEC);
    st.phys_addr = hdmi_dev_get_cec_address(0);
    // Address 0 belongs to the television itself, so it is treated like having none.
    if (st.phys_addr == 0)
        st.phys_addr = 0xffff;
    if (st.phys_addr == 0xffff)
        return;
    st.own_la = UNREGISTERED;
    // Starts with the address held last, so that a device plugged in again tends to get the same
    // one.
    unsigned index = st.la_index % 3;
    for (int tries = 0; tries < 3; ++tries) {
        const uint8_t la = CANDIDATES[index];
        // A non-zero result means that nobody acknowledged the poll, so the address is free.
        if (cec_msg_poll(1, la) != 0) {
            st.own_la = la;
            st.la_index = uint8_t(index);
            // The controller needs the address in the low four bits as well; the other bits are
            // kept.
            hdmi_reg_write(R_OWN_LA, (hdmi_reg_read(R_OWN_LA) & ~0xfu) | la);
            break;
        }
        index = index == 2 ? 0 : index + 1;
    }
    // All three candidates are taken: the device stays unregistered and announces nothing.
    if (st.own_la == UNREGISTERED)
        return;
    if (cec_msg_physical_address(1, st.phys_addr, 1) != 0)
        printk("Phy Address Report Fail!");
}

// Acts on the message in st.rx. The cec_msg functions take 1 to send a message and 0 to act on a
// received one. Opcodes without a case here still reach the listeners afterwards.
void dispatch()
{
    const uint8_t opcode = st.rx.bytes[2];
    switch (opcode) {
    // Not answered, since replying to an abort with another abort could go on without end.
    case 0x00: printk("Ignore it, do nothing"); break;
    case 0x09: cec_msg_record_on(0); break;
    case 0x0B: cec_msg_record_off(0); break;
    case 0x1A:
        if (initiator() != BROADCAST) {
            const uint8_t req = operand(1);
            // 1 asks for continuing reports, 2 ends them and 3 asks for one report. The choice is
            // kept because cec_play and cec_deck_control consult it later.
            if (req >= 1 && req <= 3)
                st.deck_report = req;
            cec_msg_deck_status(1, req);
        }
        break;
    case 0x36: cec_msg_standby(0); cec_print_status(); break;
    case 0x41: cec_msg_play(0); cec_print_status(); break;
    case 0x42: cec_msg_deck(0, operand(1)); cec_print_status(); break;
    case 0x46:
        if (initiator() != BROADCAST)
            cec_msg_set_osd_name(1, OSD_NAME);
        break;
    case 0x82: cec_msg_active_source(0); break;
    case 0x83: cec_msg_physical_address(1, st.phys_addr, 1); break;
    case 0x84: cec_msg_physical_address(0, 0, 0); break;
    case 0x85: cec_msg_active_source(1); break;
    case 0x8F: cec_msg_report_power_status(1); break;
    case 0xFF: cec_msg_feature_abort(1); break;
    default: break;
    }
}

void handle_rx()
{
    cec_msg_t msg{};
    const int rc = device.receive(&device, &msg);
    // A broadcast with an unknown opcode falls through and is dropped, since CEC forbids aborting
    // broadcasts.
    if (rc == -2 && st.rx_dest != BROADCAST) {
        // An opcode this device does not know, addressed to it: CEC wants a Feature Abort with
        // "unrecognized opcode" so that the sender does not wait for an answer.
        const uint8_t ops[2] = {msg.bytes[2], 0};
        build_send(st.peer_la, 0x00, ops, 2);
        return;
    }
    if (rc != 0)
        return;
    // st.rx changes only for accepted messages; operand() and the handlers called by dispatch read
    // from it.
    std::memcpy(&st.rx, &msg, sizeof msg);
    const cec_row* r = find_row(msg.bytes[2]);
    printk("CEC message %s (0x%02x) from %d", r ? r->name : "?", unsigned(msg.bytes[2]), int(st.peer_la));
    dispatch();
    // Listeners run in the message task, after the built-in reaction. The pointer they get is to
    // st.rx, which the next message overwrites.
    for (cec_listener_t l : st.listeners)
        if (l)
            l(&st.rx);
}

// Waits for events and handles them in a fixed order: EDID, unplug, plug, address claim, received
// frame.
void msg_task(VP_INT)
{
    printk("CEC Message Handler task ready");
    bool plugged_in = false;
    for (;;) {
        FLGPTN p = 0;
        if (st.pending == 0) {
            wai_flg(st.flag_id, CEC_EV_RX | CEC_EV_UNPLUG | CEC_EV_PLUG | CEC_EV_EDID, TWF_ORW, &p);
            st.pending |= p;
        }
        const FLGPTN ev = st.pending;
        st.pending = 0;
        if (ev & CEC_EV_EDID) {
            st.edid_ready = true;
            printk("Wait EDID down");
        }
        if (ev & CEC_EV_UNPLUG) {
            printk("HPD plug out in CEC");
            // Without a cable both addresses are void, and the next plug-in needs a newly reported
            // EDID.
            st.phys_addr = 0xffff;
            st.own_la = UNREGISTERED;
            st.edid_ready = false;
            plugged_in = false;
        }
        // Comes after the unplug step, so a release carrying both events ends as plugged in.
        if (ev & CEC_EV_PLUG) {
            printk("HPD plug in in CEC");
            plugged_in = true;
        }
        // Plug and EDID may arrive in either order, and the later of the two triggers the claim.
        // Testing ev keeps an ordinary received frame from claiming the address again.
        if (plugged_in && st.edid_ready && (ev & (CEC_EV_PLUG | CEC_EV_EDID))) {
            // The level is read again, because the cable may have gone since the event was posted.
            if (hdmi_reg_read(R_STATUS) & ST_HPD)
                claim_address();
        }
        // Last, so that the frame is checked against the address just claimed.
        if (ev & CEC_EV_RX)
            handle_rx();
    }
}

int dev_op6(cec_dev_t*) { return 0; }

} // namespace

cec_dev_t* cec_device() { return &device; }

void cec_register(vout_hdmi_dev_t*)
{
    // The driver's records as a fresh start has them (zero).
    st = state_t{};
    started = 0;
    std::memset(&device, 0, sizeof device);
    std::strncpy(device.name, "TAV CEC", sizeof device.name);
    device.start = cec_start;
    device.stop = cec_stop;
    device.send = cec_send;
    device.receive = cec_receive;
    device.add_listener = cec_add_listener;
    device.remove_listener = cec_remove_listener;
    device.op6 = dev_op6;
    // Runs after the function table is filled, because the task started here receives through
    // device.receive.
    cec_start();
    // The clock is left off until claim_address switches it on for a connected display.
    if (hdmi_reg_read(R_CLOCK) & CLOCK_CEC)
        hdmi_reg_clear(R_CLOCK, CLOCK_CEC);
}

// Programs the controller, creates the task on the first start and reports a cable that is already
// in. Returns -1 when already started.
int cec_start()
{
    if (started == 1)
        return -1;
    hdmi_reg_set(R_CLOCK, CLOCK_CEC);
    // Takes control bit 31 low for a millisecond and raises it again before the set-up.
    hdmi_reg_clear(R_CTRL, 1u << 31);
    dly_tsk(1);
    hdmi_reg_set(R_CTRL, 1u << 31);
    st.phys_addr = 0xffff;
    st.own_la = UNREGISTERED;
    st.la_index = 0;
    const uint32_t core = rct_get_core_freq();
    uint32_t divider = 128;
    // Scales with the core clock: 27 MHz gives 128, 54 MHz 256 and 216 MHz 1024. Above that the
    // value stays 128.
    if (core <= 216000000u)
        divider = uint32_t(float(core) / 27000000.0f * 128.0f);
    else
        printk("CEC CTRL TYPE1 cannot be supported above 216 MHz!");
    st.divider = divider;
    hdmi_reg_write(R_DIVIDER, divider & 0xffff);
    hdmi_reg_write(R_START_BIT, 949u << 16 | 780);
    hdmi_reg_write(R_BIT0, 506u << 16 | 316);
    hdmi_reg_write(R_BIT1, 506u << 16 | 126);
    for (uint32_t r = R_START_BIT; r <= R_DIVIDER; r += 4)
        printk("reg(0x%08x) = 0x%08x", unsigned(HDMI_REG_BASE + r), unsigned(hdmi_reg_read(r)));
    hdmi_reg_write(R_53C, 0x00370057);
    hdmi_reg_write(R_544, 0x00370057);
    for (uint32_t r = R_53C; r <= R_544; r += 4)
        printk("reg(0x%08x) = 0x%08x", unsigned(HDMI_REG_BASE + r), unsigned(hdmi_reg_read(r)));
    std::memcpy(st.menu_language, "chi", 4);
    // Sets the power state to on and marks the deck active; the other bits of the mask start
    // cleared.
    st.status = (st.status & ~0x17u) | 2 | CEC_DECK_ACTIVE;
    // 2 means that nobody has asked for deck reports yet, and 0x1a is the stopped deck.
    st.deck_report = 2;
    st.deck_info = 0x1a;
    st.hpd_seen = 0;
    hdmi_reg_write(R_CTRL, 0x88018000u);
    if (!st.task_created) {
        T_CFLG f{TA_CLR | TA_WMUL, 0};
        // The flag must exist before the task, which is created active and waits on it at once.
        st.flag_id = ID(acre_flg(&f));
        T_CTSK t{TA_HLNG | TA_ACT, 0, msg_task, 31, 1024, nullptr};
        st.task_id = ID(acre_tsk(&t));
        set_task_name(st.task_id, "CEC Message Handler");
        st.task_created = 1;
    }
    vic_set_irq_type(HDMI_IRQ, 4);
    irq_request(HDMI_IRQ, IRQ_FLAG_MASK | IRQ_FLAG_SHARED, cec_isr, 0);
    // A cable plugged in before the start causes no new level change, so its level is compared
    // here and posted by hand.
    const bool level = hdmi_reg_read(R_STATUS) & ST_HPD;
    if (level && !st.hpd_seen) {
        st.hpd_seen = 1;
        set_flg(st.flag_id, CEC_EV_PLUG);
    } else if (!level && st.hpd_seen) {
        st.hpd_seen = 0;
        set_flg(st.flag_id, CEC_EV_UNPLUG);
    }
    started = 1;
    return 0;
}

void cec_stop()
{
    // Reception and the interrupt handler are shut off before the clock goes. The task and its
    // flag stay for the next start.
    hdmi_reg_clear(R_INT_ENABLE, INT_RX);
    irq_disable(HDMI_IRQ, cec_isr);
    hdmi_reg_clear(R_CLOCK, CLOCK_CEC);
    set_power(0);
    started = 0;
}

int cec_send(cec_dev_t*, const cec_msg_t* msg)
{
    // An opcode the table does not have would give a length of 0, sent as a 16-byte frame.
    const cec_row* r = find_row(msg->bytes[2]);
    if (r == nullptr)
        return -1;
    // The destination is the current peer, not anything in the message; operands are taken from
    // byte 3 on.
    return build_send(st.peer_la, msg->bytes[2], &msg->bytes[3], r->operands);
}

// Unpacks the frame in the receive registers and checks it step by step. Results: -4 for another
// device, -1 a bare header, -2 an unknown opcode, -3 too few operands, -6 the wrong kind of
// addressing, 0 accepted.
int cec_receive(cec_dev_t*, cec_msg_t* out)
{
    uint32_t w[4];
    for (unsigned i = 0; i < 4; ++i)
        w[i] = hdmi_reg_read(R_RX + 4 * i);
    // The field holds the length less one, so 3 stands for four bytes.
    const unsigned len = ((hdmi_reg_read(R_CTRL) >> 22) & 0xf) + 1;
    uint8_t frame[16];
    for (unsigned i = 0; i < 16; ++i)
        frame[i] = uint8_t(w[i / 4] >> (24 - 8 * (i % 4)));
    // A header of 0x01 is from the television, 0, to address 1.
    const uint8_t dest = frame[0] & 0xf, init = frame[0] >> 4;
    st.rx_dest = dest;
    // While the device is unregistered its address equals BROADCAST, so just broadcasts get past
    // this.
    if (dest != BROADCAST && dest != st.own_la)
        return -4;
    // A poll has no opcode. Returning here also keeps len - 2 below from wrapping.
    if (len < 2)
        return -1;
    // A frame that reaches the opcode check names its sender, so that an unknown opcode can be
    // answered there.
    st.peer_la = init;
    const cec_row* r = find_row(frame[1]);
    if (r == nullptr) {
        std::memset(out, 0, sizeof *out);
        // handle_rx needs just the opcode, to name it in the Feature Abort.
        out->bytes[2] = frame[1];
        return -2;
    }
    // Extra operands are tolerated. Active Source needs two, so a frame of four bytes passes and
    // one of three does not.
    if (r->operands > len - 2)
        return -3;
    if ((r->addressing == 1 && dest == BROADCAST) || (r->addressing == 2 && dest != BROADCAST))
        return -6;
    std::memset(out, 0, sizeof *out);
    // Moves the opcode from frame byte 1 to message byte 2 and the operands to byte 3 onwards. All
    // 15 bytes are copied, whatever the length.
    for (unsigned i = 1; i < 16 && i + 1 < 20; ++i)
        out->bytes[1 + i] = frame[i];
    return 0;
}

int cec_add_listener(cec_dev_t*, cec_listener_t fn)
{
    if (fn == nullptr)
        return -1;
    // Four slots at most. A function added twice takes two slots and is called twice per message.
    for (cec_listener_t& l : st.listeners)
        if (l == nullptr) {
            l = fn;
            return 0;
        }
    return -1;
}

int cec_remove_listener(cec_dev_t*, cec_listener_t fn)
{
    if (fn == nullptr)
        return -1;
    // Clears every slot holding the function, and returns 0 even if there was none.
    for (cec_listener_t& l : st.listeners)
        if (l == fn)
            l = nullptr;
    return 0;
}

void cec_edid_ready()
{
    set_flg(st.flag_id, CEC_EV_EDID);
    printk("Send EDID down to CEC");
}

// Waits until the task has taken the EDID down. It looks at what the task recorded rather than
// waiting on the task's flag itself: the flag clears on every release, so a second waiter would
// take the EDID event (or a received frame) from the task.
void cec_wait_edid()
{
    // There is no time limit: the call returns once an EDID event has been handled, and until then
    // it looks every 10 ms.
    while (!st.edid_ready)
        dly_tsk(10);
    printk("Wait EDID down");
}

// The hot-plug monitor's report also tells the interrupt handler that this level was signalled,
// so that the next interrupt does not report the same plug a second time (which would make the
// task claim its address and announce itself again).
void cec_hotplug_callback(int plugged)
{
    st.hpd_seen = plugged ? 1 : 0;
    iset_flg(st.flag_id, plugged ? CEC_EV_PLUG : CEC_EV_UNPLUG);
}

void cec_isr(uintptr_t)
{
    // The status register gives a level, not an edge, so it is compared with the last level
    // reported to find a change.
    const bool level = hdmi_reg_read(R_STATUS) & ST_HPD;
    uint32_t s = hdmi_reg_read(R_INT_STATUS);
    if (level && !st.hpd_seen) {
        st.hpd_seen = 1;
        iset_flg(st.flag_id, CEC_EV_PLUG);
    } else if (!level && st.hpd_seen) {
        st.hpd_seen = 0;
        iset_flg(st.flag_id, CEC_EV_UNPLUG);
    }
    if (s & INT_RX) {
        iset_flg(st.flag_id, CEC_EV_RX);
        // Only the receive bit is acknowledged. Done and NACK are written back as read because
        // tx_frame polls for them: 0x28 is written back as 0x20.
        s &= ~INT_RX;
    }
    hdmi_reg_write(R_INT_STATUS, s);
    irq_ack(HDMI_IRQ, cec_isr);
}

void cec_set_logical_address(uint8_t la)
{
    // The address is kept in three places: the sender half of the transmit header, the
    // controller's own-address field and st.own_la.
    hdmi_reg_write(R_TX, (hdmi_reg_read(R_TX) & 0x0fffffffu) | uint32_t(la & 0xf) << 28);
    hdmi_reg_write(R_OWN_LA, (hdmi_reg_read(R_OWN_LA) & ~0xfu) | (la & 0xfu));
    st.own_la = la;
}
uint8_t cec_get_logical_address() { return st.own_la; }
void cec_set_peer(uint8_t la) { st.peer_la = la; }
uint8_t cec_get_peer() { return st.peer_la; }

cec_state_view_t cec_state()
{
    cec_state_view_t v{};
    v.status = st.status;
    v.own_la = st.own_la;
    v.peer_la = st.peer_la;
    v.la_index = st.la_index;
    v.phys_addr = st.phys_addr;
    v.deck_report = st.deck_report;
    v.deck_info = st.deck_info;
    v.record_la = st.record_la;
    std::memcpy(v.menu_language, st.menu_language, 4);
    return v;
}

void cec_print_status()
{
    printk("CEC phy addr = 0x%04x", unsigned(st.phys_addr));
    printk("CEC log addr = 0x%02x", unsigned(st.own_la));
    printk("CEC status = 0x%08x", unsigned(st.status));
    const uint32_t p = power();
    printk(p == 0 ? "CEC device is off" : p == 1 ? "CEC device is standby" : "CEC device is on");
    printk((st.status & CEC_RECORDING) ? "CEC device is recording" : "CEC device is not recording ");
    printk((st.status & CEC_DECK_ACTIVE) ? "CEC device deck is active" : "CEC device deck is inactive");
    printk((st.status & CEC_MENU_ACTIVE) ? "CEC device is menu active" : "CEC device menu is not inactive");
    printk("CEC desk info = 0x%08x", unsigned(st.deck_info));
    // Values outside 0x11 to 0x1f have no text, and just the number is printed.
    if (const char* t = deck_text(st.deck_info))
        printk("%s", t);
}

int cec_msg_feature_abort(int dir)
{
    if (dir == 1) {
        const uint8_t ops[2] = {0, 0};
        return build_send(st.peer_la, 0x00, ops, 2);
    }
    printk("Ignore it, do nothing");
    return -1;
}

int cec_msg_active_source(int dir)
{
    if (dir == 1) {
        // High byte first: 0x1000 goes out as 0x10, 0x00.
        const uint8_t ops[2] = {uint8_t(st.phys_addr >> 8), uint8_t(st.phys_addr)};
        const int rc = build_send(BROADCAST, 0x82, ops, 2);
        // The device counts itself as on only once the announcement got through.
        if (rc == 0 && power() != 2) {
            set_power(2);
            st.status |= CEC_DECK_ACTIVE;
            st.deck_info = 0x1a;
        }
        return rc;
    }
    if (initiator() == BROADCAST) {
        printk("Ignore it, do nothing");
        return -1;
    }
    // Another device has become the source, so recording ends and an active deck goes to stopped.
    st.status &= ~CEC_RECORDING;
    if (st.status & CEC_DECK_ACTIVE) {
        st.status &= ~CEC_DECK_ACTIVE;
        st.deck_info = 0x1a;
    }
    return 0;
}

int cec_msg_image_view_on(int dir) { return dir == 1 ? build_send(TV, 0x04) : -1; }

// Sending puts the whole system into standby. A received Standby is ignored unless the device is
// on.
int cec_msg_standby(int dir)
{
    int rc = 0;
    if (dir == 1)
        rc = build_send(BROADCAST, 0x36);
    else if (power() != 2)
        return 0;
    // Local state goes to standby even when the broadcast failed; the caller learns of that from
    // rc.
    st.status &= ~0x1fu;
    set_power(1);
    st.deck_report = 2;
    st.deck_info = 0x1f;
    return rc;
}

int cec_msg_record_off(int dir)
{
    if (dir == 1) {
        std::memset(&st.tx, 0, sizeof st.tx);
        // Sender and destination are both this device's own address, as in a poll. Recording is
        // ended in the branch where nobody acknowledges the frame.
        st.tx.bytes[0] = uint8_t(st.own_la << 4 | st.own_la);
        st.tx.bytes[4] = 0x0b;
        st.tx_len = 2;
        const int rc = send_msg(st.tx, st.tx_len);
        if (rc != 0) {
            if (power() == 2 && (st.status & CEC_RECORDING)) {
                st.status &= ~CEC_RECORDING;
                st.deck_info = 0x1a;
            }
        } else {
            printk("Other device ACK polling msg!");
        }
        cec_print_status();
        return rc;
    }
    int rc = -1;
    // A received Record Off is obeyed if the device still has the address under which recording
    // was requested; otherwise the result is -1.
    if (st.record_la == st.own_la) {
        st.status &= ~CEC_RECORDING;
        st.deck_info = 0x1a;
        rc = 0;
    }
    cec_print_status();
    return rc;
}

int cec_msg_record_status(int dir, uint8_t value)
{
    if (dir != 1)
        return -1;
    // 1 and 2 report a running recording, so the local state follows; other values are passed on
    // without touching it.
    if (value == 1 || value == 2) {
        st.status |= CEC_RECORDING;
        st.deck_info = 0x12;
    }
    return build_send(st.peer_la, 0x0a, &value, 1);
}

int cec_msg_poll(int dir, uint8_t la)
{
    if (dir != 1)
        return -1;
    std::memset(&st.tx, 0, sizeof st.tx);
    // A bare header with the address as both sender and destination: 9 gives 0x99. The result is
    // -1 when no device holds it.
    st.tx.bytes[0] = uint8_t(la << 4 | la);
    st.tx_len = 1;
    return send_msg(st.tx, 1);
}

int cec_msg_physical_address(int dir, uint16_t address, uint8_t type)
{
    if (dir == 1) {
        const uint8_t ops[3] = {uint8_t(address >> 8), uint8_t(address), type};
        return build_send(BROADCAST, 0x84, ops, 3);
    }
    printk("Ignore it.");
    return -1;
}

int cec_msg_set_osd_name(int dir, const char* name)
{
    if (dir != 1)
        return -1;
    uint8_t ops[8] = {};
    // A shorter name is padded with zeros and a longer one cut; eight characters go out without a
    // terminator. name must not be null, as strlen reads it.
    std::memcpy(ops, name, std::strlen(name) < 8 ? std::strlen(name) : 8);
    return build_send(st.peer_la, 0x47, ops, 8);
}

int cec_msg_report_power_status(int dir)
{
    if (dir != 1)
        return -1;
    const uint8_t op = power() == 1 ? 1 : 0;
    return build_send(st.peer_la, 0x90, &op, 1);
}

namespace {

// Brings the device to on with an active deck from standby, or when on with the deck inactive.
// With the power off it changes nothing, and a recording on an already active deck keeps running.
void wake_deck()
{
    if (power() == 2 && !(st.status & CEC_DECK_ACTIVE)) {
        st.status &= ~CEC_RECORDING;
        st.status |= CEC_DECK_ACTIVE;
    } else if (power() == 1) {
        set_power(2);
        st.status |= CEC_DECK_ACTIVE;
    }
}

} // namespace

int cec_msg_play(int dir)
{
    if (dir == 1 || initiator() == BROADCAST)
        return -1;
    const uint8_t mode = operand(1);
    wake_deck();
    if (st.deck_info == 0x1a && mode != 0x24 && mode != 0x20)
        cec_msg_image_view_on(1);
    // Maps the play mode to a deck state; the speeds of one direction share a state, so 0x05 to
    // 0x07 all give 0x17. cec_play differs in giving 0x07 and 0x0b states of their own.
    if (mode == 0x24) st.deck_info = 0x11;
    else if (mode == 0x20) st.deck_info = 0x13;
    else if (mode == 0x25) st.deck_info = 0x14;
    else if (mode >= 0x05 && mode <= 0x07) st.deck_info = 0x17;
    else if (mode >= 0x09 && mode <= 0x0b) st.deck_info = 0x18;
    else if (mode >= 0x15 && mode <= 0x17) st.deck_info = 0x15;
    else if (mode >= 0x19 && mode <= 0x1b) st.deck_info = 0x16;
    else {
        // An unknown mode is recorded as other status, and the deck has been woken by then.
        st.deck_info = 0x1f;
        return -1;
    }
    return 0;
}

// Deck Status may only be sent directly addressed (a broadcast one is dropped by every
// follower), so it goes to the device that asked for the deck's status.
int cec_msg_deck(int dir, uint8_t value)
{
    // value has two meanings: when sending it is the deck state to report, when receiving the
    // control mode from 1 to 4.
    if (dir == 1)
        return build_send(st.peer_la, 0x1b, &value, 1);
    if (initiator() == BROADCAST)
        return -1;
    wake_deck();
    switch (value) {
    case 1: st.deck_info = 0x1b; return 0;
    case 2: st.deck_info = 0x1c; return 0;
    case 3: st.deck_info = 0x1a; return 0;
    case 4: st.deck_info = 0x19; return 0;
    // The deck state stays as it was, though wake_deck has already run.
    default: return -1;
    }
}

int cec_msg_deck_status(int dir, uint8_t request)
{
    if (dir != 1)
        return -1;
    // 1 and 3 are both answered at once with the current deck state.
    if (request == 1 || request == 3)
        return build_send(st.peer_la, 0x1b, &st.deck_info, 1);
    if (request == 2) {
        printk("CEC_STATU_REQUEST_OFF, don't send msg");
        return 0;
    }
    return -1;
}

int cec_msg_device_vendor_id(int dir)
{
    if (dir != 1)
        return -1;
    const uint8_t ops[3] = {0x54, 0x41, 0x56};
    return build_send(BROADCAST, 0x87, ops, 3);
}

int cec_one_touch_play()
{
    if (power() != 2 && power() != 1) {
        printk("Please turn on the power first");
        return -1;
    }
    // Image View On goes first to wake the television, and Active Source then makes it switch to
    // this device. If the first fails, the second is not sent.
    if (cec_msg_image_view_on(1) != 0)
        return -1;
    return cec_msg_active_source(1);
}

int cec_standby() { return cec_msg_standby(1); }

// Changes local state alone; nothing is sent on the bus.
void cec_power_on()
{
    st.deck_report = 2;
    st.deck_info = 0x1a;
    st.status &= ~(CEC_RECORDING | CEC_MENU_ACTIVE);
    set_power(2);
    st.status |= CEC_DECK_ACTIVE;
    cec_print_status();
}

int cec_deck_control(int mode)
{
    if (power() != 2) {
        printk("Please execute On Touch Play first!");
        return -2;
    }
    st.status &= ~CEC_RECORDING;
    st.status |= CEC_DECK_ACTIVE;
    // A mode outside 1 to 4 leaves the deck state unchanged, and the result is still 0.
    if (mode == 1) st.deck_info = 0x1b;
    else if (mode == 2) st.deck_info = 0x1c;
    else if (mode == 3) st.deck_info = 0x1a;
    else if (mode == 4) st.deck_info = 0x19;
    // A stop is reported to the peer only if it has asked for deck status; the start value 2 means
    // no reports.
    if (mode == 3 && st.deck_report != 2)
        cec_msg_deck(1, st.deck_info);
    return 0;
}

int cec_play(int mode)
{
    if (power() != 2) {
        printk("Please execute On Touch Play first!");
        return -2;
    }
    st.status &= ~CEC_RECORDING;
    st.status |= CEC_DECK_ACTIVE;
    switch (mode) {
    case 0x24:
        st.deck_info = 0x11;
        // Of all the modes just this one is reported to the peer, again only when reports were
        // asked for.
        return st.deck_report != 2 ? cec_msg_deck(1, st.deck_info) : 0;
    case 0x20: st.deck_info = 0x13; return 0;
    case 0x25: st.deck_info = 0x14; return 0;
    case 0x07: st.deck_info = 0x1d; return 0;
    case 0x05:
    case 0x06: st.deck_info = 0x17; return 0;
    case 0x0b: st.deck_info = 0x1e; return 0;
    case 0x09:
    case 0x0a: st.deck_info = 0x18; return 0;
    case 0x15:
    case 0x16:
    case 0x17: st.deck_info = 0x15; return 0;
    case 0x19:
    case 0x1a:
    case 0x1b: st.deck_info = 0x16; return 0;
    default: st.deck_info = 0x1f; return -1;
    }
}

int cec_msg_record_on(int dir)
{
    if (dir == 1)
        return -1;
    if (initiator() == BROADCAST) {
        cec_print_status();
        return -1;
    }
    // The record source type: 1 the device's own source, 2 a digital service with its
    // identification (broadcast system, transport stream, service and network IDs).
    uint8_t value = 0;
    if (operand(1) == 1) {
        value = 1;
    } else if (operand(1) == 2) {
        printk("Digital Borad system = %x", unsigned(operand(2)));
        // IDs arrive high byte first: 0x12 and 0x34 make 0x1234.
        printk("Transport Stream ID = %x", unsigned(operand(3) << 8 | operand(4)));
        printk("Service/Content ID = %x", unsigned(operand(5) << 8 | operand(6)));
        printk("Original Network ID = %x", unsigned(operand(7) << 8 | operand(8)));
        value = 2;
    }
    set_power(2);
    st.status |= CEC_RECORDING;
    st.deck_info = 0x12;
    // cec_msg_record_off compares this with the own address before it stops the recording.
    st.record_la = st.own_la;
    build_send(initiator(), 0x0a, &value, 1);
    cec_print_status();
    // Success gives the reported status, not 0.
    return value;
}

int cec_msg_record_tv_screen(int dir) { return dir == 1 ? build_send(TV, 0x0f) : -1; }

int cec_msg_set_menu_language(int dir)
{
    if (dir == 1)
        return -1;
    const uint8_t* lang = &st.rx.bytes[3];
    // Steps through the list three letters at a time; eng is found at offset 3. An unlisted
    // language leaves the stored one in place and gives -1.
    for (const char* code = LANGUAGES; std::strncmp(code, "...", 3) != 0; code += 3) {
        if (std::memcmp(code, lang, 3) == 0) {
            std::memcpy(st.menu_language, lang, 3);
            st.menu_language[3] = 0;
            return 0;
        }
    }
    return -1;
}

// The display control operand comes first (0: show for the television's default time), then
// the text, at most 13 characters so that the frame stays within 16 bytes.
int cec_msg_set_osd_string(int dir, const char* text)
{
    if (dir != 1 || text == nullptr)
        return -1;
    // One of the 14 operands is the display control byte, which leaves 13 for text.
    constexpr unsigned MAX_TEXT = MAX_OPERANDS - 1;
    uint8_t ops[MAX_OPERANDS] = {0x00};
    unsigned n = 0;
    // Longer text is cut at 13 characters.
    while (n < MAX_TEXT && text[n] != 0) {
        ops[1 + n] = uint8_t(text[n]);
        ++n;
    }
    if (n == 0)
        return -1;
    // Sent past build_send, whose table length is fixed while the text varies: 13 characters make
    // 14 operands and a full 16-byte frame.
    return send_frame(TV, 0x64, ops, n + 1);
}

int cec_msg_give_osd_name(int dir, char* out)
{
    if (dir == 1 || out == nullptr || initiator() == BROADCAST)
        return -1;
    // Copies the terminator too, so out needs room for nine bytes.
    std::memcpy(out, OSD_NAME, sizeof OSD_NAME);
    return 0;
}

int cec_msg_give_deck_status(int dir, uint8_t* out)
{
    if (dir == 1 || out == nullptr || initiator() == BROADCAST)
        return -1;
    *out = operand(1);
    // out gets the operand as received, but only valid requests change the reporting choice.
    if (*out >= 1 && *out <= 3)
        st.deck_report = *out;
    return 0;
}

int cec_msg_give_vendor_id(int dir)
{
    if (dir == 1)
        return -1;
    return initiator() != st.own_la ? 0 : -1;
}

int cec_msg_menu_request(int dir, uint8_t* out)
{
    if (dir == 1 || out == nullptr || initiator() == st.own_la || initiator() == BROADCAST)
        return -1;
    *out = operand(1);
    return 0;
}

// Menu Status may only be sent directly addressed: it goes to the device that asked (the
// television, whose remote control keys the menu then takes).
int cec_msg_menu_status(int dir, uint8_t request)
{
    if (dir != 1)
        return -1;
    uint8_t state = 0;
    // 0 opens the menu, 1 closes it and 2 only asks. The answer is 0 for an active menu and 1 for
    // an inactive one.
    switch (request) {
    case 0:
        st.status |= CEC_MENU_ACTIVE;
        state = 0;
        break;
    case 1:
        st.status &= ~CEC_MENU_ACTIVE;
        state = 1;
        break;
    case 2: state = (st.status & CEC_MENU_ACTIVE) ? 0 : 1; break;
    default: return -1;
    }
    // The reply goes out before the menu is printed, and the printing does not depend on its
    // success.
    const int rc = build_send(st.peer_la, 0x8e, &state, 1);
    if (request == 0)
        cec_print_menu(0);
    else if (request == 1)
        cec_print_menu(1);
    return rc;
}

namespace {

void blank_lines(int n)
{
    for (int i = 0; i < n; ++i)
        printk("%s", "");
}

} // namespace

void cec_print_menu(int what)
{
    if (what == 0) {
        blank_lines(1);
        printk("----------------------");
        printk("| Tavo   Test   Menu |");
        printk("----------------------");
    }
    if (what == 0 || what == 1)
        blank_lines(4);
}

int cec_forward(const cec_frame_t* frame)
{
    if (frame == nullptr)
        return -1;
    cec_msg_t msg{};
    // The two records place the opcode differently, at byte 4 and byte 2, so the copy starts
    // there. The frame's header is left behind, because send builds its own from the current peer.
    std::memcpy(&msg.bytes[2], &frame->bytes[4], sizeof msg.bytes - 2);
    return device.send(&device, &msg);
}

int cec_record_tv_screen()
{
    if (power() != 2 && power() != 1) {
        printk("Please turn on the power first");
        return -1;
    }
    return cec_msg_record_tv_screen(1) == 0 ? 0 : -1;
}

int cec_record_off() { return cec_msg_record_off(1) == 0 ? 0 : -1; }

int cec_set_osd_string(const char* text) { return cec_msg_set_osd_string(1, text); }

// The text is exactly 13 characters, the longest that is sent uncut.
int cec_osd_test() { return cec_set_osd_string("Tavo OSD Test"); }

int cec_menu(int request)
{
    if (request == 0) {
        st.status |= CEC_MENU_ACTIVE;
    } else if (request == 1) {
        // cec_msg_menu_status prints four more blank lines for a close, so eight appear in all.
        blank_lines(4);
        st.status &= ~CEC_MENU_ACTIVE;
    }
    return cec_msg_menu_status(1, uint8_t(request));
}
