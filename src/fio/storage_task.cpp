// The storage task: one message at a time it brings a slot's drive up or down, so drive bring-up
// is serialised; the posters only send, never block.
#include "src/fio/storage_task.h"

#include <array>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/fio/ff.h"
#include "src/fio/fio_ctrl.h"
#include "src/fio/flusher.h"
#include "src/fio/fs_init.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/fw_update.h"
#include "src/fio/internal_drives.h"
#include "src/fio/nand/nand_dev.h"
#include "src/fio/nftl_api.h"
#include "src/fio/nvd.h"
#include "src/fio/prf/flprf.h"
#include "src/fio/prf/sdprf.h"
#include "src/fio/scardmgr.h"
#include "src/fio/sd/sd_cmd.h"
#include "src/fio/sd/sd_host.h"
#include "src/fio/sd/sd_storage.h"

namespace {

// Other code only posts messages into one data queue, and a single task takes them out, brings the
// slot's drive up or down and passes the resulting event to the card manager. The message mostly
// just names the slot: for flash drives and cards, what happens depends on the presence the driver
// reports at that moment. The ids, the remembered card presence and the hook live in g_stk, which
// stk_init resets before it creates the queue, the flag and, last, the task. Formatting does not
// pass through the queue: stk_format_drive runs in its caller's task.
constexpr int SLOTS = 26;
// The message that asks the task to say when it got to it: beyond the slots, it brings no drive
// up or down.
constexpr uint32_t STK_MSG_SETTLE = uint32_t(31) << 16;
constexpr FLGPTN STK_SETTLED = 1;

// An id of 0 means the object does not exist, which is what the checks for <= 0 in the posting and
// waiting functions rely on. In card_detect, index 0 belongs to slot 3 and index 1 to slot 11.
struct stk_state_t {
    ID dtq;
    uint32_t running;
    ID task;
    std::array<ID, SLOTS> debounce_cyc;
    std::array<uint32_t, SLOTS> slot_state;
    std::array<uint8_t, 2> card_detect;  // remembered state of the SD card and the SDIO card
    stk_msg_hook_t hook;
    ID settled; // event flag: the task got to a settle message
};
stk_state_t g_stk{};

// Slot 11 is the host's second slot and any other number gives the first, so callers must pass
// only 3 or 11.
sd_slot_t* sd_slot(int scm)
{
    sd_host_t* h = sdmmc_get_slot(0);
    return h ? &h->slot[scm == 11 ? 1 : 0] : nullptr;
}

// Makes "x:" the current drive of the file system, which mounts it; when the file system does
// not mount on the way, the card manager mounts it and the change is made again.
int make_current(int slot)
{
    const char path[3] = {char('a' + slot), ':', '\0'};
    // The mount is tried only after a failed change, and the second change only after a mount that
    // returned 0. A drive that is already usable therefore costs one call.
    if (fsrpc_chdir(path) != 0 && (scardmgr_mount(slot) != 0 || fsrpc_chdir(path) != 0))
        return -1;
    return fsrpc_drive_control(path[0], 0) == 0 ? 0 : -1;
}

// Returns the event for the card manager, or 0 when there is nothing to announce.
int sd_card(int scm)
{
    sd_host_t* h = sdmmc_get_slot(0);
    sd_slot_t* s = sd_slot(scm);
    if (!h || !s)
        return 0;
    const int i = scm == 11 ? 1 : 0;
    const uint8_t present = h->ops.card_present(h, s) ? 1 : 0;
    // A repeated message for an unchanged card ends here, so a mounted card is not identified
    // again. The slot that fio_get_sm_slot names passes even when unchanged. After start the
    // remembered state is 0, so a card already in the socket counts as new.
    if (fio_get_sm_slot() != scm && present == g_stk.card_detect[size_t(i)])
        return 0;
    g_stk.card_detect[size_t(i)] = present;
    if (!present) {
        sd_storage_removed(scm);
        ff_close_drive_files(scm);
        return int(STK_EV_EJECT);
    }
    if (fio_get_sm_slot() == scm) {
        sdprf_media_change(scm == 11 ? 2 : 0);
    } else if (sd_storage_inserted(scm) != 0) {
        // The card is in the socket but could not be initialised: the card manager still hears of
        // the insertion, and no mount is tried.
        return int(STK_EV_INSERT);
    }
    const char letter = char('a' + scm);
    // The first change mounts the drive; a card without a FAT volume fails it and keeps its status.
    make_current(scm);
    // Only a medium recognised as FAT must be able to become current. If it cannot, -3 replaces
    // the positive type, and the log line below then says "not mounted".
    if (s->media_state > 0 && ff_get_drive_kind(letter) == FF_KIND_FAT && make_current(scm) != 0)
        s->media_state = STK_FMT_CHDIR_FAIL;
    printk("stk: drive %c: %s (media type %d)", char(letter - 'a' + 'A'),
           s->media_state > 0 ? "mounted" : "not mounted", int(s->media_state));
    return int(STK_EV_INSERT);
}

// The same drive has three numbers: slot gives the letter and the card manager's index, part the
// flash translation layer's partition, and prf the block profile and the index into format_status.
struct internal_drive_t {
    int slot, part, prf;
    const char* deinit_fail;
    const char* init_fail;
    const char* unformatted;
};
constexpr internal_drive_t INTERNAL_DRIVES[2] = {
    {0, NAND_PART_STG, 0, "nftl deinit stg partition fail", "nftl init stg partition fail",
     "A drive is not formatted: format a"},
    {6, NAND_PART_STG2, 1, "nftl deinit stg2 partition fail", "nftl init stg2 partition fail",
     "G drive is not formatted: format g"},
};

// Brings an internal drive up or down; the event for the card manager.
int internal_drive(const internal_drive_t& d, nand_dev_t* dev)
{
    if (!dev->present) {
        flprf_media_change(d.prf);
        if (nftl_api_deinit(d.part) < 0)
            printk("%s", d.deinit_fail);
        ff_close_drive_files(d.slot);
        return int(STK_EV_EJECT);
    }
    // A failed start of the translation layer skips the mount and the format, so the flash is not
    // written through a layer that is not up.
    if (nftl_api_init(d.part, 1) < 0) {
        printk("%s", d.init_fail);
        return int(STK_EV_INSERT);
    }
    flprf_media_change(d.prf);
    const char letter = char('a' + d.slot);
    make_current(d.slot);
    // This is a reference on purpose: the mount and the format change the device's record, and the
    // tests below must see the new value.
    int32_t& status = dev->format_status[d.prf];
    if (status == 0) {
        // Busy is set before the format so that the outcome can be told afterwards: if the value
        // is still busy, the format recorded no new type and the partition record is read again.
        status = STK_FMT_BUSY;
        if (ff_format(letter, "ll1") == 0)
            printk("%s", d.unformatted);
        // A format that failed leaves the partition record as it found it.
        if (status == STK_FMT_BUSY)
            flprf_read_mbr(d.prf);
    } else if (status > 0 && ff_get_drive_kind(letter) == FF_KIND_FAT && make_current(d.slot) != 0) {
        status = STK_FMT_CHDIR_FAIL;
    }
    printk("stk: drive %c: %s (media type %d)", char(letter - 'a' + 'A'), status > 0 ? "mounted" : "not mounted",
           int(status));
    return int(STK_EV_INSERT);
}

// The upper half of the message is the slot and the lower half the event: 0xb0001 is slot 11,
// event 1. If post stays 0, the card manager is told nothing.
void stk_handle(uint32_t msg)
{
    const int slot = int(msg >> 16);
    const int ev = int(msg & 0xffff);
    int post = 0;
    switch (slot) {
    case 0:
        // With bit 0 of option set, drive A is left alone and event 6 goes out instead of an
        // insertion or removal. Without a flash device nothing is posted.
        if (nand_dev_t* dev = nand_get_dev())
            post = dev->option & 1 ? 6 : internal_drive(INTERNAL_DRIVES[0], dev);
        break;
    case 6: {
        nand_dev_t* dev = nand_get_dev();
        if (dev && !(dev->option & 1))
            internal_drive(INTERNAL_DRIVES[1], dev);
        // Unlike slot 0, this slot forwards the event as it came in the message, whatever
        // internal_drive returned.
        post = ev;
        break;
    }
    case 3:
    case 11:
        post = sd_card(slot);
        break;
    case 25:
        // The ROM file system is not part of this system yet: drive Z stays away.
        post = int(STK_EV_EJECT);
        break;
    case int(STK_MSG_SETTLE >> 16):
        // The queue is first in, first out, so reaching this message proves that the ones posted
        // before it have been handled.
        set_flg(g_stk.settled, STK_SETTLED);
        break;
    default:
        break;
    }
    if (post)
        scardmgr_post_event(slot, post);
    // The hook runs in the storage task itself, also for ignored slots and settle messages, and
    // the next message waits until it returns.
    if (g_stk.hook)
        g_stk.hook(msg);
}

// The task sleeps in rcv_dtq without a timeout. A queue that is gone ends it, while other errors
// just lead to another receive.
void stktask_func(VP_INT)
{
    while (g_stk.running) {
        VP_INT data = 0;
        const ER er = rcv_dtq(g_stk.dtq, &data);
        if (er == E_OK)
            stk_handle(uint32_t(data));
        else if (er == E_ID || er == E_DLT)
            break;
    }
    ext_tsk();
}

} // namespace

int stk_init()
{
    printk("Initialize STK task");
    for (int id = 0; id < NAND_NUM_PARTS; ++id)
        if (nftl_api_init_lock(id) != 0)
            printk("nftl_api_init_lock(%d) failure", id);
    for (int store = 0; store < NVD_STORES; ++store)
        if (nvd_init_lock(store) != 0)
            printk("nvd_init_lock(%d) failure", store);
    flprog_use_nvd();
    // This also clears the hook and the remembered card presence, so a hook has to be set after
    // the start.
    g_stk = stk_state_t{};
    const T_CDTQ q{.dtqatr = TA_TFIFO, .dtqcnt = STK_QUEUE_DEPTH, .dtq = nullptr};
    g_stk.dtq = acre_dtq(&q);
    if (g_stk.dtq <= 0)
        return -1;
    // TA_CLR clears the flag as a wait is released, so each waiter needs its own settle message;
    // TA_WMUL lets several tasks wait at once.
    const T_CFLG f{.flgatr = TA_TFIFO | TA_WMUL | TA_CLR, .iflgptn = 0};
    g_stk.settled = acre_flg(&f);
    if (g_stk.settled <= 0)
        return -1;
    // This must come before acre_tsk: TA_ACT makes the task ready at once, and with running still
    // 0 its loop would end before the first message.
    g_stk.running = 1;
    const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = stktask_func, .itskpri = STK_TASK_PRI,
                   .stksz = STK_TASK_STACK, .stk = nullptr};
    g_stk.task = acre_tsk(&t);
    if (g_stk.task <= 0)
        return -1;
    set_task_name(g_stk.task, "stktask_func");
    return 0;
}

// The storage task is started even when the flusher failed; either failure gives -1.
int stk_start()
{
    const int f = flusher_init();
    const int s = stk_init();
    return f == 0 && s == 0 ? 0 : -1;
}

// Before the queue exists a message is dropped silently. A forced send never waits: when all
// STK_QUEUE_DEPTH entries are taken, the kernel discards the oldest one to make room.
void stk_post(uint32_t msg)
{
    if (g_stk.dtq <= 0)
        return;
    if (sns_ctx())
        ifsnd_dtq(g_stk.dtq, VP_INT(msg));
    else
        fsnd_dtq(g_stk.dtq, VP_INT(msg));
}

// The storage task must not call this, since it would wait for a message that only it can take.
ER stk_wait_settled(TMO timeout)
{
    if (!g_stk.running || g_stk.dtq <= 0 || g_stk.settled <= 0)
        return E_OBJ;
    stk_post(STK_MSG_SETTLE);
    FLGPTN got = 0;
    return twai_flg(g_stk.settled, STK_SETTLED, TWF_ORW, &got, timeout);
}

void stk_post_insert(int slot) { stk_post((uint32_t(slot) << 16) | STK_EV_INSERT); }
void stk_post_a_insert() { stk_post(0x00001); }
void stk_post_a_eject() { stk_post(0x00002); }
void stk_ipost_a_insert() { stk_post(0x00001); }
void stk_ipost_a_eject() { stk_post(0x00002); }
void stk_post_slot6_insert() { stk_post(0x60001); }
void stk_post_slot6_eject() { stk_post(0x60002); }
void stk_ipost_slot6_insert() { stk_post(0x60001); }
void stk_ipost_slot6_eject() { stk_post(0x60002); }
void stk_post_slot3_insert() { stk_post(0x30001); }
void stk_post_slot3_eject() { stk_post(0x30002); }
void stk_ipost_slot3_insert() { stk_post(0x30001); }
void stk_ipost_slot3_eject() { stk_post(0x30002); }
void stk_post_slot11_insert() { stk_post(0xb0001); }
void stk_post_slot11_eject() { stk_post(0xb0002); }
void stk_ipost_slot11_insert() { stk_post(0xb0001); }
void stk_ipost_slot11_eject() { stk_post(0xb0002); }
void stk_post_slot25_insert() { stk_post(0x190001); }
void stk_post_slot25_eject() { stk_post(0x190002); }
void stk_ipost_slot25_insert() { stk_post(0x190001); }
void stk_ipost_slot25_eject() { stk_post(0x190002); }
void stk_post_slot3_insert_isr() { stk_post(0x30001); }
void stk_post_slot11_insert_isr() { stk_post(0xb0001); }
void stk_sm_ready(int slot) { stk_post_insert(slot); }

void stk_set_slot_state(int slot, uint32_t value)
{
    if (slot < 0 || slot >= SLOTS)
        return;
    g_stk.slot_state[size_t(slot)] = value;
    // Value 0 with a cyclic handler still registered ends the debounce: the handler is deleted and
    // the insertion posted. Clearing the id keeps a second 0 from posting again.
    if (value == 0 && g_stk.debounce_cyc[size_t(slot)] > 0) {
        del_cyc(g_stk.debounce_cyc[size_t(slot)]);
        g_stk.debounce_cyc[size_t(slot)] = 0;
        stk_post_insert(slot);
    }
}

void stk_check_format(int slot)
{
    if (slot == 0 || slot == 6)
        flprf_read_mbr(slot == 0 ? 0 : 1);
    else if (slot == 3 || slot == 11)
        sd_storage_check_format(slot);
}

void stk_card_hook(int, int) {}
void stk_set_msg_hook(stk_msg_hook_t hook) { g_stk.hook = hook; }

int stk_format_drive(int letter, const char* opts)
{
    // Both cases are accepted, as capitals come before 'a' in ASCII: 'D' and 'd' both give 3.
    const int index = letter < 'a' ? letter - 'A' : letter - 'a';
    const int cache = fs_fsi_cache_state(index);
    // The cache is turned off before the sectors beneath it are rewritten, and its earlier state
    // decides whether it is turned on again at the end.
    if (cache > 0)
        fs_fsi_cache_set(index, 0);
    int r = 0;
    switch (index) {
    case 0:
        if ((r = flprf_format_drive(0, opts)) < 0) {
            printk("flprf2_format_drive failed");
            return r;
        }
        break;
    case 6:
        if ((r = flprf_format_drive(1, opts)) < 0) {
            printk("fl2prf2_format_drive failed");
            return r;
        }
        break;
    case 3:
        if ((r = sdprf_format_drive(0, opts)) < 0) {
            printk("sd1prf2_format_drive failed");
            return r;
        }
        break;
    case 11:
        if ((r = sdprf_format_drive(2, opts)) < 0) {
            printk("sdioprf2_format_drive failed");
            return r;
        }
        break;
    default:
        break;
    }
    scardmgr_status_t st{};
    // The status is read after the format, so media_type is the new one. For a letter without a
    // case above, this call decides the answer: 'c' gives index 2, whose empty slot returns -1.
    r = scardmgr_get_status(index, &st);
    if (r < 0) {
        printk("Can't get card status, skip enable fsi/fsi_cache");
        return r;
    }
    // Types 0x0b and 0x0c are FAT32, the FAT variant that has an FSINFO sector, so a card
    // formatted as type 6 skips this step.
    if (st.media_type == 0x0b || st.media_type == 0x0c) {
        r = fsrpc_setupfsi(char('a' + index), fs_get_fsi_flag(index) ? 5 : 10);
        if (r != 0)
            printk("pf_setupfsi failed");
    }
    if (cache > 0) {
        r = fs_fsi_cache_set(index, 2);
        if (r != 0)
            printk("fsi_cache_set failed");
    }
    return r;
}
