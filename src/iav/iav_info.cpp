/*
 * Implements a console command that looks its first argument up in a table of operations and runs
 * the handler found there. Handlers fall into three groups: listings that print driver state,
 * on/off switches for trace output, and a pair that sets up the message log and saves it to a
 * file. Listings go out through printk, while the usage text goes to the calling console through
 * tavsh_printf. A handler returns 1 to have the usage printed after it and 0 otherwise. The log
 * must have been set up before it can be saved.
 */
#include "src/iav/iav_info.h"

#include <cstring>
#include <iterator>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh.h"
#include "src/fio/ff.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/iav_state.h"
#include "src/iav/iav_vout.h"

namespace {

// Address bits that the listings add to stored DSP addresses. The bare value stands for a null
// address when the default command list is looked up.
constexpr uint32_t DSP_ADDR_HIGH = 0xc0000000u;

struct iavinfo_op_t {
    const char* name;
    const char* usage;
    int (*run)(tavsh_ctx_t* ctx, int argc, char** argv); // 1: the usage is printed (a bad on/off)
    int role;                                             // bitstream object role, -1 for none
};

const char* mode_name(uint32_t mode)
{
    switch (mode) {
    case 0:
        return "ENCODE_MODE";
    case 1:
        return "DECODE_MODE";
    case 2:
        return "RESET_MODE";
    default:
        return "UNKNOWN_MODE";
    }
}

// States 0 to 3 index the names directly; 4 and above fall to the last entry, so a corrupt state
// word cannot read past the array.
const char* enc_state_name(uint32_t s)
{
    static constexpr const char* NAMES[] = {"ENC_IDLE_STATE", "ENC_BUSY_STATE", "ENC_PAUSE_STATE",
                                            "ENC_FLUSH_STATE", "ENC_UNKNOWN_STATE"};
    return s < 4 ? NAMES[s] : NAMES[4];
}

// Same scheme with six known states: 5 gives DEC_JPEG_STILL_STATE, 6 and above give the unknown
// name.
const char* dec_state_name(uint32_t s)
{
    static constexpr const char* NAMES[] = {"DEC_IDLE_STATE", "DEC_H264DEC_STATE", "DEC_H264DEC_IDLE_STATE",
                                            "DEC_TRANSIT_TO_IDLE_STATE", "DEC_ERROR_STATE", "DEC_JPEG_STILL_STATE",
                                            "DEC_UNKNOWN_STATE"};
    return s < 6 ? NAMES[s] : NAMES[6];
}

// Which switch an on/off operation sets; -1 for a word other than "on" and "off".
int on_off(int argc, char** argv)
{
    // A missing word counts as a wrong one, and this test keeps argv[2] from being read when it
    // was not typed.
    if (argc < 3)
        return -1;
    if (std::strcmp(argv[2], "on") == 0)
        return 1;
    if (std::strcmp(argv[2], "off") == 0)
        return 0;
    return -1;
}

// One handler serves all the object operations, so it finds the role again from the typed name.
// The position in ROLES is the number passed on: "pic_enc" is at index 4 and ends in
// iavobj_dump(4). Reordering the array would dump the wrong object.
int op_object(tavsh_ctx_t*, int, char** argv)
{
    // The dump's numbering of the roles, in the order of the operations.
    static constexpr const char* ROLES[] = {"vid_enc", "vid_dec", "aud_enc", "aud_dec", "pic_enc", "pic_dec", "raw_enc"};
    for (int n = 0; n < int(std::size(ROLES)); n++)
        if (std::strcmp(argv[1], ROLES[n]) == 0)
            iavobj_dump(n);
    return 0;
}

int op_dsp_info(tavsh_ctx_t*, int, char**)
{
    const dsp_init_data_t& d = dsp_init_data();
    // Zero stays zero, so an unset pointer prints as 0x0 and not as 0xc0000000; a stored 0x100000
    // prints as 0xc0100000.
    auto addr = [](uint32_t a) { return a ? a | DSP_ADDR_HIGH : 0u; };
    printk("Dsp init info: ");
    printk("default_binary_data_ptr = 0x%x", addr(d.default_binary_data_ptr));
    printk("cmd_data_ptr = 0x%x", addr(d.cmd_data_ptr));
    printk("cmd_data_size = 0x%x", d.cmd_data_size);
    printk("result_queue_ptr = 0x%x", addr(d.result_queue_ptr));
    printk("result_queue_size = 0x%x", d.result_queue_size);
    printk("vin_shadow_registers_ptr = 0x%x", addr(d.vin_shadow_registers_ptr));
    printk("vout_set_ptr = 0x%x", addr(d.vout_set_ptr));
    printk("operation_mode = %s", mode_name(d.operation_mode));
    printk("default_config_ptr = 0x%x", addr(d.default_config_ptr));
    printk("default_config_size = 0x%x", d.default_config_size);
    printk("DSP_buf_ptr = 0x%x", addr(d.DSP_buf_ptr));
    printk("DSP_buf_size = 0x%x", d.DSP_buf_size);
    return 0;
}

int op_dsp_ver(tavsh_ctx_t*, int, char**)
{
    dsp_print_ucode_version(nullptr);
    return 0;
}

// The operation mode picks which status copy is printed, since encode and decode keep separate
// ones. A mode that is neither, as before a boot, prints a single line.
int op_dsp_msg(tavsh_ctx_t*, int, char**)
{
    const uint32_t mode = iav_get_operation_mode();
    if (mode == IAV_ENCODE_MODE) {
        const iav_enc_copy_t& e = iav_enc_copy();
        printk("DSP encode message: ");
        printk("encode_op_mode = %d", int(e.encode_op_mode));
        printk("encode_state = %s", enc_state_name(e.state));
        printk("capture_state = %d", int(e.capture_state));
        printk("num_cmds = %u", unsigned(e.num_cmds));
        printk("error_code = 0x%x", unsigned(e.error_code));
        printk("pts_value = %u", unsigned(e.pts_value));
        printk("total_pic_encoded_h264_mode = %u", unsigned(e.total_pic_encoded_h264_mode));
        printk("total_pic_encoded_jpeg_mode = %u", unsigned(e.total_pic_encoded_jpeg_mode));
        printk("total_thumbnail_encoded_jpeg_mode = %u", unsigned(e.total_thumbnail_encoded_jpeg_mode));
        printk("h264_bits_fifo = 0x%x", unsigned(e.h264_bits_fifo));
        printk("jpeg_bits_fifo = 0x%x", unsigned(e.jpeg_bits_fifo));
        printk("aaa_data_fifo = 0x%x", unsigned(e.aaa_data_fifo));
        printk("raw_pic_addr = 0x%x", unsigned(e.raw_pic_addr));
        printk("fade_in_out_gain = 0x%x", unsigned(e.fade_in_out_gain));
    } else if (mode == IAV_DECODE_MODE) {
        const iav_dec_copy_t& d = iav_dec_copy();
        printk("DSP decode message: ");
        printk("decode_state = %s", dec_state_name(d.state));
        printk("num_cmds = %u", unsigned(d.num_cmds));
        printk("latest_clock_counter = %u", unsigned(d.latest_clock_counter));
        printk("latest_pts = %u", unsigned(d.latest_pts));
        printk("decoded_pic_number = %u", unsigned(d.decoded_pic_number));
        printk("error_status = 0x%x", unsigned(d.error_status));
        printk("total_error_count = %u", unsigned(d.total_error_count));
        printk("h264_bits_fifo = 0x%x", unsigned(d.h264_bits_fifo));
        printk("jpeg_frame_count = %u", unsigned(d.jpeg_frame_count));
    } else {
        printk("DSP is UNKNOWN mode");
    }
    return 0;
}

// The comma operator discards whatever the print call yields and returns 0, so no usage follows.
int op_vout0(tavsh_ctx_t*, int, char**) { return iav_vout_print(0), 0; }
int op_vout1(tavsh_ctx_t*, int, char**) { return iav_vout_print(1), 0; }

// Walks the default command list in DSP memory. The count is the word at byte 4, the slots start
// at byte 8 and lie DSP_CMD_SLOT bytes apart, and each slot's first word is its command code.
int op_def_cmd(tavsh_ctx_t*, int, char**)
{
    static constexpr const char* DASHES = "---------------------------------------------";
    const uint32_t list_addr = dsp_get_default_config_ptr();
    // The bare high bits mean address 0, so the address is translated only when there is a list
    // behind it.
    const uint8_t* list = list_addr != DSP_ADDR_HIGH ? static_cast<const uint8_t*>(dram_virt(list_addr)) : nullptr;
    // Builds the word from single bytes, which makes the result independent of the host's byte
    // order and of the pointer's alignment.
    auto le32 = [](const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    // A list that was never created (or a count beyond its 31 slots) lists nothing.
    uint32_t n = list ? le32(list + 4) : 0;
    if (n > DSP_CMD_MAX)
        n = 0;
    printk("%s", DASHES);
    printk("Total %d commands in default command queue.", int(n));
    // Entries are numbered from 1 but addressed from 0: entry 2 is read at byte 8 + DSP_CMD_SLOT.
    for (uint32_t i = 0; i < n; i++)
        printk("%2d. cmd_code = 0x%x", int(i + 1), le32(list + 8 + DSP_CMD_SLOT * i));
    printk("%s", DASHES);
    return 0;
}

int op_dsp_cmd(tavsh_ctx_t*, int argc, char** argv)
{
    const int on = on_off(argc, argv);
    // Returning before the setter leaves the switch as it was when the word is wrong or missing;
    // the other on/off handlers do the same.
    if (on < 0)
        return 1;
    dsp_cmd_log_enable(on);
    return 0;
}

int op_idsp_cmd(tavsh_ctx_t*, int argc, char** argv)
{
    const int on = on_off(argc, argv);
    if (on < 0)
        return 1;
    idsp_cmd_log_enable(on);
    return 0;
}

int op_vdsp(tavsh_ctx_t*, int argc, char** argv)
{
    const int on = on_off(argc, argv);
    if (on < 0)
        return 1;
    // The vdsp interrupt handler passes this switch to iav_msg_log with its tick and delta line.
    iav_msg_switch[0] = uint8_t(on);
    return 0;
}

int op_cmd_dbg(tavsh_ctx_t*, int argc, char** argv)
{
    const int on = on_off(argc, argv);
    if (on < 0)
        return 1;
    iav_msg_switch[1] = uint8_t(on);
    return 0;
}

// Has to run before iav_dump, which gives up while the log has no base address.
int op_msginit(tavsh_ctx_t*, int, char**)
{
    iav_msg_init();
    return 0;
}

// Saves the log in two stages: a snapshot into a private buffer with the CPU locked, then the file
// write with it unlocked. Interrupt handlers add to the log, so copying without the lock could
// tear the text, and file calls may block, which is not allowed while the CPU is locked.
int op_dump(tavsh_ctx_t*, int argc, char** argv)
{
    // A missing argument and an empty one take the same path below.
    const char* path = argc >= 3 ? argv[2] : "";
    if (path[0] == '\0') {
        printk("no path_file_name");
        return 0;
    }
    // A reference to the live log, not a copy, so its fields can change until the CPU is locked.
    const iav_msg_log_t& log = iav_msg_log_state();
    if (log.base == nullptr) {
        printk("iav_dump not enabled");
        return 0;
    }
    if (log.used == 0) {
        printk("no iav msg to dump");
        return 0;
    }
    ff_file_t* f = ff_fopen(path, "w");
    if (!f) {
        printk("%s file open failed", path);
        return 0;
    }
    void* raw = nullptr;
    void* aligned = nullptr;
    // From here on the open file is owned as well, so this exit has to close it.
    if (get_align_buf(&aligned, &raw, IAV_MSG_LOG_SIZE, 32, 1) != 0) {
        ff_fclose(f);
        return 0;
    }
    auto* buf = static_cast<uint8_t*>(aligned);
    loc_cpu();
    // Read again under the lock, because messages may have arrived since the empty check, and
    // capped at the size of both buffers.
    uint32_t used = log.used > IAV_MSG_LOG_SIZE ? IAV_MSG_LOG_SIZE : log.used;
    if (used == IAV_MSG_LOG_SIZE) {
        // Full: the oldest text starts at the write pointer.
        const uint32_t tail = uint32_t(log.end - log.wp) + 1;
        // The end pointer is the last byte of the log, hence the + 1 in the tail. With the write
        // pointer 100 bytes past the base, the tail is IAV_MSG_LOG_SIZE - 100 bytes, and the 100
        // newest bytes follow from the base. With it at the base, the tail is the whole log and
        // the second copy moves nothing.
        std::memcpy(buf, log.wp, tail);
        std::memcpy(buf + tail, log.base, IAV_MSG_LOG_SIZE - tail);
    } else {
        // Until the log has filled, its text runs from the base without a break.
        std::memcpy(buf, log.base, used);
    }
    unl_cpu();
    ff_fwrite(buf, 1, used, f);
    ff_fclose(f);
    // The release takes the raw pointer from the allocation, not the aligned one that was written
    // through.
    rel_align_buf(raw, 1);
    printk("iav msg %s dump ok", path);
    return 0;
}

// The order here is the order of the usage text. A name that runs op_object must be spelled as in
// its ROLES array, or the operation prints nothing.
constexpr iavinfo_op_t OPS[] = {
    {"vid_enc", "\tvid_enc - information of video encode object\n", op_object, 0},
    {"vid_dec", "\tvid_dec - information of video decode object\n", op_object, 1},
    {"aud_enc", "\taud_enc - information of audio encode object\n", op_object, 2},
    {"aud_dec", "\taud_dec - information of audio decode object\n", op_object, 3},
    {"pic_enc", "\tpic_enc - information of picture encode object\n", op_object, 4},
    {"pic_dec", "\tpic_dec - information of picture decode object\n", op_object, 5},
    {"raw_enc", "\traw_enc - information of raw encode object\n", op_object, 6},
    {"dsp_info", "\tdsp_info - information of dsp init data\n", op_dsp_info, -1},
    {"dsp_ver", "\tdsp_ver - version of dsp microcode\n", op_dsp_ver, -1},
    {"dsp_msg", "\tdsp_msg - dsp status message\n", op_dsp_msg, -1},
    {"vout0_info", "\tvout0_info - information of vout0 setup\n", op_vout0, -1},
    {"vout1_info", "\tvout1_info - information of vout1 setup\n", op_vout1, -1},
    {"def_cmd", "\tdef_cmd - list dsp default commands\n", op_def_cmd, -1},
    {"dsp_cmd", "\tdsp_cmd [on/off]  - enable/disable dsp command message\n", op_dsp_cmd, -1},
    {"idsp_cmd", "\tidsp_cmd [on/off]  - enable/disable idsp command message\n", op_idsp_cmd, -1},
    {"vdsp", "\tvdsp [on/off]  - enable/disable vdsp message\n", op_vdsp, -1},
    {"cmd_dbg", "\tcmd_dbg [on/off]  - enable/disable command debug message\n", op_cmd_dbg, -1},
    {"iavmsginit", "\tiavmsginit - allocate iav debug message buffer\n", op_msginit, -1},
    {"iav_dump", "\tiav_dump [path_file_name] - dump iav debug message to file\n", op_dump, -1},
};

void usage(tavsh_ctx_t* ctx, const char* name)
{
    tavsh_printf(ctx, "Usage: %s [info] op\n", name);
    tavsh_printf(ctx, "\tvalid ops:\n");
    for (const iavinfo_op_t& op : OPS)
        tavsh_printf(ctx, "%s", op.usage);
}

} // namespace

// Returns -1 when the operation is absent or unknown. A known operation gives 0 even if its on/off
// word was bad, so the result does not tell whether a switch changed.
int cmd_iavinfo(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 2) {
        usage(ctx, argv[0]);
        return -1;
    }
    for (const iavinfo_op_t& op : OPS) {
        if (std::strcmp(argv[1], op.name) != 0)
            continue;
        if (op.run(ctx, argc, argv) == 1)
            usage(ctx, argv[0]);
        return 0;
    }
    usage(ctx, argv[0]);
    return -1;
}
