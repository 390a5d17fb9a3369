// Which medium is current and whether it can be used. The insertion run is the one place that
// makes a medium current; the removal run hands over to the next present medium by priority.
#include "src/app/app_card.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/fat/pf_api.h"
#include "src/app/app_applet.h"
#include "src/app/app_calib.h"
#include "src/app/app_file_copy.h"
#include "src/app/app_msg.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/pcsw_image.h"
#include "src/fio/scardmgr.h"
#include "src/mw/calib/cal.h"
#include "src/mw/mw_api_gfx.h"

namespace {

// The slots the camera uses, in the order of their presence and changed bytes.
constexpr std::array<uint32_t, 8> SLOT_BYTES = {0, 2, 3, 4, 11, 8, 9, 10};

// Pairs a slot with its rank. Slots 9 and 10 have presence bytes but no rank, so
// app_get_active_slot never returns them and they cannot pass the winner check in app_card_insert.
struct slot_rank {
    uint32_t slot;
    int32_t priority;
};
// Highest first: the medium that becomes current when several are present.
constexpr std::array<slot_rank, 6> SLOT_RANKS = {{{3, 6}, {8, 5}, {4, 4}, {11, 3}, {2, 2}, {0, 1}}};

// Format codes the file system can mount (partition types of FAT volumes).
constexpr std::array<int32_t, 8> FAT_CODES = {1, 4, 5, 6, 11, 12, 14, 15};

// Negative media_type values of the card manager. An invalid format does not end app_card_insert
// early as the other negative codes do: such a card can still become current, which
// app_card_format needs.
constexpr int32_t STATUS_INVALID_CARD = -2;
constexpr int32_t STATUS_INVALID_FORMAT = -3;
constexpr uint32_t STATUS_READY = 0x1;

constexpr const char* NAND_FORMAT = "FAT16,spc=64";
constexpr uint32_t WRITE_TEST_BYTES = 128 * 1024;
constexpr uint32_t PF_WRITE_THROUGH = 0x1;
constexpr uint32_t WRITE_TEST_CACHE_FACTOR = 8;

// Gathered by one insertion run: app_card_insert clears the bits first, the steps in between add
// theirs, and post_flags turns them into messages. Posting does not clear them.
uint32_t card_flags = 0;

// One index serves both slot_present and slot_changed: slot 3 uses element 2, slot 11 element 4. A
// slot outside the list gives -1, which presence_of and changed_of turn into a null pointer.
int32_t byte_index(uint32_t slot)
{
    for (size_t i = 0; i < SLOT_BYTES.size(); ++i)
        if (SLOT_BYTES[i] == slot)
            return int32_t(i);
    return -1;
}

uint8_t* presence_of(uint32_t slot)
{
    const int32_t i = byte_index(slot);
    return i < 0 ? nullptr : &sys_status.slot_present[i];
}

uint8_t* changed_of(uint32_t slot)
{
    const int32_t i = byte_index(slot);
    return i < 0 ? nullptr : &sys_status.slot_changed[i];
}

bool is_fat_code(int32_t code)
{
    for (int32_t c : FAT_CODES)
        if (c == code)
            return true;
    return false;
}

// Slot 3 gives 'D' and slot 11 gives 'L'.
char letter_of(uint32_t slot) { return char('A' + slot); }

// A root path of the drive in the calling task's name form ("D:\" and the file name).
struct drive_path {
    char narrow[32];
    char16_t wide[32];
    drive_path(char letter, const char* rest)
    {
        std::snprintf(narrow, sizeof narrow, "%c%s", letter, rest);
        size_t i = 0;
        // Stops one place early so that the terminator fits. The step through uint8_t keeps
        // characters above 0x7f from being sign-extended.
        for (; narrow[i] && i + 1 < std::size(wide); ++i)
            wide[i] = char16_t(uint8_t(narrow[i]));
        wide[i] = 0;
    }
    // The pointer leads into this object, so the drive_path has to outlive the call that uses the
    // name.
    const void* name() const { return ff_wide() ? static_cast<const void*>(wide) : narrow; }
};

// The mode string has to have the same character width as the name passed beside it, so both
// follow ff_wide().
const void* mode_name(const char* narrow, const char16_t* wide)
{
    return ff_wide() ? static_cast<const void*>(wide) : narrow;
}

// The size of a file in the drive's root; -1 when it is not there.
int64_t root_file_size(char letter, const char* file)
{
    // Room for ":\", 21 characters of file name and the terminator; a longer name would be cut
    // off.
    char rest[24];
    std::snprintf(rest, sizeof rest, ":\\%s", file);
    const drive_path p(letter, rest);
    ff_stat_t st{};
    if (ff_fstat(p.name(), &st) < 0)
        return -1;
    return int64_t(st.size);
}

// card_state holds slot + 1, so 4 stands for slot 3. Zero means no medium, and -1 (0xff) that none
// is usable yet or a choice is under way; neither can match a slot.
bool slot_is_current(uint32_t slot) { return sys_status.card_state == int8_t(slot + 1); }
bool medium_current() { return sys_status.card_state >= 1; }

bool applet_busy() { return app_find_busy() != 0 || app_find_busy80() != 0; }

void no_active_drive() { VMP_set_active_drive(-1); }

// The internal drive's size in bytes; 0 when the card manager cannot tell.
uint64_t nand_bytes(const scardmgr_status_t& st) { return uint64_t(st.sectors) * st.sector_size; }

int32_t format_nand()
{
    const int rval = ff_format('A', NAND_FORMAT);
    if (rval < 0)
        printk("app_card_check_nand_storage: cannot format A drive");
    return rval;
}

// The order of the messages is fixed: ready comes before the firmware and format notices that
// refer to the same card.
void post_flags(uint32_t flags)
{
    if (flags & CARD_FLAG_DONE)
        hmsg_snd(HMSG_CARD_READY);
    if (flags & CARD_FLAG_FIRMWARE)
        hmsg_snd(HMSG_FW_FOUND);
    if (flags & CARD_FLAG_FORMAT)
        hmsg_snd(HMSG_CARD_NOT_FORMATTED);
}

// Calls the applet directly in the caller's task, unlike hmsg_snd, which goes through the queue.
void to_current_applet(hmsg_t msg) { app_cur_applet().on_message(msg); }

} // namespace

uint32_t& app_card_flags() { return card_flags; }

int32_t app_get_slot_status(uint32_t slot, uint8_t** presence, uint8_t** changed, uint32_t* number)
{
    *presence = presence_of(slot);
    *changed = changed_of(slot);
    // Both pointers come from the same index, so a null presence pointer means a null changed
    // pointer too.
    if (!*presence) {
        printk("unknown card slot %d", int(slot));
        *number = 0;
        return -1;
    }
    *number = slot + 1;
    return 0;
}

int32_t app_get_active_slot(uint32_t* drive)
{
    // The table is sorted, so the first present slot is the highest. Each ranked slot is also in
    // SLOT_BYTES, which is why presence_of needs no null check here.
    for (const slot_rank& r : SLOT_RANKS) {
        // Only SLOT_PRESENT counts; a slot whose insertion is still pending (0x2) is passed over.
        if (*presence_of(r.slot) & SLOT_PRESENT) {
            *drive = r.slot + 1;
            return r.priority;
        }
    }
    *drive = 0;
    return 0;
}

uint8_t app_get_cur_drive_info_byte()
{
    // Covers both 0 and -1, so the slot number card_state - 1 is never negative below.
    if (sys_status.card_state < 1)
        return 0;
    scardmgr_slot_info_t info{};
    if (scardmgr_get_slot_info(sys_status.card_state - 1, &info) < 0)
        return 0;
    return uint8_t(info.letter);
}

void app_card_event(int slot, int event)
{
    hmsg_snd(HMSG_CARD_FAMILY | (uint32_t(slot & 0xff) << 8) | uint32_t(event & 0xff));
}

// Clears the presence byte, so the write test will be due again, and queues an insertion message
// if a card is there. It returns 0 with or without a card; only an unlisted slot gives CARD_GONE.
int32_t app_card_probe_slot(uint32_t slot)
{
    uint8_t* presence = presence_of(slot);
    if (!presence)
        return CARD_GONE;
    *presence = 0;
    scardmgr_slot_info_t info{};
    scardmgr_status_t st{};
    if (scardmgr_get_slot_info(int(slot), &info) < 0 || info.name[0] == '\0' ||
        scardmgr_get_status(int(slot), &st) < 0 || !st.present)
        return 0;
    *presence |= SLOT_INSERT_PENDING;
    // No medium counts as current from here until the insertion run has decided.
    sys_status.card_state = int8_t(0xff);
    hmsg_snd(HMSG_CARD_FAMILY | (slot << 8) | HMSG_CARD_INSERTED);
    return 0;
}

int32_t app_card_msg_priority(hmsg_t msg)
{
    // The mask drops the slot byte: 0x00010301 becomes 0x00010001 and matches, while the event
    // 0x00010302 does not and ranks 0.
    if ((msg & 0xffff00ffu) != (HMSG_CARD_FAMILY | HMSG_CARD_INSERTED))
        return 0;
    const uint32_t slot = (msg >> 8) & 0xff;
    for (const slot_rank& r : SLOT_RANKS)
        if (r.slot == slot)
            return r.priority;
    return 0;
}

int32_t app_card_check_nand_storage()
{
    scardmgr_status_t st{};
    if (scardmgr_get_status(0, &st) < 0 || nand_bytes(st) < NAND_MIN_BYTES)
        return -1;
    // A media_type of 0 means unformatted. This check formats only the internal drive, slot 0.
    if (st.media_type == 0)
        format_nand();
    app_set_photo_quality_control(0);
    return 0;
}

// Takes the drive through a write test, once per insertion, then makes it the media root. Returns
// -1 when the device information or the test file cannot be had, -2 when the write falls short or
// the root is refused. It leaves card_state to insert_ready.
int32_t app_card_mount(char letter)
{
    const uint32_t slot = uint32_t(letter - 'A');
    uint8_t* presence = presence_of(slot);
    // SLOT_WRITE_TESTED stays set until the presence byte is reset by a probe, a removal or a
    // hand-over, so repeated mounts of the same card skip the test.
    if (!presence || !(*presence & SLOT_WRITE_TESTED)) {
        // The device information is read write-through so it comes from the card itself.
        PF_VOL_CFG saved{};
        const bool have_cfg = fsrpc_get_volcfg(letter, &saved) >= 0;
        if (have_cfg) {
            PF_VOL_CFG through = saved;
            through.volume_config |= PF_WRITE_THROUGH;
            through.data_buff_size *= WRITE_TEST_CACHE_FACTOR;
            fsrpc_set_volcfg(letter, &through);
        }
        ff_devinf_t dev{};
        const int dev_rval = ff_getdev(letter, &dev);
        // Restored before the result is looked at, so a failed ff_getdev also leaves the volume
        // with its own settings.
        if (have_cfg)
            fsrpc_set_volcfg(letter, &saved);
        if (dev_rval < 0) {
            printk("drive is not valid");
            return -1;
        }
        scardmgr_status_t st{};
        const bool protect = scardmgr_get_status(int(slot), &st) >= 0 && st.write_protect;
        // Clusters times sectors per cluster times bytes per sector. The cast comes first because
        // the product can pass 32 bits: 200,000 clusters of 64 sectors of 512 bytes make
        // 6,553,600,000 bytes.
        const uint64_t free_bytes = uint64_t(dev.pf.ecl) * dev.pf.spc * dev.pf.bps;

        const drive_path path(letter, ":\\.zzz");
        ff_file_t* f = ff_fopen(path.name(), mode_name("w", u"w"));
        if (!f) {
            printk("fopen %s error, %d", path.narrow, fsrpc_errnum());
            // A write-protected card is expected to refuse the file, so it carries on and can
            // still be mounted for reading.
            if (!protect)
                return -1;
        } else {
            // On the heap: the insertion task's stack is far smaller than the test block.
            std::vector<uint8_t> pattern(WRITE_TEST_BYTES);
            for (uint32_t i = 0; i < WRITE_TEST_BYTES; ++i)
                pattern[i] = uint8_t(i & 0x0f);
            const int written = ff_fwrite(pattern.data(), 1, WRITE_TEST_BYTES, f);
            ff_fclose(f);
            if (written != int(WRITE_TEST_BYTES)) {
                printk("fwrite fail %d", written);
                // A short write counts as a bad card only if 131,072 bytes were free and the card
                // is writable. A nearly full card falls through and is mounted.
                if (free_bytes >= WRITE_TEST_BYTES && !protect) {
                    ff_remove(path.name());
                    return -2;
                }
            }
            const int removed = ff_remove(path.name());
            if (removed < 0)
                printk("ffremove fail %d", removed);
        }
        // Reached by protected and nearly full cards too; the early returns above leave the bit
        // clear, so the next mount tests again.
        if (presence)
            *presence |= SLOT_WRITE_TESTED;
    }
    // The internal drive is mounted only when no card wins: its sweep goes with any mount.
    app_copy_sweep(letter);
    if (letter != 'A')
        app_copy_sweep('A');
    const char16_t root[] = {char16_t(letter), u':', u'\\', 0};
    // -4, -8 and -16 are the print-order, album and play-list modules declining the root; the
    // drive and its files are usable all the same.
    const int rooted = VMP_set_root(root);
    if (rooted == -1 || rooted == -2) {
        printk("*************** Set root Fail **************");
        return -2;
    }
    return 0;
}

// Compares the cluster size with the one wanted for the volume size. Returns 0 when it fits or is
// not checked, -1 when a format is wanted, and -2 when the device information fails; insert_ready
// treats -2 apart.
int32_t app_card_needs_format(uint32_t slot, char letter)
{
    if (slot != 3 && slot != 4 && slot != 11)
        return 0;
    ff_devinf_t dev{};
    if (ff_getdev(letter, &dev) < 0)
        return -2;
    // Volume size in whole MiB. With 32,000 clusters of 4 sectors of 512 bytes: 16,000 after the
    // first division, then 64,000 / 1024 = 62. That lies above 16 and not above 1024, so 32
    // sectors are wanted and 4 do not pass.
    const uint64_t mib = uint64_t(dev.pf.cls) * dev.pf.bps / 1024 * dev.pf.spc / 1024;
    uint32_t wanted = 0;
    if (mib > 1024)
        wanted = 64;
    else if (mib > 16)
        wanted = 32;
    // Volumes up to 16 MiB keep wanted at 0 and are accepted with any cluster size.
    if (wanted == 0 || dev.pf.spc == wanted)
        return 0;
    sys_status.format_page = 1;
    card_flags |= CARD_FLAG_FORMAT;
    return -1;
}

int64_t app_root_file_size(char letter, const char* file) { return root_file_size(letter, file); }

int32_t app_card_find_firmware(char letter)
{
    // Rejects both a missing file (-1) and an empty one (0).
    if (root_file_size(letter, "firmware.bin") <= 0)
        return -1;
    // Holds the slot number from 0, so 'D' gives 3, whereas card_state would hold 4.
    sys_status.fw_drive = uint8_t(letter - 'A');
    card_flags |= CARD_FLAG_FIRMWARE;
    return 0;
}

int32_t app_card_find_calibration(char letter)
{
    const int32_t cur = app_cur_index;
    // A script is taken up only while one of these applets is current.
    if (cur != APP_CAR_RECORDER && cur != APP_VIDEO_RECORDER_DSC && cur != APP_VIDEO_RECORDER_DV &&
        cur != APP_PHOTO_CAPTURER)
        return -1;
    if (root_file_size(letter, "cal.txt") <= 0)
        return -1;
    const drive_path path(letter, ":\\cal.txt");
    // The script runs first, and the countdown is registered only when it succeeds; a refused
    // script leaves the timer slot as it was.
    if (cal_run_script(path.name()) < 0)
        return -1;
    app_timer_register(1, calib_timer_handler);
    return 0;
}

int32_t app_card_upgrade_pcsw(char letter)
{
    printk("MP_STAG2_SIZE = %d", 0xa00000);
    const drive_path path(letter, ":\\dvpcsw.img");
    // The image is checked before anything is copied, and a non-zero result goes back unchanged.
    // The path is the narrow one whatever name form the task uses.
    int32_t rval = pcsw_check_image(path.narrow, 0);
    if (rval != 0)
        return rval;
    // The progress screen comes with the OSD dialogs; the copy itself does not wait for it.
    rval = pcsw_copy_image(path.narrow, 0, nullptr, nullptr);
    printk(rval == 0 ? "Upgrade is OK" : "Upgrade is Fail");
    return rval;
}

int32_t app_card_format()
{
    if (applet_busy() || sys_status.card_state < 1)
        return -1;
    // A card_state of 4 gives 'D'. The guard above keeps 0 and -1 from producing a letter outside
    // the drives.
    const char16_t drive[] = {char16_t('A' + sys_status.card_state - 1), u':', u'\\', 0};
    return VMP_format_async(drive, sys_status.card_state == 1 ? u"FAT16,spc=64" : u"");
}

// The tests run from the medium to its format, then its free space, then the rate, so the caller
// gets the most basic obstacle. Returns 0 when recording may start.
int32_t app_card_check_recordable(int32_t check_rate)
{
    if (sys_status.card_state < 1)
        return -1;
    if (sys_status.card_busy == 0)
        return CARD_NOT_FORMATTED;
    if (sys_status.card_busy == CARD_BUSY_INVALID_CARD)
        return CARD_INVALID;
    if (sys_status.card_busy == CARD_BUSY_INVALID_FORMAT)
        return CARD_INVALID_FORMAT;
    const char16_t drive[] = {char16_t('A' + sys_status.card_state - 1), u':', u'\\', 0};
    // The limit is 0x3000 = 12,288 KB, or 12 MiB; exactly that much is enough.
    if (VMP_get_drive_freespace(drive) < CARD_MIN_FREE_KB)
        return CARD_FULL;
    // Asked only when the caller passes 1 and pre_record is 1; with no preferences loaded the step
    // is skipped.
    if (sys_status.pref && sys_status.pref->pre_record == 1 && check_rate == 1 && app_rc_qmode_selector() < 0)
        return CARD_RATE_REFUSED;
    return 0;
}

// Reads the current medium's state again without mounting it. A return of 0 means only that a card
// is there; card_busy tells whether it is usable.
int32_t app_card_check_status()
{
    scardmgr_status_t st{};
    if (sys_status.card_state < 1 || scardmgr_get_status(sys_status.card_state - 1, &st) < 0 || !st.present) {
        sys_status.card_busy = 0;
        sys_status.card_changed = 0;
        return -1;
    }
    const int32_t code = st.media_type;
    if (code == 0) {
        sys_status.card_busy = 0;
    } else if (code == STATUS_INVALID_CARD) {
        sys_status.card_busy = CARD_BUSY_INVALID_CARD;
        // An invalid card stops being the current medium, while an unsupported format below keeps
        // card_state so that the card can still be formatted.
        sys_status.card_state = int8_t(0xff);
        no_active_drive();
    } else if (is_fat_code(code)) {
        sys_status.card_busy = int8_t(code);
        sys_status.card_changed = st.write_protect ? 1 : 0;
    } else {
        printk("This card is Unsupported format type");
        sys_status.card_busy = CARD_BUSY_INVALID_FORMAT;
    }
    return 0;
}

namespace {

// Steps 7-10 of the insertion run, for a present, ready slot that won.
int32_t insert_ready(uint32_t slot, uint8_t& presence, scardmgr_status_t& st)
{
    const char letter = letter_of(slot);
    if (slot == 0) {
        if (nand_bytes(st) < NAND_MIN_BYTES) {
            presence = 0;
            sys_status.card_state = 0;
            sys_status.storage_state = 0;
            no_active_drive();
            return CARD_NAND_TOO_SMALL;
        }
        // Reads the status into st again after a successful format, so the code below sees the new
        // type. After a failed one the type stays 0 and the drive is reported as not formatted.
        if (st.media_type == 0 && format_nand() >= 0)
            scardmgr_get_status(0, &st);
    }
    const int32_t code = st.media_type;
    if (code == 0) {
        sys_status.card_busy = 0;
        printk("NOT FORMATTED !!!");
        // A blank card becomes current all the same, because app_card_format works on card_state.
        // There is no mount on this path, so the active drive is set here.
        sys_status.card_state = int8_t(slot + 1);
        VMP_set_active_drive(int32_t(slot));
        return CARD_NOT_FORMATTED;
    }
    if (is_fat_code(code)) {
        printk("Card inserted: %c", letter);
        sys_status.card_busy = int8_t(code);
        sys_status.card_changed = st.write_protect ? 1 : 0;
        if (st.write_protect)
            printk("Write protected");
        // The special files are looked for before the mount, and the results are dropped: a card
        // without them is inserted as usual.
        if (slot == 3 || slot == 8 || slot == 11) {
            app_card_upgrade_pcsw(letter);
            app_card_find_firmware(letter);
            app_card_find_calibration(letter);
        }
        const int32_t mounted = app_card_mount(letter);
        if (mounted < 0) {
            // A failed mount clears the state only if no other medium is current; otherwise
            // card_state and the active drive stay with that medium.
            if (!medium_current()) {
                no_active_drive();
                sys_status.card_state = int8_t(0xff);
                sys_status.card_busy = CARD_BUSY_INVALID_CARD;
                presence = 0;
            }
            return mounted;
        }
        // Set only after the mount has succeeded.
        sys_status.card_state = int8_t(slot + 1);
        const int32_t fmt = app_card_needs_format(slot, letter);
        if (fmt == -2) {
            printk("@@@@ ff_get_dev fail @@@");
            scardmgr_status_t now{};
            // Separates a card pulled out during the run from one that is there but could not be
            // read; only the first loses its state and presence.
            if (scardmgr_get_status(int(slot), &now) < 0 || !now.present) {
                printk("@@@@ Card Removed during Card Insert @@@@");
                sys_status.card_state = 0;
                no_active_drive();
                presence = 0;
            }
            return CARD_NOT_FORMATTED;
        }
        // Either 0 or -1, that is CARD_OK or CARD_NEEDS_FORMAT. In both cases the card is mounted
        // and current.
        return fmt;
    }
    // What is left here is an invalid format or a positive code outside FAT_CODES, since
    // app_card_insert stops the other negative codes.
    if (code != STATUS_INVALID_FORMAT)
        printk("This card is Unsupported format type");
    sys_status.card_busy = CARD_BUSY_INVALID_FORMAT;
    printk("INVALID FORMAT !!!");
    sys_status.card_state = int8_t(slot + 1);
    VMP_set_active_drive(int32_t(slot));
    return CARD_INVALID_FORMAT;
}

} // namespace

int32_t app_card_insert(uint32_t slot)
{
    // Cleared before the first return, so a run that ends early leaves nothing for
    // app_card_post_insert to post.
    card_flags = 0;
    uint8_t* presence = presence_of(slot);
    if (!presence)
        return CARD_GONE;
    scardmgr_status_t st{};
    if (scardmgr_get_status(int(slot), &st) < 0 || !st.present) {
        printk("@@@@ Card Removed during Card Insert @@@@");
        *presence = 0;
        return CARD_GONE;
    }
    // A current card is not inserted twice, except when card_busy is 0: a blank card may have been
    // formatted since and goes through the run again.
    if (slot_is_current(slot) && sys_status.card_busy != 0)
        return CARD_NOT_NOW;
    const int32_t code = st.media_type;
    if (code < 0 && code != STATUS_INVALID_FORMAT) {
        // An unreadable card does not disturb a medium that is already current.
        if (medium_current())
            return 0;
        no_active_drive();
        sys_status.card_state = int8_t(0xff);
        if (code == STATUS_INVALID_CARD) {
            sys_status.card_busy = CARD_BUSY_INVALID_CARD;
            printk("INVALID CARD !!!");
            return CARD_INVALID;
        }
        return CARD_UNREADABLE;
    }
    if (!(st.flags & STATUS_READY))
        return CARD_NOT_READY;
    *presence |= SLOT_PRESENT;

    uint32_t winner = 0;
    app_get_active_slot(&winner);
    // The slot keeps SLOT_PRESENT even when it loses, so the removal run can hand over to it
    // later. With slots 3 and 8 present, slot 3 wins by 6 to 5.
    if (winner != slot + 1)
        return CARD_NOT_NOW;
    // The insertion is put off, with the changed byte as its mark, only if a current medium would
    // be replaced under a busy applet. With no current medium it goes ahead.
    if (applet_busy() && medium_current()) {
        *changed_of(slot) = 1;
        return CARD_NOT_NOW;
    }
    const int32_t result = insert_ready(slot, *presence, st);
    // Set for failed results of insert_ready too, so the applets also hear about a blank or
    // invalid card.
    card_flags |= CARD_FLAG_DONE;
    return result;
}

bool app_card_slot_event(uint32_t slot, bool insert)
{
    switch (slot) {
    // The internal drive's insertion is acted on, but not its removal.
    case 0x00: return insert;
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x08:
    case 0x0b: return true;
    default: return false;
    }
}

void app_card_post_insert() { post_flags(card_flags); }

int32_t app_card_removed(uint32_t slot)
{
    uint8_t* presence = presence_of(slot);
    if (!presence)
        return CARD_GONE;
    printk("Card removed: %c", letter_of(slot));
    // Taken before card_state changes; the branches below depend on it.
    const bool was_current = slot_is_current(slot);
    *presence = 0;
    // The busy and protect values describe the current medium, so they stay when some other card
    // is pulled.
    if (!medium_current() || was_current) {
        sys_status.card_busy = 0;
        sys_status.card_changed = 0;
    }
    if (slot == 3 || slot == 8 || slot == 11)
        sys_status.fw_found = 0;

    // While an applet is busy there is no hand-over. Losing the current card resets the applet;
    // losing another one only cancels its postponed insertion.
    if (applet_busy()) {
        if (was_current) {
            sys_status.card_state = 0;
            to_current_applet(HMSG_CARD_RESET_BUSY);
        } else {
            *changed_of(slot) = 0;
            if (sys_status.card_state < 0)
                sys_status.card_state = 0;
        }
        return 0;
    }
    uint32_t drive = 0;
    const int32_t priority = app_get_active_slot(&drive);
    if (priority == 0) {
        sys_status.card_state = 0;
        no_active_drive();
        sys_status.storage_state = 0;
        to_current_applet(HMSG_CARD_RESET);
        return 0;
    }
    // The current medium still ranks highest, so nothing changes for the applets.
    if (sys_status.card_state == int8_t(drive))
        return priority;
    const uint32_t next = drive - 1;
    // With -1 here no medium counts as current, so app_card_insert neither refuses the next slot
    // as already current nor puts it off. Overwriting its presence byte also makes the write test
    // due again.
    sys_status.card_state = int8_t(0xff);
    *presence_of(next) = 2;
    if (app_card_insert(next) < 0)
        to_current_applet(HMSG_CARD_RESET);
    // The hand-over ran the insertion itself, so its messages are posted here as well.
    post_flags(card_flags);
    return priority;
}
