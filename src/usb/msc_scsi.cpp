// The SCSI commands of the mass-storage class: a direct-access block device per drive, or a
// CD-ROM unit answering the MMC commands a host needs to mount an ISO 9660 image.
#include <algorithm>
#include <cstring>

#include "src/usb/msc_internal.h"

namespace msc {

namespace {

// Carries out the SCSI commands that run_command hands over through scsi_dispatch, which looks the
// opcode up in OPS. A handler reads the command block and the announced length from the shared
// xport_t, moves data with data_in, data_out or the bulk-in queue, and returns a command result;
// one that fails can leave sense data for a later REQUEST SENSE. Several handlers call
// msc_check_unit_attention early, so that a medium change is reported before they do their work.
// The inquiry data, mode pages and feature list are built at the start of strg_task, before any
// command arrives.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put_be32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (24 - 8 * i));
}
void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

constexpr uint8_t KEY_NO_SENSE = 0, KEY_NOT_READY = 2, KEY_MEDIUM = 3, KEY_ILLEGAL = 5, KEY_UA = 6, KEY_PROTECT = 7,
                  KEY_MISCOMPARE = 0xe;

int invalid()
{
    // Sense first, result second: the host sees the failed CSW and then asks for the reason with
    // REQUEST SENSE.
    sense_invalid();
    return ST_FAILED;
}

int not_present()
{
    sense_not_present();
    return ST_FAILED;
}

// Address and count past the end of the unit: refused before the drive below sees them.
int out_of_range()
{
    msc_set_sense(0x70, KEY_ILLEGAL, 0, 0x21, 0x00);
    return ST_FAILED;
}

// Added in 64 bits, because block 0xffffffff plus a count of 1 would wrap to 0 in 32 bits and
// pass. On a unit of 100 blocks, block 99 with count 1 is the last that fits.
bool beyond(uint32_t block, uint32_t count, uint32_t blocks) { return uint64_t(block) + count > blocks; }

uint32_t lun_status() { return refresh_status(xp().cur_lun); }
// An ejected medium counts as absent even while the drive still finds it, until a medium change or
// a full refresh clears the mark.
bool absent(uint32_t s) { return !(s & MSC_ST_PRESENT) || (s & MSC_ST_EJECTED); }

const uint8_t* page(uint8_t code)
{
    // The slots start with their page code, which never changes after build_mode_pages. An unknown
    // code gives null.
    for (const auto& p : xp().pages)
        if (p[0] == code)
            return p;
    return nullptr;
}

uint32_t retries(uint8_t code, int byte)
{
    // The byte is numbered within the page, code and length included. The retry bytes used in this
    // file start at 1, which gives two tries in all, and MODE SELECT can change them.
    const uint8_t* p = page(code);
    return p ? p[byte] : 0;
}

// ---- commands ----
int test_unit_ready()
{
    if (msc_check_unit_attention())
        return ST_FAILED;
    // The command carries no data, so an announced data phase is refused.
    if (xp().data_len != 0)
        return invalid();
    return absent(lun_status()) ? not_present() : ST_PASSED;
}

int request_sense()
{
    xport_t& x = xp();
    const uint8_t alloc = x.cb[4];
    if (alloc == 0)
        return invalid();
    // The result is ignored on purpose: a pending change writes its own sense data, and that is
    // what gets reported.
    msc_check_unit_attention();
    uint8_t sense[18];
    std::memcpy(sense, x.sense, sizeof sense);
    if (data_in(sense, std::min<uint32_t>(alloc, sizeof sense)) != 0)
        return ST_TRANSPORT;
    // The sense keys set in this file, apart from no sense, all have bit 1 or bit 2 set. Sense
    // data is therefore given out once and then reset, except that an ejected unit goes on
    // reporting a missing medium.
    if (x.sense[2] & 0x06) {
        if (lun_status() & MSC_ST_EJECTED)
            sense_not_present();
        else
            msc_set_sense(0x70, KEY_NO_SENSE, 0, 0, 0);
    }
    return ST_PASSED;
}

int inquiry()
{
    xport_t& x = xp();
    // Vital product data pages are not offered, so the EVPD bit or a page code is refused. There
    // is no unit attention check here: INQUIRY is answered while one is pending, and leaves it
    // pending.
    if ((x.cb[1] & 1) || x.cb[2] != 0 || (x.cb[1] >> 5) > reg().count - 1)
        return invalid();
    const uint8_t* d = x.inquiry[x.cur_lun];
    // Byte 4 counts the bytes after itself, so 0x1f gives 36 bytes in all and 0x33 gives 56.
    const uint32_t n = std::min<uint32_t>(x.cb[4], d[4] + 5u);
    return data_in(d, n) == 0 ? ST_PASSED : ST_TRANSPORT;
}

int mode_sense(bool ten)
{
    xport_t& x = xp();
    // The control byte is the last of the command block, byte 9 or byte 5; its two low bits ask
    // for linked commands, which are refused.
    if (x.cb[ten ? 9 : 5] & 3)
        return invalid();
    const uint32_t alloc = ten ? be16(x.cb + 7) : x.cb[4];
    // The ten-byte form with no room for data passes before the unit attention check and so leaves
    // a pending change for the next command.
    if (alloc == 0 && ten)
        return ST_PASSED;
    const int ua = msc_check_unit_attention();
    if (alloc == 0) {
        if (ua) {
            msc_send_csw(1);
            return ST_CSW_SENT;
        }
        return ST_PASSED;
    }
    if (ua)
        return ST_FAILED;
    const bool wp = lun_status() & MSC_ST_WP;
    // Room for the longer header, one block descriptor and each page slot filled to its end, 304
    // bytes, so the page loop cannot run over.
    uint8_t out[8 + 8 + MODE_PAGES * PAGE_SLOT] = {};
    uint32_t n = ten ? 8 : 4;
    if (ten) {
        out[3] = wp ? 0x80 : 0;
        out[7] = 8;
    } else {
        out[2] = wp ? 0x80 : 0;
        out[3] = 8;
    }
    if (!(x.cb[1] & 0x08))
        n += 8; // the block descriptor, zeros
    // The two upper bits, which select current, changeable, default or saved values, are dropped,
    // and the current values are returned for each of them. Code 0x3f asks for all pages.
    const uint8_t code = x.cb[2] & 0x3f;
    for (const auto& p : x.pages) {
        if (code != 0x3f && p[0] != code)
            continue;
        const uint32_t len = std::min<uint32_t>(p[1], PAGE_SLOT - 2);
        out[n] = p[0];
        out[n + 1] = uint8_t(len);
        std::memcpy(out + n + 2, p + 2, len);
        n += len + 2;
    }
    const uint32_t sent = std::min(alloc, n);
    // The length field does not count itself, two bytes here and one in the six-byte form. Page 8
    // with its descriptor is 4 + 8 + 12 = 24 bytes there, and byte 0 becomes 23.
    if (ten)
        put_be16(out, uint16_t(sent - 2));
    else
        out[0] = uint8_t(sent - 1);
    return data_in(out, sent) == 0 ? ST_PASSED : ST_TRANSPORT;
}

// The whole parameter list is taken in one receive and then read page by page, so that the
// transfer stays in step with what the host sends whatever lengths the pages claim.
int mode_select()
{
    xport_t& x = xp();
    // A parameter list needs an OUT data phase and at least its four-byte header.
    if ((x.cb[5] & 3) || (x.flags & 0x80) || x.data_len < 4)
        return invalid();
    uint8_t* buf = x.buf[0];
    uint32_t got = 0;
    if (data_out(buf, std::min(x.data_len, BUF_SIZE), &got) != 0)
        return ST_TRANSPORT;
    // The list ends at the length in the command or at the bytes received, whichever is less, so
    // stale buffer contents are not read as pages.
    const uint32_t list = std::min<uint32_t>(x.cb[4], got);
    if (list < 4)
        return ST_PASSED;
    uint32_t at = 4;
    // Block descriptors are skipped; a length that is not a multiple of 8 ends with them.
    for (uint32_t bd = buf[3]; bd >= 8 && at + 8 <= list; bd -= 8)
        at += 8;
    while (at + 2 <= list) {
        const uint8_t code = buf[at], plen = buf[at + 1];
        uint8_t* slot = nullptr;
        for (auto& p : x.pages)
            if (p[0] == code)
                slot = p;
        // Pages stored earlier in the same list stay changed when a later one is refused.
        if (!slot) {
            msc_set_sense(0x70, KEY_ILLEGAL, 0, 0x26, 0x02);
            return ST_FAILED;
        }
        // A page claiming more than the list holds is cut at the end of the list. With a claim of
        // 40 and enough data, 30 bytes are kept but the position moves on by 42, so the next page
        // is still found.
        const uint32_t avail = std::min<uint32_t>(plen, list - at - 2);
        // A page slot holds at most 30 bytes after its code and length.
        const uint32_t keep = std::min<uint32_t>(avail, PAGE_SLOT - 2);
        slot[1] = uint8_t(keep);
        std::memcpy(slot + 2, buf + at + 2, keep);
        at += 2 + avail;
    }
    return ST_PASSED;
}

int start_stop()
{
    xport_t& x = xp();
    if (msc_check_unit_attention())
        return ST_FAILED;
    if (!(lun_status() & MSC_ST_PRESENT)) {
        sense_not_present();
        // The handler sends the failed status itself, so run_command neither works out a residue
        // nor stalls a pipe.
        msc_send_csw(1);
        return ST_CSW_SENT;
    }
    // Bit 0 is start and bit 1 is load or eject. Value 2 ejects; start, stop and load need no
    // action here.
    switch (x.cb[4]) {
    case 0: case 1: case 3: return ST_PASSED;
    case 2:
        // The eject exists only as a mark on the drive: from now on absent() holds, although
        // refresh_status still finds the medium.
        lun_drive(x.cur_lun)->status |= MSC_ST_EJECTED;
        sense_not_present();
        return ST_PASSED;
    default: return invalid();
    }
}

int prevent_allow()
{
    if (msc_check_unit_attention())
        return ST_FAILED;
    if (!(lun_status() & MSC_ST_PRESENT)) {
        sense_not_present();
        msc_send_csw(1);
        return ST_CSW_SENT;
    }
    // Allowing removal passes; preventing it is refused, so the host is not told that a medium is
    // locked.
    return xp().cb[4] == 0 ? ST_PASSED : invalid();
}

int read_format_capacities()
{
    if (msc_check_unit_attention())
        return ST_FAILED;
    static constexpr uint8_t ANSWER[12] = {0, 0, 0, 8, 1, 0, 0, 0, 3, 0, 2, 0};
    // Never more than the host's allocation length.
    const uint32_t alloc = be16(xp().cb + 7);
    // The answer is the same for every drive. An allocation length of 0 sends nothing and still
    // passes.
    return data_in(ANSWER, std::min<uint32_t>(alloc, sizeof ANSWER)) == 0 ? ST_PASSED : ST_TRANSPORT;
}

int read_capacity()
{
    if (msc_check_unit_attention())
        return ST_FAILED;
    uint32_t blocks = 0, bs = 0, mt = 0;
    // Zero blocks is refused because the answer below is blocks - 1, which would wrap to
    // 0xffffffff. The call also renews the stored capacity that READ, WRITE and VERIFY use.
    if ((lun_status() & MSC_ST_EJECTED) || !msc_lun_get_capacity(xp().cur_lun, &blocks, &bs, &mt) || !blocks)
        return not_present();
    uint8_t out[8];
    // The host gets the address of the last block, not the number of blocks: a unit of 1000 blocks
    // answers 999.
    put_be32(out, blocks - 1);
    put_be32(out + 4, bs & 0xffff);
    return data_in(out, 8) == 0 ? ST_PASSED : ST_TRANSPORT;
}

// k blocks of data from the host, whole.
bool receive_blocks(uint8_t* buf, uint32_t bytes)
{
    uint32_t got = 0;
    // data_out also returns 0 when fewer bytes came than asked for, so the count has to be
    // compared as well.
    return data_out(buf, bytes, &got) == 0 && got == bytes;
}

// A drive access tried up to tries times until it succeeds.
template <typename F>
bool retried(uint32_t tries, F access)
{
    bool ok = false;
    // With tries at 0 the access would never run and the result would be false; callers pass the
    // retry count plus 1.
    for (uint32_t t = 0; t < tries && !ok; ++t)
        ok = access();
    return ok;
}

// Raises a busy flag for the life of a handler, so that each early return drops it again.
// msc_get_rw_busy reads these flags.
struct flag_guard {
    uint32_t& f;
    explicit flag_guard(uint32_t& flag) : f(flag) { f = 1; }
    ~flag_guard() { f = 0; }
};

int read10()
{
    xport_t& x = xp();
    flag_guard busy(x.reading);
    // Taken from the last capacity that was stored, so the limits stay the same for the whole
    // command even if the drive's status changes.
    const lun_cap_t cap = x.cap[x.cur_lun];
    if (msc_check_unit_attention())
        return ST_FAILED;
    if (absent(lun_status()))
        return not_present();
    uint32_t block = be32(x.cb + 2);
    uint32_t n = be16(x.cb + 7);
    // The announced length must fit the block count exactly: 8 blocks of 512 need 4096. The
    // product is formed in 64 bits so that a large block size cannot wrap it into a match.
    if (!(x.flags & 0x80) || uint64_t(x.data_len) != uint64_t(n) * cap.block_size)
        return invalid();
    if (n == 0)
        return ST_PASSED;
    // Keeps the division below from dividing by zero and makes a chunk hold at least one block.
    if (cap.block_size == 0 || cap.block_size > BUF_SIZE)
        return not_present();
    if (beyond(block, n, cap.blocks))
        return out_of_range();
    // Blocks per 16384-byte buffer: 32 of 512 bytes or 8 of 2048. A read of 100 blocks of 512 goes
    // out as 32, 32, 32 and 4.
    const uint32_t chunk = BUF_SIZE / cap.block_size;
    const uint32_t tries = retries(0x01, 8) + 1;
    msc_drive_t* d = lun_drive(x.cur_lun);
    // The two buffers take turns: one is filled from the drive while bulkin_task sends the other.
    int cur = 0;
    uint32_t queued = 0;
    while (n) {
        const uint32_t k = std::min(n, chunk);
        bool ok = false;
        for (uint32_t t = 0; t < tries && !ok; ++t) {
            ok = msc_lun_read(x.cur_lun, x.buf[cur], block, k);
            // Once after each reported medium arrival, a chunk beginning with the bytes 1 and 0
            // has its byte 4 raised by a running counter. The host thus sees a different value
            // after a change; the data on the drive is untouched.
            if (cap.medium_type == 0x8b && x.ua_seen && d->is_cdrom && x.buf[cur][0] == 1 && x.buf[cur][1] == 0) {
                x.buf[cur][4] = uint8_t(x.buf[cur][4] + x.medium_counter);
                ++x.medium_counter;
                x.ua_seen = 0;
            }
        }
        if (!ok) {
            msc_set_sense(0x70, KEY_MEDIUM, block, 0x11, 0x00);
            // A chunk queued earlier may still be on its way; it has to finish before the failed
            // status follows it on the same pipe.
            msc_bulkin_idle_wait();
            // Chunks already queued count as delivered. If the second chunk of a 51200-byte read
            // fails, 16384 bytes were queued and the residue is 34816.
            x.residue = x.data_len - queued;
            return ST_FAILED;
        }
        block += k;
        n -= k;
        // Queuing waits until the previous chunk has been sent, so the buffer chosen by the flip
        // below is free again. An error returned here belongs to that previous chunk.
        if (msc_bulkin_queue(x.buf[cur], k * cap.block_size) != 0)
            return ST_TRANSPORT;
        queued += k * cap.block_size;
        x.moved = queued;
        cur ^= 1;
    }
    if (msc_bulkin_idle_wait() != 0)
        return ST_TRANSPORT;
    x.residue = x.data_len - queued;
    return ST_PASSED;
}

int write10()
{
    xport_t& x = xp();
    flag_guard busy(x.writing);
    const lun_cap_t cap = x.cap[x.cur_lun];
    if (cap.block_size == 0)
        return not_present();
    uint32_t block = be32(x.cb + 2);
    uint32_t n = be16(x.cb + 7);
    if ((x.flags & 0x80) || uint64_t(x.data_len) != uint64_t(n) * cap.block_size)
        return invalid();
    if (msc_check_unit_attention())
        return ST_FAILED;
    const uint32_t s = lun_status();
    if (absent(s))
        return not_present();
    if (n == 0)
        return ST_PASSED;
    // Refused before any data is taken; moved is still 0, so run_command stalls the OUT pipe.
    if (s & MSC_ST_WP) {
        msc_set_sense(0x70, KEY_PROTECT, 0, 0x27, 0x00);
        return ST_FAILED;
    }
    if (cap.block_size > BUF_SIZE)
        return not_present();
    if (beyond(block, n, cap.blocks))
        return out_of_range();
    const uint32_t chunk = BUF_SIZE / cap.block_size;
    const uint32_t tries = retries(0x01, 8) + 1;
    while (n) {
        const uint32_t k = std::min(n, chunk);
        if (!receive_blocks(x.buf[0], k * cap.block_size))
            return ST_TRANSPORT;
        // A retry writes the same buffer again, so the host does not have to send the data twice.
        const bool ok = retried(tries, [&] { return msc_lun_write(x.cur_lun, x.buf[0], block, k); });
        n -= k;
        if (!ok) {
            // The rest of the host's data is taken and dropped, so that the transport stays in step.
            while (n) {
                const uint32_t r = std::min(n, chunk);
                if (!receive_blocks(x.buf[0], r * cap.block_size))
                    return ST_TRANSPORT;
                n -= r;
            }
            // block was not advanced, so the sense data names the first block of the chunk that
            // failed, not the end of the dropped data.
            msc_set_sense(0x70, KEY_MEDIUM, block, 0x03, 0x00);
            return ST_FAILED;
        }
        block += k;
    }
    x.residue = x.data_len - x.moved;
    return ST_PASSED;
}

int verify10()
{
    xport_t& x = xp();
    flag_guard busy(x.verifying);
    const lun_cap_t cap = x.cap[x.cur_lun];
    if (msc_check_unit_attention())
        return ST_FAILED;
    if (absent(lun_status()) || cap.block_size == 0 || cap.block_size > BUF_SIZE)
        return not_present();
    uint32_t block = be32(x.cb + 2);
    uint32_t n = be16(x.cb + 7);
    if (beyond(block, n, cap.blocks))
        return out_of_range();
    // Without the byte-check bit the host sends nothing to compare. Only the range has been
    // checked, and the medium itself is not read.
    if (!(x.cb[1] & 0x02)) {
        x.residue = x.data_len;
        return ST_PASSED;
    }
    if (uint64_t(x.data_len) != uint64_t(n) * cap.block_size || (x.flags & 0x80))
        return invalid();
    const uint32_t chunk = BUF_SIZE / cap.block_size;
    // VERIFY has its own retry count, in page 7, apart from the one that READ and WRITE use.
    const uint32_t tries = retries(0x07, 3) + 1;
    while (n) {
        const uint32_t k = std::min(n, chunk);
        // The host's data goes to buffer 0 and the drive's to buffer 1, so that the two can be
        // compared whole.
        if (!receive_blocks(x.buf[0], k * cap.block_size))
            return ST_TRANSPORT;
        const bool ok = retried(tries, [&] { return msc_lun_read(x.cur_lun, x.buf[1], block, k); });
        block += k;
        if (!ok) {
            msc_set_sense(0x70, KEY_MEDIUM, block, 0x11, 0x00);
            return ST_FAILED;
        }
        if (std::memcmp(x.buf[0], x.buf[1], k * cap.block_size) != 0) {
            // Later chunks are not received after a difference; run_command stalls the OUT pipe if
            // the host still has data to send.
            msc_set_sense(0x70, KEY_MISCOMPARE, 0, 0x1d, 0x00);
            return ST_FAILED;
        }
        n -= k;
    }
    x.residue = x.data_len - x.moved;
    return ST_PASSED;
}

void msf(uint8_t* p, uint32_t block)
{
    // CD addresses start two seconds in, at 75 frames a second and 4500 a minute. Block 0 becomes
    // 0:02:00, and block 10000 is frame 10150, which is 2:15:25.
    const uint32_t a = block + 150;
    p[0] = 0;
    p[1] = uint8_t(a / 4500);
    p[2] = uint8_t((a / 75) % 60);
    p[3] = uint8_t(a % 75);
}

int read_toc()
{
    xport_t& x = xp();
    uint32_t blocks = 0, bs = 0, mt = 0;
    if (!msc_lun_get_capacity(x.cur_lun, &blocks, &bs, &mt))
        return not_present();
    uint32_t lead_out = blocks;
    if (mt != 0x8b) {
        // The volume space size of the ISO 9660 primary volume descriptor at byte 32768.
        if (bs == 0 || bs > BUF_SIZE || 32768 % bs)
            return ST_FAILED;
        // Block 16 with 2048-byte blocks, or block 64 with 512-byte blocks, where four blocks are
        // read to get the whole descriptor.
        const uint32_t at = 32768 / bs;
        uint8_t* b = x.buf[0];
        if (beyond(at, 1, blocks) || !msc_lun_read(x.cur_lun, b, at, std::max<uint32_t>(1, 2048 / bs)) ||
            std::memcmp(b + 1, "CD001", 5) != 0)
            return ST_FAILED;
        // ISO 9660 stores this number in both byte orders, little-endian at 80 and big-endian at
        // 84; the second copy is used.
        lead_out = be32(b + 84);
    }
    const bool use_msf = x.cb[1] & 0x02;
    // Older hosts ask for the full TOC through the top bit of the control byte, which then
    // overrides the format in byte 2.
    const uint8_t format = (x.cb[9] & 0x80) ? 2 : x.cb[2] & 0x0f;
    uint8_t out[48] = {};
    uint32_t len = 0;
    switch (format) {
    case 0:
        // A four-byte header and two descriptors of eight bytes: track 1 and the lead-out, which
        // has track number 0xaa.
        len = 20;
        out[2] = out[3] = 1;
        out[5] = 0x14;
        out[6] = 1;
        if (use_msf)
            msf(out + 8, 0);
        out[13] = 0x14;
        out[14] = 0xaa;
        if (use_msf)
            msf(out + 16, lead_out);
        else
            put_be32(out + 16, lead_out);
        break;
    case 1:
        len = 12;
        out[2] = out[3] = 1;
        out[5] = 0x14;
        out[6] = 1;
        if (use_msf)
            msf(out + 8, 0);
        break;
    case 2: {
        // Four header bytes and four rows of 11.
        len = 48;
        out[2] = out[3] = 1;
        const uint8_t rows[4][11] = {
            {1, 0x16, 0, 0xa0, 0, 0, 0, 0, 1, 0, 0},
            {1, 0x16, 0, 0xa1, 0, 0, 0, 0, 1, 0, 0},
            {1, 0x16, 0, 0xa2, 0, 0, 0, 0, 0, 0, 0},
            {1, 0x14, 0, 1, 0, 0, 0, 0, 0, 2, 0},
        };
        for (int i = 0; i < 4; ++i)
            std::memcpy(out + 4 + 11 * i, rows[i], 11);
        uint8_t m[4];
        msf(m, lead_out);
        // The third row describes the lead-out, and its address is the last three bytes. msf puts
        // a zero in front of minute, second and frame, which is skipped.
        std::memcpy(out + 4 + 22 + 8, m + 1, 3);
        break;
    }
    default: return invalid();
    }
    const uint32_t sent = std::min<uint32_t>(be16(x.cb + 7), len);
    // The length field does not count its own two bytes; with less than two bytes to send it is
    // set to 0 instead of wrapping.
    put_be16(out, uint16_t(sent >= 2 ? sent - 2 : 0));
    return data_in(out, sent) == 0 ? ST_PASSED : ST_TRANSPORT;
}

int get_configuration()
{
    xport_t& x = xp();
    uint32_t blocks = 0, bs = 0, mt = 0;
    if (!msc_lun_get_capacity(x.cur_lun, &blocks, &bs, &mt))
        return not_present();
    if (x.cd_profile != 9 && x.cd_profile != 10)
        return invalid();
    const uint16_t start = be16(x.cb + 2);
    const uint8_t rt = x.cb[1] & 3;
    const uint32_t alloc = be16(x.cb + 7);
    uint8_t* out = x.buf[1];
    uint32_t n = 8;
    std::memset(out, 0, 8);
    put_be16(out + 6, x.cd_profile);
    for (uint32_t at = 0; at + 4 <= x.features_len;) {
        const uint8_t* f = x.features + at;
        const uint32_t flen = 4u + f[3];
        const uint16_t code = be16(f);
        // Request type 0 takes every feature from the starting code on, 1 only those marked
        // current in bit 0 of byte 2, and 2 just the one asked for. Type 3 matches nothing and
        // returns the header alone.
        const bool take = (rt == 0 && code >= start) || (rt == 1 && code >= start && (f[2] & 1)) ||
                          (rt == 2 && code == start);
        if (take && n + flen <= BUF_SIZE) {
            std::memcpy(out + n, f, flen);
            n += flen;
        }
        at += flen;
    }
    // Counts what follows the length field, and is the full length even if the host takes less.
    // One feature without data gives 8 + 4 = 12 bytes and a value of 8.
    put_be32(out, n - 4);
    return data_in(out, std::min(alloc, n)) == 0 ? ST_PASSED : ST_TRANSPORT;
}

struct scsi_op_t {
    uint8_t opcode;
    int (*run)();
};
// The table holds functions without arguments, so the two forms of MODE SENSE get a wrapper each.
int mode_sense6() { return mode_sense(false); }
int mode_sense10() { return mode_sense(true); }
constexpr scsi_op_t OPS[] = {
    {0x00, test_unit_ready}, {0x03, request_sense}, {0x12, inquiry}, {0x15, mode_select},
    {0x1a, mode_sense6}, {0x1b, start_stop}, {0x1e, prevent_allow}, {0x23, read_format_capacities},
    {0x25, read_capacity}, {0x28, read10}, {0x2a, write10}, {0x2f, verify10},
    {0x43, read_toc}, {0x46, get_configuration}, {0x5a, mode_sense10},
};

// The MMC feature descriptors of GET CONFIGURATION, in their order: code, byte 2 (and its value
// for profile 10), length, data.
struct feature_t {
    // Codes must stay in rising order, as GET CONFIGURATION copies the features in the order of
    // the table.
    uint16_t code;
    uint8_t b2, b2_p10, len;
    // Bytes not listed in the table are zero; len must not exceed 20, because that many bytes are
    // copied from here.
    uint8_t data[20];
};
constexpr feature_t FEATURES[] = {
    {0x0001, 0x0b, 0x0b, 8, {0, 0, 0, 2, 1, 0, 0, 0}},
    {0x0002, 0x07, 0x07, 4, {}},
    {0x0003, 0x07, 0x07, 4, {0x49}},
    {0x0004, 0x08, 0x08, 4, {0x02}},
    {0x0010, 0x01, 0x01, 8, {}},
    {0x001d, 0x01, 0x01, 0, {}},
    {0x001e, 0x09, 0x09, 4, {0x03}},
    {0x001f, 0x04, 0x04, 4, {0, 0, 1, 0}},
    {0x0020, 0x04, 0x04, 12, {}},
    {0x0021, 0x0c, 0x0d, 8, {0x3d, 0x0f, 0, 1, 7, 0, 0, 0}},
    {0x0023, 0x08, 0x09, 8, {}},
    {0x0024, 0x04, 0x04, 4, {0x80}},
    {0x0026, 0x00, 0x00, 0, {}},
    {0x0027, 0x00, 0x00, 4, {}},
    {0x002a, 0x04, 0x04, 4, {1}},
    {0x002b, 0x00, 0x00, 4, {1}},
    {0x002c, 0x00, 0x00, 4, {3}},
    {0x002d, 0x08, 0x09, 4, {0x1f}},
    {0x002e, 0x04, 0x05, 4, {0x7f, 0, 0x0d, 0}},
    {0x002f, 0x08, 0x08, 4, {0x4e}},
    {0x0033, 0x00, 0x00, 8, {0, 0, 0, 1, 0, 0, 0, 0}},
    {0x0034, 0x00, 0x00, 4, {1, 0, 0, 1}},
    {0x0037, 0x01, 0x01, 4, {0, 0x0f, 0, 0}},
    {0x003a, 0x00, 0x00, 4, {1}},
    {0x003b, 0x00, 0x00, 4, {1}},
    {0x0100, 0x03, 0x03, 0, {}},
    {0x0101, 0x00, 0x00, 4, {}},
    {0x0103, 0x00, 0x00, 4, {3, 0, 1, 0}},
    {0x0104, 0x07, 0x07, 4, {}},
    {0x0105, 0x07, 0x07, 4, {}},
    {0x0106, 0x07, 0x07, 4, {0, 0, 0, 1}},
    {0x0107, 0x11, 0x11, 4, {0x0f}},
    {0x0108, 0x03, 0x03, 20, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
    {0x010a, 0x00, 0x00, 12, {'F', 'D', 'C', 0, 'S', 'T', 'C', 0, 'T', 'O', 'C', 0}},
    {0x010b, 0x00, 0x00, 4, {0, 0, 0, 1}},
};
constexpr uint16_t PROFILES[16] = {0x2b, 0x2a, 0x1b, 0x1a, 0x17, 0x16, 0x15, 0x14,
                                   0x13, 0x12, 0x11, 0x10, 0x0a, 0x09, 0x08, 0x02};

void copy_field(uint8_t* dst, uint32_t width, const char* s)
{
    // Inquiry strings are padded with spaces and have no terminator, so a null string gives a
    // blank field.
    std::memset(dst, ' ', width);
    if (s)
        std::memcpy(dst, s, std::min<size_t>(std::strlen(s), width)); // a longer string is cut
}

} // namespace

void msc_set_sense(uint8_t code, uint8_t key, uint32_t info, uint8_t asc, uint8_t ascq)
{
    // There is one buffer for the device, and a new error replaces the one before it.
    uint8_t* s = xp().sense;
    std::memset(s, 0, 18);
    s[0] = code;
    s[2] = key;
    put_be32(s + 3, info);
    // Additional length: 8 bytes up to here and 10 after it make the 18 bytes of fixed-format
    // sense data.
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
}

void sense_invalid() { msc_set_sense(0x70, KEY_ILLEGAL, 0, 0x24, 0x00); }
void sense_not_present() { msc_set_sense(0x70, KEY_NOT_READY, 0, 0x3a, 0x00); }

int msc_check_unit_attention()
{
    xport_t& x = xp();
    const uint32_t s = lun_status();
    if (!(s & MSC_ST_CHANGED))
        return 0;
    msc_drive_t* d = lun_drive(x.cur_lun);
    // Clearing the mark makes the report happen once. The eject goes with it, so a medium put in
    // after an eject can be used again.
    d->status &= ~(MSC_ST_CHANGED | MSC_ST_EJECTED);
    // An arrival is reported as a unit attention, a removal as a missing medium. Both return 1,
    // and callers that act on it fail their command.
    if (s & MSC_ST_PRESENT) {
        msc_set_sense(0x70, KEY_UA, 0, 0x28, 0x00);
        x.ua_seen = 1;
    } else {
        sense_not_present();
        x.ua_seen = 0;
    }
    return 1;
}

void build_inquiry(int lun)
{
    const msc_drive_t* d = lun_drive(lun);
    uint8_t* q = xp().inquiry[lun];
    std::memset(q, 0, 56);
    q[0] = d->is_cdrom ? 5 : 0;
    q[1] = d->removable ? 0x80 : 0;
    q[3] = 2;
    const bool vs = d->vendor_specific && d->vendor_specific[0];
    // 31 more bytes make the standard 36; with a vendor-specific string 51 more make 56, which
    // reaches the end of the field at 36.
    q[4] = vs ? 0x33 : 0x1f;
    copy_field(q + 8, 8, d->vendor);
    copy_field(q + 16, 16, d->product);
    copy_field(q + 32, 4, d->revision);
    copy_field(q + 36, 20, vs ? d->vendor_specific : nullptr);
}

void build_mode_pages()
{
    struct init_t {
        uint8_t code, len;
        uint8_t at[4][2];
    };
    constexpr init_t PAGES[MODE_PAGES] = {
        {0x01, 10, {{2, 1}, {3, 1}, {8, 1}, {10, 0x64}}}, {0x02, 14, {{2, 0x80}, {3, 0x80}}},
        {0x03, 22, {{20, 0x20}}}, {0x07, 10, {{2, 1}, {3, 1}, {10, 0x64}}},
        {0x08, 10, {}}, {0x09, 6, {}}, {0x0a, 6, {}}, {0x0b, 6, {}}, {0x0c, 22, {}},
    };
    // Runs at each start of strg_task, so values the host changed with MODE SELECT last until the
    // tasks are started again.
    for (int i = 0; i < MODE_PAGES; ++i) {
        uint8_t* p = xp().pages[i];
        std::memset(p, 0, PAGE_SLOT);
        p[0] = PAGES[i].code;
        p[1] = PAGES[i].len;
        // Bytes numbered within the page: byte 2 is the first after code and length.
        for (const auto& b : PAGES[i].at)
            if (b[0])
                p[b[0]] = b[1];
    }
}

void msc_build_feature_list()
{
    xport_t& x = xp();
    const bool p10 = x.cd_profile == 10;
    uint8_t* f = x.features;
    uint32_t n = 0;
    // Feature 0, the profile list, comes first: 16 entries of 4 bytes give the length of 64, and
    // with its own four bytes the next feature starts at 68.
    put_be16(f, 0);
    f[2] = 0x03;
    f[3] = 64;
    for (int i = 0; i < 16; ++i) {
        uint8_t* d = f + 4 + 4 * i;
        put_be16(d, PROFILES[i]);
        // At most one entry is marked current, the profile chosen with msc_set_cdrom_profile.
        d[2] = uint8_t((PROFILES[i] == 0x0a && p10) || (PROFILES[i] == 0x09 && x.cd_profile == 9));
        d[3] = 0;
    }
    n = 68;
    const uint32_t bs = x.cap[x.cur_lun].block_size;
    for (const feature_t& e : FEATURES) {
        uint8_t* d = f + n;
        put_be16(d, e.code);
        d[2] = p10 ? e.b2_p10 : e.b2;
        d[3] = e.len;
        // Profile list and table together come to 388 bytes, within the 600 of the features
        // buffer. A longer table must stay inside that size, as nothing here checks it.
        std::memcpy(d + 4, e.data, e.len);
        // Two features carry the block size, so the table leaves those bytes zero and they are
        // filled in here.
        if (e.code == 0x0010) {
            put_be32(d + 4, bs);
            d[8] = 0;
            d[9] = 1;
            d[10] = 1;
        } else if (e.code == 0x0020) {
            put_be32(d + 8, bs);
            d[14] = 1;
        }
        n += 4u + e.len;
    }
    x.features_len = n;
}

int scsi_dispatch()
{
    const uint8_t op = xp().cb[0];
    for (const scsi_op_t& o : OPS)
        if (o.opcode == op)
            return o.run();
    // An opcode that is not in the table fails as an invalid request, and the host can read that
    // from the sense data.
    return invalid();
}

} // namespace msc
