/*
 * Places the DSP's three microcode parts in their DRAM regions, from the flash partition or, when
 * the boot option asks for it, from files on a card. ucld_init creates an event flag and a loader
 * task; the task loads the parts and reports through ld.status and the flag, on which
 * wait_load_ucode_done and ucld_poll_ready wait. The loader runs on a stack taken from the pool,
 * so it is the callers' side that deletes the task and releases the stack. Other flash calls have
 * to be installed before ucld_init to take effect for the whole load.
 */
#include "src/iav/ucld.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/fw_part.h"
#include "src/fio/nand/nand_dev.h"
#include "src/fio/scardmgr.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav_state.h"

namespace {

constexpr int DSP_PART = 8;
// Size of the table at the partition's start. The main part follows it directly, so the table's
// first word must hold this same number, which the loader uses as its validity check.
constexpr uint32_t TABLE_BYTES = 0x50;
constexpr uint32_t CHUNK = 0x40000;
constexpr uint32_t STACK_SIZE = 2048;
constexpr TMO WAIT_MS = 5000;
constexpr TMO CARD_WAIT_MS = 10000;
constexpr FLGPTN FLG_LOADED = 0x1;
constexpr FLGPTN FLG_SECOND = 0x2;
constexpr FLGPTN FLG_CARD = 0x1000;
// The three pending bits 0x8, 0x10 and 0x20 together, one for each value of n that
// wait_load_ucode_done takes.
constexpr uint32_t ST_PENDING_ALL = 0x38;
constexpr uint32_t ST_SET4 = 0x10000000u;
constexpr const char* PART_NAMES[] = {"main(code)", "sub0(me)", "default binary"};
constexpr const char* CARD_FILES[] = {"code.bin", "memd.bin", "default_binary.1Gbit.bin"};

// State shared by the loader task, the card handler and the waiting callers. stack_raw is what the
// release needs, stack its aligned address; table holds four words per part, of which the first is
// the offset in the partition and the second the length.
struct ucld_t {
    void* stack;
    void* stack_raw;
    ID tsk;
    ID flg;
    uint32_t status;
    // The flag bits someone already waits for: a second waiter (the DSP boot of the start-up and
    // the application's own) waits too instead of being told there is nothing to wait for.
    uint32_t waiting;
    uint32_t card_mode;
    uint32_t card_drive;
    uint8_t chunked;
    uint32_t table[12];
};

ucld_t ld;

// The DSP partition on the boot medium, read through the firmware-partition calls.
int fw_part_read_into(uint32_t addr, void* buf, uint32_t len)
{
    return fw_part_read(static_cast<uint8_t*>(buf), addr, len);
}
// A machine without NAND (a card-only camera, a bench) has no DSP partition to look at.
int fw_part_check_dsp(int id) { return nand_is_init() ? fw_part_check_image(id) : -1; }
constexpr ucld_flash_ops_t FW_PART_OPS = {
    .check_image = fw_part_check_dsp,
    .get_addr = fw_part_get_addr,
    .read = fw_part_read_into,
};
// Kept outside ld, so the choice survives the clearing in ucld_init.
const ucld_flash_ops_t* flash_ops = &FW_PART_OPS;

uint32_t part_length(int id) { return ld.table[id * 4 + 1]; }
uint32_t part_offset(int id) { return ld.table[id * 4]; }

// A failed load wakes whoever already waits, so that the waiter learns of the failure at once
// instead of at its time-out.
void fail()
{
    // Drops the pending and loaded bits but keeps UCLD_ST_TASK, without which end_task would do
    // nothing and the stack would stay allocated.
    ld.status = UCLD_ST_ERROR | (ld.status & UCLD_ST_TASK);
    set_flg(ld.flg, 0x7);
}

void ucld_task(VP_INT)
{
    // From here on a wait is accepted; one that comes earlier finds no pending bit and returns -1.
    ld.status |= ST_PENDING_ALL;
    printk("**** UCLD START %d ****", int(iav_tick()));
    std::memset(ld.table, 0, sizeof ld.table);
    if (ld.card_mode) {
        printk("ucode load from SD or JTAG");
        FLGPTN p = 0;
        if (twai_flg(ld.flg, FLG_CARD, TWF_ANDW, &p, CARD_WAIT_MS) != E_OK)
            ext_tsk();
    } else {
        uint8_t raw[TABLE_BYTES];
        if (!flash_ops || flash_ops->read(flash_ops->get_addr(DSP_PART), raw, TABLE_BYTES) < 0) {
            printk("ERR: DSP partition read failed");
            fail();
            ext_tsk();
        }
        std::memcpy(ld.table, raw, sizeof ld.table);
        if (ld.table[0] != TABLE_BYTES) {
            printk("ERR: main offset ERR");
            fail();
            ext_tsk();
        }
    }
    int failed = 0;
    // The loop goes on after a failure, so the log shows the outcome of each part.
    for (int id = 0; id < 3; ++id)
        failed |= ucld_load_part(id, 0, 0) != 0;
    if (failed) {
        // A part that could not be placed whole leaves no microcode to boot.
        fail();
        ext_tsk();
    }
    // A waiter of higher priority runs at once, before the status is updated below, so
    // wait_load_ucode_done sets the status bit itself. The flag is set only after all three parts
    // are in place.
    set_flg(ld.flg, FLG_LOADED);
    printk("**** UCODE DONE %d ****", int(iav_tick()));
    ld.status |= UCLD_ST_LOADED;
    set_flg(ld.flg, FLG_LOADED | FLG_SECOND);
    printk("**** AORC DONE %d ****", int(iav_tick()));
    ld.status |= UCLD_ST_SECOND;
    ext_tsk();
}

// Runs in a caller's task, never in the loader, which could not release its own stack. Repeated
// calls are harmless through the UCLD_ST_TASK test. The order matters: a task must be dormant to
// be deleted, and its stack may go back to the pool only after that.
void end_task()
{
    if (!(ld.status & UCLD_ST_TASK))
        return;
    printk("del UCLD task");
    ter_tsk(ld.tsk);
    del_tsk(ld.tsk);
    if (rel_align_buf(ld.stack_raw, 1) != 0)
        printk("UCLD rel_align_buf failed");
    ld.status &= ~UCLD_ST_TASK;
}

int load_from_card(int id, uint32_t offset, uint32_t dest, uint32_t region)
{
    char path[64];
    std::snprintf(path, sizeof path, "%c:\\u_code_release\\%s", char('a' + ld.card_drive), CARD_FILES[id]);
    PF_STAT st{};
    if (fsrpc_fstat(path, &st) != 0) {
        printk("ucode loader fstat err of %s", path);
        return -1;
    }
    // The file's size comes from the card: it must fit the part's region, past the offset.
    if (offset >= region || st.fstfz > region - offset) {
        printk("ucode loader: %s is %u bytes, more than its region of %u", path, unsigned(st.fstfz),
               unsigned(region - std::min(offset, region)));
        return -3;
    }
    PF_FILE* f = fsrpc_fopen(path, "r");
    if (!f) {
        printk("ucode loader fopen err of %s", path);
        return -2;
    }
    if (offset && fsrpc_fseek(f, int32_t(offset), 0) != 0)
        printk("ucode loader fseek err of %s", path);
    const int got = fsrpc_fread(dram_virt(dest + offset), 1, int32_t(st.fstfz), f);
    if (got < int(st.fstfz)) {
        printk("ucode loader fread err of %s", path);
        fsrpc_fclose(f);
        return -3;
    }
    printk("Load %s to 0x%x successful, size = %d", path, unsigned(dest + offset), int(st.fstfz));
    // The close counts too: a non-zero result makes the loader treat the part as failed.
    return fsrpc_fclose(f);
}

} // namespace

// Null brings the firmware-partition calls back.
void ucld_set_flash_ops(const ucld_flash_ops_t* ops) { flash_ops = ops ? ops : &FW_PART_OPS; }
uint32_t ucld_status() { return ld.status; }

// An unknown id gives 0, which ucld_load_part_to takes as no destination.
uint32_t ucld_part_dest(int id)
{
    constexpr uint32_t dest[] = {DSP_CODE_BASE, DSP_MEMD_BASE, DSP_DEFAULT_BINARY_BASE};
    return id >= 0 && id < 3 ? dest[id] : 0;
}

uint32_t ucld_part_region(int id)
{
    // Code runs up to the default binary, which is 256 KB; memd has its megabyte.
    constexpr uint32_t region[] = {DSP_DEFAULT_BINARY_BASE - DSP_CODE_BASE, DSP_DEFAULT_BINARY_SIZE, 0x100000};
    // Regions are listed in address order but ids are not: id 1 (memd) takes entry 2, the
    // megabyte, and id 2 (default binary) takes entry 1.
    constexpr int order[] = {0, 2, 1};
    return id >= 0 && id < 3 ? region[order[id]] : 0;
}

void ucld_card_handler(int slot, int event)
{
    if (event != 1)
        return;
    if (slot == 2 || slot == 3 || slot == 8 || slot == 9 || slot == 11) {
        // Stored before the flag is set, because the flag releases the loader, which builds its
        // paths from the drive.
        ld.card_drive = uint32_t(slot);
        set_flg(ld.flg, FLG_CARD);
    }
}

int ucld_init()
{
    std::memset(&ld, 0, sizeof ld);
    const T_CFLG cf{.flgatr = TA_WMUL, .iflgptn = 0};
    // TA_WMUL lets several tasks wait at the same time. Without a clear attribute the bits stay
    // set, so a caller that comes after the load passes straight through.
    ld.flg = acre_flg(&cf);
    if (get_align_buf(&ld.stack, &ld.stack_raw, STACK_SIZE, 32, 1) != 0) {
        printk("ucld_init() - get_align_buf failed!");
        return -1;
    }
    // Card loading only when the boot option asks for it: a broken partition is an error, not a
    // reason to take code for the DSP from whatever card is in the slot.
    if (bootparam_exists("ucode", "disable") == 1) {
        ld.card_mode = 1;
        scardmgr_register_handler(ucld_card_handler);
        printk("ucode load from card or JTAG");
    } else if (!flash_ops || flash_ops->check_image(DSP_PART) < 0) {
        printk("ucld: the DSP partition holds no usable microcode");
    }
    // Set before the task is created: TA_ACT makes it ready at once, and it may run and change the
    // status before acre_tsk returns.
    ld.status |= UCLD_ST_TASK;
    const T_CTSK c{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = ucld_task, .itskpri = 10, .stksz = STACK_SIZE,
                   .stk = ld.stack};
    ld.tsk = acre_tsk(&c);
    if (ld.tsk > 0)
        set_task_name(ld.tsk, "UCLD");
    return 0;
}

// Copies one part from flash; the offset moves source and destination alike. A max_len of 0 means
// no limit and a dest of 0 the part's own place. Id 3 is accepted with nothing to load, and an
// empty part is logged but still returns 0.
int ucld_load_part_to(int id, uint32_t offset, uint32_t max_len, uint32_t dest)
{
    if (id < 0 || id > 3)
        return -1;
    if (id == 3)
        return 0;
    uint32_t len = part_length(id);
    if (max_len != 0 && max_len < len)
        len = max_len;
    if (dest == 0)
        dest = ucld_part_dest(id);
    if (len == 0 || dest == 0) {
        printk("UCLD: ERR ucode id %d size is zero", id);
        return 0;
    }
    // The table comes from flash: a part must fit its region, or it would overwrite its
    // neighbour.
    const uint32_t region = ucld_part_region(id);
    // With a region of 0x100000 and an offset of 0xf0000 only 0x10000 bytes are left, so a length
    // of 0x20000 is refused. Testing the offset first keeps the subtraction from wrapping. Another
    // destination has only the DRAM check below.
    if (dest == ucld_part_dest(id) && (offset > region || len > region - offset)) {
        printk("UCLD: ERR ucode id %d length %u exceeds its region of %u", id, unsigned(len), unsigned(region));
        return -1;
    }
    if (!dram_contains(dest + offset, len) || !flash_ops)
        return -1;
    const uint32_t src = flash_ops->get_addr(DSP_PART) + part_offset(id) + offset;
    auto* dst = static_cast<uint8_t*>(dram_virt(dest + offset));
    uint32_t done = 0;
    while (done < len) {
        // In chunked mode a length of 0x90000 is read as 0x40000, 0x40000 and 0x10000; otherwise
        // one read takes it all.
        const uint32_t n = ld.chunked && len > CHUNK ? std::min(CHUNK, len - done) : len - done;
        if (flash_ops->read(src + done, dst + done, n) < 0)
            return -1;
        done += n;
    }
    printk("Load %s ucode to 0x%x successful, size = %d", PART_NAMES[id], unsigned(dest + offset), int(len));
    return 0;
}

// In card mode the whole file is loaded and max_len has no effect.
int ucld_load_part(int id, uint32_t offset, uint32_t max_len)
{
    if (id < 0 || id > 2)
        return -1;
    if (ld.card_mode)
        return load_from_card(id, offset, ucld_part_dest(id), ucld_part_region(id));
    return ucld_load_part_to(id, offset, max_len, 0);
}

// Returns 0 once the stage is reached, -1 if there is nothing to wait for or the load failed, -2
// after five seconds and -3 if the wait itself breaks off.
int wait_load_ucode_done(int n)
{
    printk("wait_load_ucode_done(%d)", n);
    uint32_t pending = 0, done = 0;
    FLGPTN bit = 0;
    switch (n) {
    case 1: pending = 0x8; done = UCLD_ST_LOADED; bit = 0x1; break;
    case 2: pending = 0x10; done = UCLD_ST_SECOND; bit = 0x2; break;
    case 4: pending = 0x20; done = ST_SET4; bit = 0x4; break;
    default: return -1;
    }
    if (!(ld.status & done)) {
        if ((ld.status & UCLD_ST_ERROR) && (ld.status & UCLD_ST_TASK)) {
            end_task();
            return -1;
        }
        // The first waiter uses up the pending bit; others get in only while one is still waiting.
        // After a time-out, a new call therefore returns -1 unless the stage has been reached
        // since.
        if (!(ld.status & pending) && !(ld.waiting & bit))
            return -1;
        ld.status &= ~pending;
        ld.waiting |= bit;
        FLGPTN p = 0;
        const ER er = twai_flg(ld.flg, bit, TWF_ANDW, &p, WAIT_MS);
        ld.waiting &= ~bit;
        if (er == E_TMOUT)
            return -2;
        if (er != E_OK || !(p & bit))
            return -3;
        // fail() sets the same flag bits as a finished load, so only the status tells the two
        // apart.
        if (ld.status & UCLD_ST_ERROR) {
            end_task();
            return -1;
        }
        ld.status |= done;
    }
    if ((ld.status & UCLD_ST_LOADED) && (ld.status & UCLD_ST_TASK))
        end_task();
    return 0;
}

// Works only while the loader is alive; once it has ended, chg_pri reports an error and this
// returns -1.
int ucld_set_priority(PRI pri)
{
    if (chg_pri(ld.tsk, pri) != E_OK) {
        printk("chgnge UCLD pri ERR");
        return -1;
    }
    return 0;
}

void ucld_mark_loaded(uint32_t bit)
{
    if (bit == UCLD_ST_LOADED) {
        // Status before flag, so that a task woken by the flag already finds the stage recorded.
        // Bits other than the three tested here are ignored.
        ld.status |= bit;
        set_flg(ld.flg, 0x1);
    } else if (bit == UCLD_ST_SECOND) {
        ld.status |= bit;
        set_flg(ld.flg, 0x2);
    } else if (bit == ST_SET4) {
        ld.status |= bit;
        set_flg(ld.flg, 0x4);
    }
}

// More than a query: a positive answer also ends the loader task and releases its stack.
int ucld_is_loaded()
{
    if (ld.status & UCLD_ST_LOADED) {
        end_task();
        return 1;
    }
    return 0;
}

// Can block for up to five seconds despite its name. It leaves the pending and waiting bits alone,
// so it takes nothing from callers of wait_load_ucode_done.
int ucld_poll_ready()
{
    if (ld.status & UCLD_ST_LOADED) {
        end_task();
        return 0;
    }
    FLGPTN p = 0;
    if (twai_flg(ld.flg, 0x1, TWF_ANDW, &p, WAIT_MS) != E_OK) {
        printk("UCLD:ERR poll ucode ready time out");
        return -1;
    }
    return 0;
}
