// The mass-storage class: the drive registry, the three tasks and the Bulk-Only Transport's
// command, data and status cycle.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/fio/scardmgr.h"
#include "src/usb/msc_internal.h"
#include "src/usb/udc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usbdev_core.h"

namespace msc {

namespace {
// Runs the USB mass-storage transport: registered drives become LUNs, and three tasks serve them.
// strg_task receives a CBW on pipe 2, checks it and calls run_command, which offers it to a hook,
// then to the SCSI dispatch, and normally ends with a CSW. Bulk-in data goes to bulkin_task as
// jobs; job_buf, job_len and bulkin_err are handed over with the BI_IDLE and BI_JOB flags.
// mng_task answers the LUN query and stops strg_task. The registry must be filled before
// msc_start_tasks, because the inquiry data and the highest LUN are fixed at the start.
xport_t g_xp;
obj_t g_obj;
registry_t g_reg;

constexpr FLGPTN MNG_MAX_LUN = 0x20, MNG_STOP = 0x40, MNG_STOPPED = 0x80;
// BI_IDLE works as a token: whoever takes it may fill in the next job, and bulkin_task gives it
// back when the send has ended.
constexpr FLGPTN BI_JOB = 0x01, BI_END = 0x02, BI_IDLE = 0x10, BI_ENDED = 0x20;
constexpr FLGPTN STRG_SUSPEND = 0x02, STRG_SUSPENDED = 0x20;
// In ITRON a smaller number is more urgent, so the manager runs ahead of the command task, and the
// command task ahead of the bulk-in sender.
constexpr PRI STRG_PRI = 37, MNG_PRI = 36, BULKIN_PRI = 38;
constexpr SIZE STACK = 2048;
constexpr uint32_t RESET_DELAY = 3000, START_DELAY = 100, RETRY_TICKS = 10;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Waits for bits on a flag and clears what it asked for and found.
FLGPTN wait_bits(ID flg, FLGPTN bits)
{
    FLGPTN got = 0;
    if (wai_flg(flg, bits, TWF_ORW, &got) != E_OK)
        return 0;
    // clr_flg keeps the bits that are set in its mask. With got 0x60 and bits 0x20 the mask is
    // ~0x20, so 0x40 stays pending for a later wait. On flags made with TA_CLR the kernel has
    // already cleared the whole pattern.
    clr_flg(flg, ~(got & bits));
    return got & bits;
}

bool drive_ok(int drive)
{
    if (drive >= 0 && drive < MSC_DRIVES)
        return true;
    printk("[msc] invalid drive: %d", drive);
    return false;
}

} // namespace

xport_t& xp() { return g_xp; }
obj_t& obj() { return g_obj; }
registry_t& reg() { return g_reg; }

msc_drive_t* lun_drive(int lun)
{
    // LUN numbers are positions in the registry list, not drive numbers; anything outside the list
    // gives null, which callers with an unchecked LUN must test.
    if (lun < 0 || lun >= g_reg.count)
        return nullptr;
    return &g_reg.drive[g_reg.lun[lun]];
}

// At least 1, because run_command takes a remainder by this value.
uint32_t bulk_mps() { return std::max<uint32_t>(udc_ep(3).mps_split, 1); }

// ---- status refresh, drive access ----
uint32_t refresh_status(int lun)
{
    msc_drive_t* d = lun_drive(lun);
    if (!d)
        return 0;
    const int drive = g_reg.lun[lun];
    bool present = false, wp = false;
    // A drive that is not usable, or that reports a sector size of zero, counts as absent but
    // keeps its old geometry. A failed status call or a missing medium clears the geometry.
    if (g_reg.ops && g_reg.ops->usable && g_reg.ops->usable(drive) == 1 && g_reg.ops->status) {
        scardmgr_status_t st{};
        const int r = g_reg.ops->status(drive, &st);
        if (r < 0 || st.present != 1) {
            d->blocks = d->block_size = d->medium_type = 0;
        } else if (st.sector_size) {
            d->blocks = st.sectors;
            d->block_size = st.sector_size;
            d->medium_type = uint32_t(st.media_type);
            present = true;
            wp = st.write_protect;
        }
    }
    const uint32_t old = d->status;
    uint32_t s = old & ~(MSC_ST_PRESENT | MSC_ST_WP);
    if (present)
        s |= MSC_ST_PRESENT;
    // Insertion and removal both flip the present bit, so both raise the change mark. The mark
    // stays through later refreshes until msc_check_unit_attention or refresh_all takes it away.
    if ((old ^ s) & MSC_ST_PRESENT)
        s |= MSC_ST_CHANGED;
    // Protection set in the registry holds even without a medium; the medium's own switch counts
    // only while it is present.
    if ((present && wp) || d->write_protect)
        s |= MSC_ST_WP;
    d->status = s;
    return s;
}

int msc_lun_get_capacity(int lun, uint32_t* blocks, uint32_t* block_size, uint32_t* medium_type)
{
    const uint32_t s = refresh_status(lun);
    msc_drive_t* d = lun_drive(lun);
    if (!d || !(s & MSC_ST_PRESENT))
        return 0;
    // READ, WRITE and VERIFY work from this copy, not from the drive's live geometry. It is left
    // alone when no medium is found; refresh_all clears it itself in that case.
    g_xp.cap[lun] = {d->blocks, d->block_size, d->medium_type};
    *blocks = d->blocks;
    *block_size = d->block_size;
    *medium_type = d->medium_type;
    return 1;
}

int msc_lun_read(int lun, uint8_t* buf, uint32_t block, uint32_t count)
{
    if (lun < 0 || lun >= g_reg.count || !g_reg.ops)
        return 0;
    // Drive accesses made through here and msc_lun_write run one at a time. mng_task takes the
    // same semaphore before it terminates strg_task, so that task cannot be ended while it holds
    // it.
    wai_sem(g_obj.sem);
    const int r = g_reg.ops->read(g_reg.lun[lun], buf, block, count);
    sig_sem(g_obj.sem);
    // The drive reports success as 0, while callers here get 1 for success and 0 for failure.
    return r == 0;
}

int msc_lun_write(int lun, const uint8_t* buf, uint32_t block, uint32_t count)
{
    // Write protection is not looked at here; WRITE(10) tests it before it calls.
    if (lun < 0 || lun >= g_reg.count || !g_reg.ops)
        return 0;
    wai_sem(g_obj.sem);
    const int r = g_reg.ops->write(g_reg.lun[lun], buf, block, count);
    sig_sem(g_obj.sem);
    return r == 0;
}

// ---- bulk transfers ----
int msc_recv(unsigned pipe, uint8_t* buf, uint32_t len, uint32_t* got)
{
    uint8_t status = 0;
    uint32_t actual = 0;
    usb_xfer_req_t r{};
    r.pipe = uint8_t(pipe);
    r.buffer = buf;
    r.length = len;
    r.status = &status;
    r.actual = &actual;
    const int rc = USBRecvWait(&r);
    // The count is handed over on failure too, so a caller can account for a partial transfer.
    if (got)
        *got = actual;
    if (rc != 0) {
        dly_tsk(RETRY_TICKS); // no device to wait on: do not spin
        return -1;
    }
    return status == USB_XS_DONE ? 0 : -1;
}

int msc_bulkin_queue(const uint8_t* buf, uint32_t len)
{
    // Getting BI_IDLE means the previous job has ended: its buffer is free and its error is known.
    // An error found here belongs to that earlier job, and the new one is then not sent.
    wait_bits(g_obj.flg_bulkin, BI_IDLE);
    if (g_xp.bulkin_err) {
        const int e = g_xp.bulkin_err;
        g_xp.bulkin_err = 0;
        printk("[msc] bulkin send err: %d", e);
        set_flg(g_obj.flg_bulkin, BI_IDLE); // the task takes the next job
        return e;
    }
    // Only the pointer is stored, so the buffer must stay unchanged until BI_IDLE comes back.
    g_xp.job_buf = buf;
    g_xp.job_len = len;
    set_flg(g_obj.flg_bulkin, BI_JOB);
    return 0;
}

int msc_bulkin_idle_wait()
{
    wait_bits(g_obj.flg_bulkin, BI_IDLE);
    // The token is put back at once, since this call only waits for the end of the last job and
    // starts none. Without it the next msc_bulkin_queue would block.
    set_flg(g_obj.flg_bulkin, BI_IDLE);
    if (g_xp.bulkin_err) {
        const int e = g_xp.bulkin_err;
        g_xp.bulkin_err = 0;
        printk("[msc] bulkin sendwait err: %d (cmd: %02x)", e, g_xp.cb[0]);
        return e;
    }
    return 0;
}

int msc_bulkin_send_wait(const uint8_t* buf, uint32_t len)
{
    const int q = msc_bulkin_queue(buf, len);
    if (q != 0)
        return q;
    return msc_bulkin_idle_wait();
}

int data_in(const uint8_t* buf, uint32_t len)
{
    xport_t& x = g_xp;
    // Bit 7 of the CBW flags means device to host. A reply of zero bytes is no mismatch, whatever
    // the direction.
    if (!(x.flags & 0x80) || x.data_len == 0) {
        if (len)
            x.mismatch = 1;
        return 0;
    }
    // With 20 bytes announced, none moved yet and a 36-byte reply, n is 20 and the mismatch makes
    // run_command turn a pass into a phase error. moved never exceeds data_len here, so the
    // subtraction cannot wrap.
    const uint32_t n = std::min(len, x.data_len - x.moved);
    if (n < len)
        x.mismatch = 1; // more than the host asked for: the rest is not sent
    if (n == 0)
        return 0;
    // Replies go out of the class's own DMA buffer.
    const uint8_t* src = buf;
    if (buf != x.buf[0] && buf != x.buf[1] && buf != x.reply) {
        std::memcpy(x.reply, buf, std::min<uint32_t>(n, PACKET_BUF * 2));
        src = x.reply;
    }
    // Counted before the send, so the bytes count as moved even if the send then fails.
    x.moved += n;
    return msc_bulkin_send_wait(src, n);
}

int data_out(uint8_t* buf, uint32_t len, uint32_t* got)
{
    xport_t& x = g_xp;
    *got = 0;
    if ((x.flags & 0x80) || x.data_len == 0) {
        if (len)
            x.mismatch = 1;
        return 0;
    }
    const uint32_t n = std::min(len, x.data_len - x.moved);
    if (n < len)
        x.mismatch = 1;
    if (n == 0)
        return 0;
    const int r = msc_recv(2, buf, n, got);
    // moved grows by what arrived, not by what was asked for. A short receive still returns 0, so
    // a caller that needs the full length has to compare got.
    x.moved += std::min(*got, n);
    if (r == 0 && *got > n)
        return -1; // the host sent more than it announced
    return r;
}

namespace {

void send_csw(uint8_t status)
{
    xport_t& x = g_xp;
    put_le32(x.csw, CSW_SIG);
    // The tag is the one from the CBW, which lets the host pair this status with its command.
    put_le32(x.csw + 4, x.tag);
    put_le32(x.csw + 8, x.residue);
    x.csw[12] = status;
    msc_bulkin_send_wait(x.csw, CSW_LEN);
}

bool cbw_valid(uint32_t got)
{
    const uint8_t* c = g_xp.cbw;
    // The upper bits of the LUN and length bytes are reserved and must be zero. Checking the LUN
    // against the count here is what lets run_command index the registry without another test.
    return got == CBW_LEN && le32(c) == CBW_SIG && !(c[13] & 0xf0) && !(c[14] & 0xe0) && c[14] >= 1 &&
           c[13] < g_reg.count;
}

void refresh_all()
{
    for (int l = 0; l < g_reg.count; ++l) {
        msc_drive_t* d = lun_drive(l);
        d->blocks = d->block_size = 0;
        // With the old status gone, a present medium looks newly inserted: the next refresh raises
        // MSC_ST_CHANGED and the host is told by a unit attention. An eject is forgotten in the
        // same way.
        d->status = 0;
        uint32_t b, bs, mt;
        if (!msc_lun_get_capacity(l, &b, &bs, &mt))
            g_xp.cap[l] = {};
    }
    g_xp.refresh_pending = 0;
}

uint32_t busy_bits(uint8_t op)
{
    // Bit 31 marks any command and the low bits tell which one: WRITE(10) gives 0x80000002. The
    // order differs from msc_get_rw_busy, where reading is bit 2 and verifying bit 0.
    return 1u << 31 | (op == 0x28 ? 1u : op == 0x2a ? 2u : op == 0x2f ? 4u : 0u);
}

void run_command()
{
    xport_t& x = g_xp;
    const uint8_t* c = x.cbw;
    x.tag = le32(c + 4);
    x.data_len = le32(c + 8);
    x.flags = c[12];
    x.cur_lun = c[13];
    std::memset(x.cb, 0, sizeof x.cb);
    // cbw_valid lets lengths up to 31 through, while the command block holds 16 bytes, so the copy
    // is capped. Shorter blocks are padded by the zeros set above.
    std::memcpy(x.cb, c + 15, std::min<uint8_t>(c[14], 16));
    x.moved = x.residue = 0;
    x.mismatch = 0;
    // The rescan runs before the command, so the geometry and the change mark it leaves already
    // apply to this one.
    if (x.refresh_pending)
        refresh_all();
    const int drive = g_reg.lun[x.cur_lun];
    msc_drive_t& d = g_reg.drive[drive];
    d.busy |= busy_bits(x.cb[0]);
    if (x.cb[0] == 0x28 || x.cb[0] == 0x2a)
        get_tim(&d.busy_since);
    if (g_reg.ops && g_reg.ops->begin)
        g_reg.ops->begin(drive);
    int status = -1;
    // A hook returning -1 leaves the command to the dispatch; otherwise its status byte is the
    // result. A hook that has sent its own CSW must store 0xff there, which equals ST_CSW_SENT.
    if (x.hook) {
        uint8_t hs = 0;
        if (x.hook(x.cb, &hs) != -1)
            status = hs;
    }
    if (status == -1)
        status = scsi_dispatch();
    if (g_reg.ops && g_reg.ops->end)
        g_reg.ops->end(drive);
    d.busy &= ~busy_bits(x.cb[0]);
    // A handler that sent the CSW must not get a second one, and after a transport error none is
    // sent.
    if (status == ST_CSW_SENT || status == ST_TRANSPORT)
        return;
    if (x.mismatch && status == ST_PASSED)
        status = ST_PHASE;
    // A command may have set its own residue; otherwise it is what was announced less what was
    // moved. An INQUIRY with 255 bytes announced and 36 sent leaves 219.
    if (!x.residue)
        x.residue = x.data_len - std::min(x.moved, x.data_len);
    if (status != ST_PASSED) {
        // A failed command stalls the data pipe when the host still expects data on it.
        if (x.data_len && x.moved < x.data_len)
            usbdev_ep_stall(x.flags == 0x80 ? 3 : 2, 1);
    } else if (x.residue) {
        // The host announced more than was moved: an IN transfer that ended on a whole packet and an
        // OUT transfer whose rest the device does not take end with a stall.
        if ((x.flags & 0x80) && x.moved % bulk_mps() == 0)
            usbdev_ep_stall(3, 1);
        else if (!(x.flags & 0x80) && x.moved < x.data_len)
            usbdev_ep_stall(2, 1);
    }
    send_csw(uint8_t(status));
}

void strg_task(VP_INT)
{
    xport_t& x = g_xp;
    // Without drive operations no command could be served, so the task parks itself before it
    // touches the bus.
    if (!g_reg.ops) {
        printk("[msc] fail to initialize FSLIB");
        slp_tsk();
        return;
    }
    for (int l = 0; l < g_reg.count; ++l) {
        build_inquiry(l);
        const msc_drive_t* d = lun_drive(l);
        printk("[msc] %d: %c %s", l, d->letter, d->name);
    }
    build_mode_pages();
    msc_build_feature_list();
    // Makes the first command rescan the drives, since no capacity has been read by this task yet.
    x.refresh_pending = 1;
    x.reading = x.writing = x.verifying = 0;
    x.ua_seen = 0;
    x.medium_counter = 1;
    // The longer delay set by bus_reset serves one start of the task; the next line brings back
    // the usual one.
    dly_tsk(x.start_delay);
    x.start_delay = START_DELAY;
    for (;;) {
        std::memset(x.csw, 0, CSW_LEN);
        put_le32(x.csw, CSW_SIG);
        FLGPTN got = 0;
        // Polled between commands, so a suspend never cuts a command in half. The task answers,
        // then sleeps until mng_task terminates it.
        if (pol_flg(g_obj.flg_strg, STRG_SUSPEND, TWF_ORW, &got) == E_OK) {
            clr_flg(g_obj.flg_strg, ~STRG_SUSPEND);
            set_flg(g_obj.flg_strg, STRG_SUSPENDED);
            slp_tsk();
            continue;
        }
        uint32_t n = 0;
        // An aborted receive ends up here as a failure, and the loop then reaches the suspend
        // check above.
        if (msc_recv(2, x.cbw, CBW_LEN, &n) != 0)
            continue;
        if (!cbw_valid(n)) {
            sense_invalid();
            // The host learns at once: both bulk pipes stall until its reset recovery.
            x.need_reset = 1;
            usbdev_ep_stall(3, 1);
            usbdev_ep_stall(2, 1);
            continue;
        }
        run_command();
    }
}

void bulkin_task(VP_INT)
{
    xport_t& x = g_xp;
    x.bulkin_err = 0;
    // The first token: without it the first msc_bulkin_queue would wait forever.
    set_flg(g_obj.flg_bulkin, BI_IDLE);
    for (;;) {
        const FLGPTN got = wait_bits(g_obj.flg_bulkin, BI_JOB | BI_END);
        if (got & BI_END)
            break;
        if (!(got & BI_JOB))
            continue;
        uint8_t status = 0;
        uint32_t actual = 0;
        usb_xfer_req_t r{};
        r.pipe = 3;
        r.buffer = const_cast<uint8_t*>(x.job_buf);
        r.length = x.job_len;
        r.status = &status;
        r.actual = &actual;
        const int rc = USBSendWait(&r);
        // A short send counts as an error too. The error stays in bulkin_err until the next
        // msc_bulkin_queue or msc_bulkin_idle_wait reads and clears it.
        if (rc != 0 || status != USB_XS_DONE || actual != x.job_len) {
            printk("[msc] bulkin send: %d %d/%d", rc != 0 ? rc : int(status), int(actual), int(x.job_len));
            x.bulkin_err = -1;
        }
        set_flg(g_obj.flg_bulkin, BI_IDLE);
    }
    set_flg(g_obj.flg_bulkin, BI_ENDED);
}

void transport_suspend()
{
    // Raised before the aborts, so that the receive they break off is followed by a poll that sees
    // it.
    set_flg(g_obj.flg_strg, STRG_SUSPEND);
    // A command may start a new transfer after an abort: abort again until the task is asleep.
    for (;;) {
        usbdev_ep_abort(3);
        usbdev_ep_abort(2);
        FLGPTN got = 0;
        if (twai_flg(g_obj.flg_strg, STRG_SUSPENDED, TWF_ORW, &got, RETRY_TICKS) == E_OK)
            break;
    }
    clr_flg(g_obj.flg_strg, ~STRG_SUSPENDED);
}

void mng_task(VP_INT)
{
    static uint8_t max_lun;
    for (;;) {
        const FLGPTN got = wait_bits(g_obj.flg_mng, MNG_MAX_LUN | MNG_STOP);
        if (got & MNG_MAX_LUN) {
            // Sent from a static copy, so the transfer does not depend on this task's stack.
            max_lun = g_obj.max_lun;
            uint8_t status = 0;
            uint32_t actual = 0;
            usb_xfer_req_t r{};
            r.pipe = 1;
            r.buffer = &max_lun;
            r.length = 1;
            r.status = &status;
            r.actual = &actual;
            USBSendWait(&r);
        }
        // Tested after the LUN query, because one wait can return both bits and the query is then
        // answered first.
        if (got & MNG_STOP) {
            transport_suspend();
            // Holding the semaphore proves that no drive access is under way when the task is
            // terminated.
            wai_sem(g_obj.sem);
            ter_tsk(g_obj.strg);
            clr_flg(g_obj.flg_mng, 0);
            sig_sem(g_obj.sem);
            set_flg(g_obj.flg_mng, MNG_STOPPED);
            slp_tsk();
        }
    }
}

void class_request(uintptr_t arg)
{
    const usb_setup_t r = usb_setup_parse(reinterpret_cast<const uint8_t*>(arg));
    // Bulk-Only Mass Storage Reset for interface 0. Clearing need_reset lets the host's following
    // CLEAR FEATURE requests really release the bulk pipes.
    if (r.bmRequestType == 0x21 && r.bRequest == 0xff && r.wValue == 0 && r.wIndex == 0 && r.wLength == 0) {
        g_xp.need_reset = 0;
        udc_ep_control(1, 5);
        udc_rx_dma_enable(0);
        return;
    }
    if (r.bmRequestType == 0xa1 && r.bRequest == 0xfe && r.wValue == 0 && r.wIndex == 0 && r.wLength == 1) {
        // The answer is left to mng_task, because USBSendWait waits for the transfer and this
        // callback should not.
        set_flg(g_obj.flg_mng, MNG_MAX_LUN);
        return;
    }
    usbdev_ep_stall(0, 1);
    usbdev_ep_stall(1, 1);
    udc_rx_dma_enable(0);
}

// A halt cleared before the host's reset recovery comes back: after an invalid CBW the bulk pipes
// stay stalled until the Bulk-Only Mass Storage Reset.
void clear_feature(uintptr_t arg)
{
    const usb_setup_t r = usb_setup_parse(reinterpret_cast<const uint8_t*>(arg));
    // Recipient endpoint, feature ENDPOINT_HALT, endpoint number 1. An index of 0x81 stalls pipe 3
    // again, 0x01 stalls pipe 2.
    if (g_xp.need_reset && (r.bmRequestType & 0x1f) == 2 && r.wValue == 0 && (r.wIndex & 0x0f) == 1)
        _stall_endpoint(r.wIndex & 0x80 ? 3 : 2);
}

void bus_reset(uintptr_t)
{
    usbdev_ep_stall(3, 0);
    usbdev_ep_stall(2, 0);
    g_xp.need_reset = 0;
    // While a refresh is still pending no command has run since it was asked for, and the reset
    // then posts no message.
    if (!g_xp.refresh_pending) {
        g_xp.start_delay = RESET_DELAY;
        udc_hmsg(USB_HMSG_MSC_RESET);
    }
}

template <typename F>
ID make(F create)
{
    const ER_ID id = create();
    // Creation calls return a positive ID or a negative error. Mapping errors to 0 lets callers
    // test with a plain not, and lets msc_stop_tasks skip what was never made.
    return id > 0 ? ID(id) : ID(0);
}

uint32_t rw_busy() { return msc_get_rw_busy(); }

} // namespace

} // namespace msc

using namespace msc;

// ---- registry ----
void msc_lun_reset(const msc_drive_ops_t* ops)
{
    g_reg.count = 0;
    for (msc_drive_t& d : g_reg.drive)
        d = msc_drive_t{};
    // Only the pointer is kept, so the table must outlive its use. The drives are blank after this
    // call, so names and attributes have to be set after it.
    g_reg.ops = ops;
}

int msc_drive_set_name(int drive, char letter, const char* name)
{
    if (!drive_ok(drive))
        return -1;
    msc_drive_t& d = g_reg.drive[drive];
    std::memset(d.name, 0, sizeof d.name);
    d.letter = letter;
    if (name)
        std::snprintf(d.name, sizeof d.name, "%s", name);
    return 0;
}

int msc_drive_set_inquiry(int drive, const char* vendor, const char* product, const char* revision, const char* vs)
{
    if (!drive_ok(drive))
        return -1;
    msc_drive_t& d = g_reg.drive[drive];
    // The strings are kept by pointer and read when strg_task builds the inquiry data; they must
    // stay valid until then.
    d.vendor = vendor;
    d.product = product;
    d.revision = revision;
    d.vendor_specific = vs;
    return 0;
}

int msc_drive_set_attr(int drive, int removable, int write_protect)
{
    if (!drive_ok(drive))
        return -1;
    g_reg.drive[drive].removable = uint8_t(removable);
    g_reg.drive[drive].write_protect = uint8_t(write_protect);
    return 0;
}

int msc_drive_set_cdrom(int drive, int cdrom)
{
    if (!drive_ok(drive))
        return -1;
    // The device type in the inquiry data is built at task start, so a later change does not reach
    // it.
    g_reg.drive[drive].is_cdrom = uint8_t(cdrom);
    return 0;
}

int msc_drive_set_wp(int drive, int write_protect)
{
    if (!drive_ok(drive))
        return -1;
    // Takes effect at the next refresh_status, which merges it into MSC_ST_WP.
    g_reg.drive[drive].write_protect = uint8_t(write_protect);
    return 0;
}

int msc_drive_get_busy(int drive, uint32_t* busy)
{
    if (!drive_ok(drive) || !busy)
        return -1;
    *busy = g_reg.drive[drive].busy;
    return 0;
}

int msc_drive_get_busy_time(int drive, SYSTIM* since)
{
    if (!drive_ok(drive) || !since)
        return -1;
    *since = g_reg.drive[drive].busy_since;
    return 0;
}

int msc_lun_add(int drive)
{
    if (!drive_ok(drive))
        return -1;
    msc_drive_t& d = g_reg.drive[drive];
    if (g_reg.count >= MSC_DRIVES)
        return -1;
    // Bytes 440 to 443 of block 0 are the disk signature of an MBR. A host cannot write one to a
    // protected disk, so a zero signature is filled in here. Failed accesses do not keep the drive
    // from being added.
    if (!d.removable && d.write_protect && g_reg.ops) {
        static uint8_t block[512];
        if (g_reg.ops->read(drive, block, 0, 1) == 0 && le32(block + 440) == 0) {
            std::srand(unsigned(std::time(nullptr)));
            put_le32(block + 440, uint32_t(std::rand()));
            g_reg.ops->write(drive, block, 0, 1);
        }
    }
    d.busy = 0;
    d.busy_since = SYSTIM{};
    // The order of the calls gives the LUN: adding drive 1 before drive 0 makes drive 1 LUN 0.
    g_reg.lun[g_reg.count++] = drive;
    return 0;
}

void msc_lun_remove_last()
{
    if (g_reg.count > 0)
        --g_reg.count;
}

void msc_lun_close() {}

void msc_reset()
{
    // Restores the member defaults as well, such as the start delay of 100 and profile 0xffff. The
    // tasks must not be running, as they use this state.
    g_xp = xport_t{};
    g_obj = obj_t{};
    g_reg = registry_t{};
}
int msc_lun_count() { return g_reg.count; }
uint32_t msc_lun_status(int lun) { return lun >= 0 && lun < g_reg.count ? refresh_status(lun) : 0; }

// ---- class operations ----
int msc_start_tasks()
{
    obj_t& o = g_obj;
    xport_t& x = g_xp;
    // buf[0] is set only after all five buffers were obtained, so it stands for the whole set.
    // msc_stop_tasks keeps them, and a restart uses them again.
    if (!x.buf[0]) {
        void* p[5] = {};
        const uint32_t sizes[5] = {BUF_SIZE, BUF_SIZE, PACKET_BUF, PACKET_BUF, PACKET_BUF * 2};
        for (int i = 0; i < 5; ++i)
            if (get_align_buf(&p[i], &x.raw[i], sizes[i], 32, 1) < 0)
                return USB_ERR_KOBJ;
        x.buf[0] = static_cast<uint8_t*>(p[0]);
        x.buf[1] = static_cast<uint8_t*>(p[1]);
        x.cbw = static_cast<uint8_t*>(p[2]);
        x.csw = static_cast<uint8_t*>(p[3]);
        x.reply = static_cast<uint8_t*>(p[4]);
    }
    auto flag = [](ATR atr) {
        return make([atr] {
            const T_CFLG f{.flgatr = atr, .iflgptn = 0};
            return acre_flg(&f);
        });
    };
    // This flag has no TA_CLR: a query and a stop can be pending together, and a wait that ends
    // must not drop bits it did not ask for. TA_WMUL lets the stopping caller wait beside
    // mng_task.
    if (!(o.flg_mng = flag(TA_TFIFO | TA_WMUL)))
        return USB_ERR_KOBJ;
    if (!(o.flg_bulkin = flag(TA_TFIFO | TA_WMUL | TA_CLR)))
        return USB_ERR_KOBJ;
    if (!(o.flg_strg = flag(TA_TFIFO | TA_WMUL | TA_CLR)))
        return USB_ERR_KOBJ;
    o.sem = make([] {
        const T_CSEM c{.sematr = TA_TPRI, .isemcnt = 1, .maxsem = 1};
        return acre_sem(&c);
    });
    if (!o.sem)
        return USB_ERR_KOBJ;
    auto task = [](TASK_FP fn, PRI pri, const char* name) {
        const ID id = make([&] {
            const T_CTSK t{.tskatr = TA_HLNG, .exinf = 0, .task = fn, .itskpri = pri, .stksz = STACK, .stk = nullptr};
            return acre_tsk(&t);
        });
        if (id)
            set_task_name(id, name);
        return id;
    };
    if (!(o.strg = task(strg_task, STRG_PRI, "usb_strg_tsk")))
        return USB_ERR_KOBJ;
    if (!(o.mng = task(mng_task, MNG_PRI, "usb_strg_mng_tsk")))
        return USB_ERR_KOBJ;
    if (!(o.bulkin = task(bulkin_task, BULKIN_PRI, "usb_strg_bulkin_tsk")))
        return USB_ERR_KOBJ;
    // Highest LUN number, not the count: two LUNs give 1. An empty registry gives 0.
    o.max_lun = uint8_t(g_reg.count ? g_reg.count - 1 : 0);
    if (usbdev_set_class_callback(0, USB_CB_RESET, bus_reset) != 0 ||
        usbdev_set_class_callback(0, USB_CB_CLASS, class_request) != 0 ||
        usbdev_set_class_callback(0, USB_CB_CLEAR_FEATURE, clear_feature) != 0)
        return -1;
    usbdev_set_busy_query(rw_busy);
    x.need_reset = 0;
    // The tasks are started last, when the flags, semaphore and callbacks they depend on are in
    // place.
    act_tsk(o.mng);
    act_tsk(o.strg);
    act_tsk(o.bulkin);
    return 0;
}

int msc_stop_tasks()
{
    obj_t& o = g_obj;
    // Taken off first, so that no bus event uses flags that are deleted below.
    usbdev_set_class_callback(0, USB_CB_RESET, nullptr);
    usbdev_set_class_callback(0, USB_CB_CLASS, nullptr);
    usbdev_set_class_callback(0, USB_CB_CLEAR_FEATURE, nullptr);
    auto del_task = [](ID& id) {
        if (!id)
            return E_OK;
        // A task must be dormant before del_tsk. Those that have already ended make ter_tsk fail
        // harmlessly, so its result is not looked at.
        ter_tsk(id);
        const ER r = del_tsk(id);
        id = 0;
        return r;
    };
    if (o.mng) {
        set_flg(o.flg_mng, MNG_STOP);
        // MNG_STOPPED comes after strg_task has been suspended and terminated, so both tasks can
        // be deleted from here on.
        wait_bits(o.flg_mng, MNG_STOPPED);
        if (del_task(o.mng) != E_OK)
            return USB_ERR_KOBJ;
        clr_flg(o.flg_mng, ~FLGPTN(0xff));
        if (del_task(o.strg) != E_OK)
            return USB_ERR_KOBJ;
        del_flg(o.flg_mng);
        del_sem(o.sem);
        o.flg_mng = o.sem = 0;
    }
    // bulkin_task goes last: strg_task may be waiting for BI_IDLE and must get it before it can
    // reach its suspend check.
    if (o.bulkin) {
        set_flg(o.flg_bulkin, BI_END);
        wait_bits(o.flg_bulkin, BI_ENDED);
        if (del_task(o.bulkin) != E_OK)
            return USB_ERR_KOBJ;
    }
    if (o.flg_bulkin)
        del_flg(o.flg_bulkin);
    if (o.flg_strg)
        del_flg(o.flg_strg);
    o.flg_bulkin = o.flg_strg = 0;
    return 0;
}

// Only a request: run_command does the rescan at the next command, and msc_refresh_done returns 1
// after that.
void msc_request_refresh() { g_xp.refresh_pending = 1; }
int msc_refresh_done() { return g_xp.refresh_pending ? 0 : 1; }
uint32_t msc_get_rw_busy() { return g_xp.reading << 2 | g_xp.writing << 1 | g_xp.verifying; }

// Call it before the tasks start, as the feature list is built then. Values other than 0 and 1
// make GET CONFIGURATION fail.
void msc_set_cdrom_profile(int n) { g_xp.cd_profile = uint16_t(n == 0 ? 9 : n == 1 ? 10 : 0xffff); }

const char* msc_get_version()
{
    static char text[48];
    std::snprintf(text, sizeof text, "Mass Storage: %s %s", "16:50:00", "Aug 11 2010");
    return text;
}

void msc_set_cmd_hook(msc_cmd_hook_fn hook) { g_xp.hook = hook; }
void msc_get_cur_lun(uint8_t* lun)
{
    if (lun)
        *lun = g_xp.cur_lun;
}
uint32_t msc_cbw_data_len() { return g_xp.data_len; }
int msc_cbw_dir_in() { return (g_xp.flags & 0x80) ? 1 : 0; }
// Hooks send through data_in, so the announced length, mismatch and residue are handled as for
// built-in commands.
int msc_send_data(const uint8_t* buf, uint32_t len) { return data_in(buf, len); }
int msc_recv_data(uint8_t* buf, uint32_t len, uint32_t* got) { return data_out(buf, len, got) == 0 ? 0 : -1; }

int msc_send_csw(uint8_t status)
{
    send_csw(status);
    return 0;
}

// The LUN argument is not used, because one sense buffer serves the whole device.
void msc_vendor_set_sense(int, uint8_t key, uint8_t asc, uint8_t ascq) { msc_set_sense(0x70, key, 0, asc, ascq); }
