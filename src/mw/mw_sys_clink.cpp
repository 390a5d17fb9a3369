// Cluster-link buffers of the system module: a file being written for a long time gets a buffer
// from the DSP buffer pool in which the file system may keep the file's cluster chain.
#include <array>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_drive.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"

namespace {

constexpr uint32_t MAX_ENTRIES = 0x100000;
constexpr uint32_t ENTRY_BYTES = 4;
constexpr int32_t CLINK_OFF = 0;
constexpr int32_t CLINK_ON = 1;

struct clink_entry_t {
    void* buffer;
    void* raw;
    const ff_file_t* owner;
    PF_CLUSTER_LINK link;
};

std::array<clink_entry_t, MW_CLINK_ENTRIES> g_clink{};

// Entries for the active drive: its size in KB over 4 (at most 0x100000), scaled by the cluster
// size and the divisor. 0 when the drive cannot be read.
uint32_t entries_for(uint32_t divisor)
{
    const int index = mw_get_active_drive_idx();
    if (index < 0)
        return 0;
    ff_devinf_t dev{};
    if (ff_getdev('A' + index, &dev) < 0)
        return 0;
    uint64_t entries = dev.cls * dev.bps / 1024 * dev.spc / 4;
    if (entries > MAX_ENTRIES)
        entries = MAX_ENTRIES;
    const double cluster_kb = mw_get_cluster_size('A' + index) / 1024.0;
    if (cluster_kb <= 0)
        return 0;
    const auto scaled = uint64_t(4.0 * double(entries) / cluster_kb);
    // The divisor comes from the caller: d + 1 is taken in 64 bits so that no d divides by 0.
    return uint32_t(scaled / (uint64_t(divisor) + 1));
}

} // namespace

int mw_enable_clink(const ff_file_t* f, uint32_t divisor)
{
    if (!f)
        return -1;
    if (f->kind != FF_KIND_FAT) {
        printk("UDF didn't support mw_enable_clink()");
        return -1;
    }
    clink_entry_t* e = nullptr;
    for (clink_entry_t& c : g_clink) {
        if (!c.owner) {
            e = &c;
            break;
        }
    }
    if (!e)
        return -1;
    const uint32_t entries = entries_for(divisor);
    if (entries == 0)
        return -1;
    const uint32_t size = entries * ENTRY_BYTES;
    printk("cluster link buffer size %d, %d %d", int(size), mw_mpl_chk(MW_MPL_DSP), int(divisor));
    void* buffer = nullptr;
    void* raw = nullptr;
    if (mw_mpl_get(MW_MPL_DSP, &buffer, &raw, size) < 0) {
        printk("Fail to get mpl, size %x", size);
        return -1;
    }
    fsrpc_fsetclstlink(f->handle, CLINK_OFF, nullptr);
    e->link = {static_cast<uint32_t*>(buffer), entries, divisor};
    if (fsrpc_fsetclstlink(f->handle, CLINK_ON, &e->link) < 0) {
        const int err = fsrpc_errnum();
        printk("pf_fsetclstlink error (%d)", err);
        mw_mpl_rel(MW_MPL_DSP, raw);
        e->link = {};
        return err;
    }
    e->buffer = buffer;
    e->raw = raw;
    e->owner = f;
    return 0;
}

int mw_clink_release(const ff_file_t* f)
{
    for (clink_entry_t& c : g_clink) {
        if (f && c.owner == f) {
            c.owner = nullptr;
            mw_mpl_rel(MW_MPL_DSP, c.raw);
            c.buffer = c.raw = nullptr;
            c.link = {};
        }
    }
    return 0;
}

void mw_clink_reset() { g_clink.fill(clink_entry_t{}); }
