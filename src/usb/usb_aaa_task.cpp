// The image-tuning function over USB: its descriptors and class glue, and "usb_aaa_task", which
// takes one 32-byte command block at a time from the host, acknowledges it after the protocol's
// checks, lets the command's handler move its data and sends the handler's reply.
#include "src/usb/usb_aaa.h"

#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/usb/usb_class.h"
#include "src/usb/usbdev_core.h"

namespace {

// ---- descriptors of the tuning function ----
constexpr uint32_t CONFIG_LEN = 32;
template <uint16_t MPS>
struct aaa_config {
    uint8_t b[CONFIG_LEN] = {
        9, 2, CONFIG_LEN, 0, 1, 1, 0, 0xc0, 2,             // configuration
        9, 4, 0, 0, 2, 0xff, 0xff, 0, 0,                   // interface 0: vendor specific
        7, 5, 0x01, 2, uint8_t(MPS), uint8_t(MPS >> 8), 0, // bulk OUT (pipe 2)
        7, 5, 0x81, 2, uint8_t(MPS), uint8_t(MPS >> 8), 0, // bulk IN (pipe 3)
    };
};
uint8_t g_dev[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x31, 0x7a, 0x01, 0x00, 0x00, 0x01, 1, 2, 3, 1};
aaa_config<512> g_cfg_hs;
aaa_config<64> g_cfg_fs;
uint8_t g_qual[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};

// A string descriptor of an ASCII text (English, UTF-16LE).
template <size_t N>
constexpr std::array<uint8_t, 2 * N> string_desc(const char (&text)[N])
{
    std::array<uint8_t, 2 * N> d{};
    d[0] = uint8_t(2 * N);
    d[1] = 3;
    for (size_t i = 0; i + 1 < N; ++i)
        d[2 + 2 * i] = uint8_t(text[i]);
    return d;
}
constexpr uint8_t LANG[4] = {4, 3, 0x09, 0x04};
constexpr auto MANUFACTURER = string_desc("TAVO");
constexpr auto PRODUCT = string_desc("PrUSB Sample Class");
constexpr auto SERIAL = string_desc("123456789ABC");
const uint8_t* g_list[9];

constexpr udf_class_info_t AAA_RECORD = {1, 0, 0xff, 0xff, 0, usb_aaa_start, usb_aaa_stop, 0, 1};

// ---- the task ----
constexpr PRI AAA_PRI = 37;
constexpr SIZE AAA_STACK = 2048;
constexpr RELTIM PHASE_GAP_MS = 10;
constexpr RELTIM STOP_WAIT_MS = 100;
// A host that announced a block and does not move it, or does not read what it asked for, is
// given this long; the command then fails and the next one is awaited.
constexpr uint32_t DATA_TIMEOUT_MS = 5000;
// The task's DRAM block: the command's receive buffer (one whole packet), the acknowledgement, the
// reply and the data buffer, each on its own 512-byte boundary.
constexpr uint32_t CMD_AT = 0, ACK_AT = 512, REPLY_AT = 1024, DATA_AT = 1536;
constexpr uint32_t BLOCK_BYTES = DATA_AT + AAA_DATA_BYTES;
constexpr uint32_t RX_PACKET = 512;

struct aaa_t {
    ID task = 0;
    void* raw = nullptr;
    uint8_t* block = nullptr;
    void* upload_raw = nullptr;
    uint8_t* upload = nullptr;
    void* dump_raw = nullptr;
    uint8_t* dump = nullptr;
};
aaa_t g;
const aaa_transport_t* g_transport = nullptr;

// timeout_ms 0: none (the next command may come whenever the host likes).
int transfer(bool in, unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* actual, uint32_t timeout_ms)
{
    return usbdev_transfer(in, pipe, buffer, length, actual, timeout_ms);
}

std::span<uint8_t, AAA_ACK_BYTES> ack() { return std::span<uint8_t, AAA_ACK_BYTES>(g.block + ACK_AT, AAA_ACK_BYTES); }
aaa_reply_t reply() { return aaa_reply_t(g.block + REPLY_AT, AAA_REPLY_BYTES); }

void send_reply()
{
    dly_tsk(PHASE_GAP_MS);
    aaa_send(AAA_PIPE_IN, reply().data(), AAA_REPLY_BYTES, nullptr);
    dly_tsk(PHASE_GAP_MS);
}

void serve_one()
{
    uint32_t got = 0;
    // A whole packet is asked for, so that a block of the wrong length arrives whole and is seen
    // for what it is.
    if (transfer(false, AAA_PIPE_OUT, g.block + CMD_AT, RX_PACKET, &got, 0) != 0) {
        // A pipe that fails at once (the cable out, the bus reset) would have the task spin.
        dly_tsk(PHASE_GAP_MS);
        return;
    }
    aaa_cmd_block_t cmd{};
    if (!aaa_cmd_decode(std::span<const uint8_t>(g.block + CMD_AT, got), &cmd))
        return;
    if (cmd.code == AAA_CODE_PROTOCOL_INFO) {
        aaa_cmd_handler(0x0101)(cmd, reply());
        send_reply();
        return;
    }
    const uint32_t status = aaa_check_command(cmd);
    aaa_ack_bytes(status, ack());
    aaa_send(AAA_PIPE_IN, ack().data(), AAA_ACK_BYTES, nullptr);
    dly_tsk(PHASE_GAP_MS);
    if (status != AAA_STS_OK) {
        printk("USB Ack failure, ignore command:0x%X", unsigned(cmd.code));
        return;
    }
    aaa_cmd_handler(cmd.code)(cmd, reply());
    send_reply();
}

void aaa_task(VP_INT)
{
    for (;;)
        serve_one();
}

void release(void*& raw, uint8_t*& at)
{
    if (raw)
        rel_align_buf(raw, 1);
    raw = nullptr;
    at = nullptr;
}

uint8_t* take(void*& raw, uint8_t*& at, uint32_t size)
{
    if (!at) {
        void* aligned = nullptr;
        if (get_align_buf(&aligned, &raw, size, 32, 1) != 0)
            return nullptr;
        at = static_cast<uint8_t*>(aligned);
        std::memset(at, 0, size);
    }
    return at;
}

} // namespace

int aaa_send(unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* actual)
{
    return g_transport ? g_transport->send(pipe, buffer, length, actual)
                       : transfer(true, pipe, buffer, length, actual, DATA_TIMEOUT_MS);
}

int aaa_recv(unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* actual)
{
    return g_transport ? g_transport->recv(pipe, buffer, length, actual)
                       : transfer(false, pipe, buffer, length, actual, DATA_TIMEOUT_MS);
}

void aaa_set_transport(const aaa_transport_t* transport) { g_transport = transport; }

uint8_t* aaa_data_buffer() { return take(g.raw, g.block, BLOCK_BYTES) ? g.block + DATA_AT : nullptr; }
uint8_t* aaa_upload_area() { return take(g.upload_raw, g.upload, AAA_UPLOAD_BYTES); }
uint8_t* aaa_dump_area() { return take(g.dump_raw, g.dump, AAA_DUMP_BYTES); }
int usb_aaa_task_id() { return g.task; }
void usb_aaa_reset()
{
    g = aaa_t{};
    g_transport = nullptr;
}

int usb_aaa_start()
{
    if (!take(g.raw, g.block, BLOCK_BYTES))
        return AAA_ERR_TASK;
    const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = aaa_task, .itskpri = AAA_PRI,
                   .stksz = AAA_STACK, .stk = nullptr};
    const ER_ID id = acre_tsk(&t);
    if (id <= 0) {
        release(g.raw, g.block);
        return AAA_ERR_TASK;
    }
    g.task = id;
    set_task_name(id, "usb_aaa_task");
    return 0;
}

int usb_aaa_stop()
{
    dly_tsk(STOP_WAIT_MS);
    usbdev_ep_abort(AAA_PIPE_IN);
    usbdev_ep_abort(AAA_PIPE_OUT);
    if (g.task) {
        ter_tsk(g.task);
        if (del_tsk(g.task) != E_OK)
            return AAA_ERR_TASK;
    }
    g.task = 0;
    release(g.raw, g.block);
    release(g.upload_raw, g.upload);
    release(g.dump_raw, g.dump);
    return 0;
}

const uint8_t** usb_sample_class_set()
{
    g_list[0] = g_dev;
    g_list[1] = g_cfg_hs.b;
    g_list[2] = g_cfg_fs.b;
    g_list[3] = g_qual;
    g_list[4] = LANG;
    g_list[5] = MANUFACTURER.data();
    g_list[6] = PRODUCT.data();
    g_list[7] = SERIAL.data();
    g_list[8] = nullptr;
    return g_list;
}

int usb_aaa_class_start() { return usbclass_generic_start(usb_sample_class_set(), &AAA_RECORD); }

int usb_aaa_class_stop() { return 0; }
