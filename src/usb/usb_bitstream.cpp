// The bitstream transfer class: "usb_bitstream_tsk" answers the host's polls and carries out the
// one file request camera code has waiting, after the poll that announced it.
#include "src/usb/usb_bitstream.h"

#include <algorithm>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/task_name.h"
#include "src/usb/usb_aaa.h"
#include "src/usb/usb_class.h"
#include "src/usb/usbdev_core.h"

namespace {

constexpr PRI BSC_PRI = 7;
constexpr SIZE BSC_STACK = 1024;
constexpr unsigned PIPE_OUT = 2, PIPE_IN = 3;
constexpr uint32_t PACKET = 512, FS_PACKET = 64;
// Data moves through the class's own DRAM block, so that a receive always has room for the
// whole packets the controller writes, whatever the caller's buffer.
constexpr uint32_t BOUNCE = 16 * PACKET;
constexpr uint32_t CMD_AT = 0, RSP_AT = PACKET, SMALL_AT = 2 * PACKET, DATA_AT = 3 * PACKET;
constexpr uint32_t BLOCK_BYTES = DATA_AT + BOUNCE;
// The poll waits for the host as long as it likes; once a response has announced a transfer, a
// host that stops moving data fails the caller's operation instead of holding it for ever.
constexpr uint32_t STAGE_TIMEOUT_MS = 5000;
// A file request no poll has taken for this long is withdrawn: the host program has gone.
constexpr uint32_t REQUEST_TIMEOUT_MS = 10000;
constexpr uint32_t PENDING_OPEN = 1, PENDING_CLOSE = 4, PENDING_SIZE = 5, PENDING_SEEK = 6, PENDING_WRITE = 0x4002,
                   PENDING_READ = 0x4003, PENDING_READ_ALT = 0x4004;

// The completion flags, in the order they are created.
enum op_t : int { OP_WRITE, OP_READ, OP_OPEN, OP_CLOSE, OP_SIZE, OP_SEEK, OP_READ_ALT, OPS };

struct bsc_obj_t {
    ID flag[OPS]{};
    ID task = 0, lock = 0;
    uint32_t request = 0, pending = 0, running = 0;
    uint8_t* data = nullptr;
    uint32_t length = 0, file_id = 0;
    uint32_t received = 0, sent = 0;
    uint32_t file_size = 0, mode = 0;
    int result = -1; // the outcome of the operation just completed
    char name[BSC_NAME_MAX]{};
    void* raw = nullptr;
    uint8_t* block = nullptr;
};
bsc_obj_t g;

constexpr udf_class_info_t BSC_RECORD = {1, 0, 0, 0, 0, usb_bitstream_start, usb_bitstream_stop, 0, 1};

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// The response code, the transfer that follows it and the operation it completes, by request.
struct request_row_t {
    uint32_t request, code;
    bool arg_mode, arg_length;
    uint32_t pending;
    op_t op;
    const char* note;
};
constexpr request_row_t REQUESTS[] = {
    {BSC_REQ_OPEN, 1, true, false, PENDING_OPEN, OP_OPEN, "CMD = FOPEN"},
    {BSC_REQ_WRITE, 2, false, true, PENDING_WRITE, OP_WRITE, nullptr},
    {BSC_REQ_READ, 3, false, true, PENDING_READ, OP_READ, nullptr},
    {BSC_REQ_CLOSE, 4, false, false, PENDING_CLOSE, OP_CLOSE, "CMD = FCLOSE"},
    {BSC_REQ_SIZE, 5, false, false, PENDING_SIZE, OP_SIZE, "CMD = FSIZE"},
    {BSC_REQ_SEEK, 6, false, false, PENDING_SEEK, OP_SEEK, "CMD = FSEEK"},
    {BSC_REQ_READ_ALT, 7, false, true, PENDING_READ_ALT, OP_READ_ALT, nullptr},
};
const request_row_t* request_row(uint32_t request)
{
    for (const request_row_t& r : REQUESTS)
        if (r.request == request)
            return &r;
    return nullptr;
}
const request_row_t* pending_row(uint32_t pending)
{
    for (const request_row_t& r : REQUESTS)
        if (r.pending == pending)
            return &r;
    return nullptr;
}

int stage(bool in, uint8_t* buffer, uint32_t length, uint32_t* actual)
{
    return usbdev_transfer(in, in ? PIPE_IN : PIPE_OUT, buffer, length, actual, STAGE_TIMEOUT_MS);
}

// Sends the caller's bytes through the bounce area; the bytes sent, or -1.
int send_data(const uint8_t* from, uint32_t length)
{
    uint8_t* bounce = g.block + DATA_AT;
    uint32_t done = 0;
    do {
        const uint32_t n = std::min(length - done, BOUNCE);
        if (n)
            std::memcpy(bounce, from + done, n);
        uint32_t moved = 0;
        if (stage(true, bounce, n, &moved) != 0)
            return -1;
        done += moved;
        if (moved < n)
            break;
    } while (done < length);
    return int(done);
}

// Receives up to length bytes into the caller's buffer; the bytes received (fewer when the host
// ended on a short packet), or -1.
int recv_data(uint8_t* to, uint32_t length)
{
    uint8_t* bounce = g.block + DATA_AT;
    uint32_t done = 0;
    while (done < length) {
        const uint32_t n = std::min(length - done, BOUNCE);
        uint32_t moved = 0;
        if (stage(false, bounce, n, &moved) != 0)
            return -1;
        moved = std::min(moved, n);
        std::memcpy(to + done, bounce, moved);
        done += moved;
        // In the class's chunk mode a receive may end after whole packets; only a short packet
        // ends the host's data.
        if (moved < n && (moved == 0 || moved % FS_PACKET != 0))
            break;
    }
    return int(done);
}

// A small answer of the host (acknowledgement, file id, size) into its own packet area; the bytes
// received, or -1.
int recv_small(uint32_t length)
{
    uint32_t moved = 0;
    if (stage(false, g.block + SMALL_AT, length, &moved) != 0)
        return -1;
    return int(std::min(moved, PACKET));
}

int do_open()
{
    uint32_t sent = 0;
    // The wire takes the name's first 16 bytes from the class's own buffer.
    std::memset(g.block + SMALL_AT, 0, BSC_NAME_WIRE);
    std::memcpy(g.block + SMALL_AT, g.name, BSC_NAME_WIRE);
    if (stage(true, g.block + SMALL_AT, BSC_NAME_WIRE, &sent) != 0) {
        printk("fopen send filename failed");
        return -1;
    }
    printk("[USB_TSK]send filename:%s %d", g.name, int(sent));
    if (recv_small(BSC_CMD_BYTES) < 0) {
        printk("fopen filename ack failed");
        return -1;
    }
    dly_tsk(3);
    const int n = recv_small(4);
    if (n < 4) {
        printk("fopen fileid failed");
        return -1;
    }
    g.file_id = le32(g.block + SMALL_AT);
    g.received = uint32_t(n);
    printk("[USB_TSK]fileid: %x %d", unsigned(g.file_id), n);
    dly_tsk(3);
    if (recv_small(BSC_CMD_BYTES) < 0) {
        printk("fopen get file id ack failed");
        return -1;
    }
    return 0;
}

// The transfer a response announced; 0 or -1.
int run_pending(uint32_t pending)
{
    switch (pending) {
    case PENDING_OPEN: return do_open();
    case PENDING_WRITE: {
        const int n = send_data(g.data, g.length);
        if (n < 0 || uint32_t(n) != g.length) {
            printk("write failed");
            return -1;
        }
        g.sent = uint32_t(n);
        return n;
    }
    case PENDING_READ:
    case PENDING_READ_ALT: {
        const int n = recv_data(g.data, g.length);
        if (n < 0) {
            printk("fread failed");
            return -1;
        }
        g.received = uint32_t(n);
        return n;
    }
    case PENDING_CLOSE: dly_tsk(3); return 0;
    case PENDING_SIZE: {
        const int n = recv_small(8);
        if (n < 4) {
            printk("read file size failed");
            return -1;
        }
        g.file_size = le32(g.block + SMALL_AT);
        printk("[USB_TSK]; %d", int(g.file_size));
        return 0;
    }
    case PENDING_SEEK: return 0;
    default: return -1;
    }
}

// One host command: true when it was answered (a pending transfer may follow).
bool handle_command()
{
    uint32_t got = 0;
    // A whole packet is asked for, so that a block of the wrong length arrives whole and is seen
    // for what it is.
    if (usbdev_transfer(false, PIPE_OUT, g.block + CMD_AT, PACKET, &got, 0) != 0) {
        printk("USBRecvWait failed");
        return false;
    }
    bsc_command_t cmd{};
    if (!bsc_command_decode(std::span<const uint8_t>(g.block + CMD_AT, std::min(got, PACKET)), &cmd))
        return false;
    uint32_t code = 0, arg1 = 0, arg2 = 0, pending = 0;
    // The host's own commands are acknowledged at once; a file request that waits for its poll
    // stays for the next one rather than being lost to the acknowledgement.
    bool file_request = false;
    switch (cmd.command) {
    case BSC_CMD_POLL: file_request = true; break;
    case BSC_CMD_SIGNAL:
        code = 0x1001;
        hmsg_snd(BSC_MSG_SIGNAL);
        break;
    case BSC_CMD_REBOOT:
        printk("System rebooting");
        dly_tsk(1000);
        rct_soft_reset();
    case BSC_CMD_KEY:
        printk("USB emulate set key");
        hmsg_snd(BSC_MSG_KEY);
        file_request = true;
        break;
    case BSC_CMD_PING: code = 0xf001; break;
    default: return false;
    }
    if (file_request) {
        if (const request_row_t* r = request_row(g.request)) {
            code = r->code;
            arg1 = r->arg_mode ? g.mode : g.file_id;
            arg2 = r->arg_length ? g.length : 0;
            pending = r->pending;
            if (r->note)
                printk("%s", r->note);
        }
        g.request = BSC_REQ_NONE;
    }
    std::span<uint8_t, BSC_RSP_BYTES> rsp(g.block + RSP_AT, BSC_RSP_BYTES);
    bsc_response_encode(code, arg1, arg2, rsp);
    uint32_t sent = 0;
    if (stage(true, rsp.data(), BSC_RSP_BYTES, &sent) != 0 || sent != BSC_RSP_BYTES) {
        printk("bitstream action failed");
        // The host never saw the request: its caller learns at once that it failed.
        if (const request_row_t* r = pending_row(pending)) {
            g.result = -1;
            set_flg(g.flag[r->op], 1);
        }
        pending = 0;
    }
    g.pending = pending;
    dly_tsk(5);
    return true;
}

void bitstream_task(VP_INT)
{
    for (;;) {
        dly_tsk(1);
        if (!handle_command() || !g.pending)
            continue;
        const request_row_t* r = pending_row(g.pending);
        const int rc = run_pending(g.pending);
        g.pending = 0;
        if (r) {
            g.result = rc;
            set_flg(g.flag[r->op], 1);
        }
    }
}

// Waits for the task to carry out the operation: its result, or -1 (the class stopped meanwhile,
// or no poll of the host took the request in time: it is withdrawn).
int wait_done(uint32_t request, op_t op)
{
    FLGPTN ptn = 0;
    ER e = twai_flg(g.flag[op], 1, TWF_ORW, &ptn, TMO(REQUEST_TIMEOUT_MS));
    if (e == E_TMOUT) {
        loc_cpu();
        const bool untaken = g.request == request;
        if (untaken)
            g.request = BSC_REQ_NONE;
        unl_cpu();
        if (untaken)
            return -1;
        // Taken by a poll: the task works on the caller's buffer until its transfer ends, which
        // it does by itself, each stage bounded (or by the class stop).
        e = wai_flg(g.flag[op], 1, TWF_ORW, &ptn);
    }
    return e == E_OK ? g.result : -1;
}

// Runs one file operation: fill() sets the data fields, under the lock that keeps callers one at
// a time; the operation's result, or -1 when the class is not running.
template <typename F>
int file_op(uint32_t request, op_t op, F fill)
{
    if (!g.running || wai_sem(g.lock) != E_OK)
        return -1;
    if (!g.running) {
        sig_sem(g.lock);
        return -1;
    }
    fill();
    // A completion that came after its caller gave up is not this operation's.
    clr_flg(g.flag[op], 0);
    g.result = -1;
    g.request = request;
    const int rc = wait_done(request, op);
    sig_sem(g.lock);
    return rc;
}

void free_block()
{
    if (g.raw)
        rel_align_buf(g.raw, 1);
    g.raw = nullptr;
    g.block = nullptr;
}

void delete_objects()
{
    for (ID& f : g.flag) {
        if (f > 0)
            del_flg(f);
        f = 0;
    }
    if (g.lock > 0)
        del_sem(g.lock);
    g.lock = 0;
}

} // namespace

bool bsc_command_decode(std::span<const uint8_t> block, bsc_command_t* out)
{
    if (block.size() != BSC_CMD_BYTES || le32(block.data()) != BSC_CMD_MAGIC)
        return false;
    out->command = le32(block.data() + 4);
    for (uint32_t i = 0; i < 6; ++i)
        out->params[i] = le32(block.data() + 8 + 4 * i);
    return true;
}

void bsc_response_encode(uint32_t code, uint32_t arg1, uint32_t arg2, std::span<uint8_t, BSC_RSP_BYTES> out)
{
    put32(out.data(), BSC_RSP_MAGIC);
    put32(out.data() + 4, code);
    put32(out.data() + 8, arg1);
    put32(out.data() + 12, arg2);
}

int usb_bitstream_class_start() { return usbclass_generic_start(usb_sample_class_set(), &BSC_RECORD); }

int usb_bitstream_start()
{
    if (g.running)
        return 0;
    void* aligned = nullptr;
    if (get_align_buf(&aligned, &g.raw, BLOCK_BYTES, 32, 1) != 0)
        return BSC_ERR_TASK;
    g.block = static_cast<uint8_t*>(aligned);
    std::memset(g.block, 0, BLOCK_BYTES);
    // The flags and the lock exist before the task's first poll.
    const T_CFLG f{.flgatr = TA_CLR, .iflgptn = 0};
    for (ID& id : g.flag) {
        const ER_ID r = acre_flg(&f);
        id = r > 0 ? r : 0;
    }
    const T_CSEM s{.sematr = 0, .isemcnt = 1, .maxsem = 1};
    const ER_ID lock = acre_sem(&s);
    g.lock = lock > 0 ? lock : 0;
    const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = bitstream_task, .itskpri = BSC_PRI,
                   .stksz = BSC_STACK, .stk = nullptr};
    const ER_ID id = std::all_of(std::begin(g.flag), std::end(g.flag), [](ID x) { return x > 0; }) && g.lock > 0
                         ? acre_tsk(&t)
                         : ER_ID(-1);
    if (id <= 0) {
        delete_objects();
        free_block();
        return BSC_ERR_TASK;
    }
    g.task = id;
    set_task_name(id, "usb_bitstream_tsk");
    g.request = g.pending = 0;
    printk("usb_bitstream_task is started");
    g.running = 1;
    return 0;
}

int usb_bitstream_stop()
{
    if (!g.running)
        return 0;
    printk("bitstream task terminated");
    g.running = 0;
    // The pipes first: a transfer the task waits on completes before its stack goes.
    usbdev_ep_abort(PIPE_IN);
    usbdev_ep_abort(PIPE_OUT);
    if (g.task) {
        ter_tsk(g.task);
        del_tsk(g.task);
    }
    g.task = 0;
    // A caller still waiting is released with an error.
    delete_objects();
    free_block();
    g.request = g.pending = 0;
    return 0;
}

bool usb_bitstream_running() { return g.running != 0; }

uint32_t usb_bitstream_waiting_request() { return g.request; }

void usb_bitstream_reset() { g = bsc_obj_t{}; }

int32_t usbfile_open(const char* name, const char* mode)
{
    if (!name || !mode)
        return -1;
    const int rc = file_op(BSC_REQ_OPEN, OP_OPEN, [&] {
        g.mode = uint8_t(mode[0]);
        std::memset(g.name, 0, sizeof g.name);
        std::strncpy(g.name, name, sizeof g.name - 1);
    });
    return rc < 0 ? -1 : int32_t(g.file_id);
}

int usbfile_write(const void* buffer, uint32_t length, uint32_t file_id)
{
    if (!buffer && length)
        return -1;
    return file_op(BSC_REQ_WRITE, OP_WRITE, [&] {
        g.data = static_cast<uint8_t*>(const_cast<void*>(buffer));
        g.length = length;
        g.file_id = file_id;
    });
}

int usbfile_read(void* buffer, uint32_t length, uint32_t file_id)
{
    if (!buffer && length)
        return -1;
    return file_op(BSC_REQ_READ, OP_READ, [&] {
        g.data = static_cast<uint8_t*>(buffer);
        g.length = length;
        g.file_id = file_id;
    });
}

int usbfile_read_alt(void* buffer, uint32_t length, uint32_t file_id)
{
    if (!buffer && length)
        return -1;
    return file_op(BSC_REQ_READ_ALT, OP_READ_ALT, [&] {
        g.data = static_cast<uint8_t*>(buffer);
        g.length = length;
        g.file_id = file_id;
    });
}

int64_t usbfile_size(uint32_t file_id)
{
    const int rc = file_op(BSC_REQ_SIZE, OP_SIZE, [&] { g.file_id = file_id; });
    return rc < 0 ? -1 : int64_t(g.file_size);
}

int usbfile_close(uint32_t file_id)
{
    printk("usbfile_close");
    return file_op(BSC_REQ_CLOSE, OP_CLOSE, [&] { g.file_id = file_id; });
}

int usbfile_seek(uint32_t file_id)
{
    printk("usbfile_seek");
    return file_op(BSC_REQ_SEEK, OP_SEEK, [&] { g.file_id = file_id; });
}
