// What QEMU's usb-redir device sends the usbredir bridge, on one kept bare machine whose
// mass-storage function exports a drive of 64 blocks in memory: the input is the guest's stream
// after its hello (usbredir packets with 64-bit ids: type, length, id, the type's header, data),
// played to the bridge on a socket pair; the bridge carries every request to the camera before
// the next input. The drive must never be asked for a block outside it and nothing may crash.
#include <sys/socket.h>
#include <unistd.h>

#include <usbredirparser.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "sim/world/fd_io.h"
#include "sim/world/usb_redir.h"
#include "src/fio/scardmgr.h"
#include "src/usb/msc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usb_fuzz_host.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

constexpr uint32_t BLOCKS = 64;
uint8_t g_disk[BLOCKS * 512];

int disk_read(int, uint8_t* buf, uint32_t block, uint32_t count)
{
    if (uint64_t(block) + count > BLOCKS)
        __builtin_trap(); // an address past the LUN got through
    std::memcpy(buf, g_disk + block * 512, count * 512);
    return 0;
}
int disk_write(int, const uint8_t* buf, uint32_t block, uint32_t count)
{
    if (uint64_t(block) + count > BLOCKS)
        __builtin_trap();
    std::memcpy(g_disk + block * 512, buf, count * 512);
    return 0;
}
int disk_status(int, void* rec)
{
    auto* st = static_cast<scardmgr_status_t*>(rec);
    *st = scardmgr_status_t{};
    st->present = 1;
    st->sectors = BLOCKS;
    st->sector_size = 512;
    return 0;
}
int disk_usable(int) { return 1; }
void disk_nop(int) {}
constexpr msc_drive_ops_t DISK = {disk_read, disk_write, disk_status, disk_usable, disk_nop, disk_nop};

// The guest's hello, as QEMU's parser writes it.
std::vector<uint8_t> guest_hello()
{
    static std::vector<uint8_t> bytes;
    if (!bytes.empty())
        return bytes;
    usbredirparser* p = usbredirparser_create();
    p->priv = &bytes;
    p->log_func = [](void*, int, const char*) {};
    p->read_func = [](void*, uint8_t*, int) { return 0; };
    p->write_func = [](void* priv, uint8_t* d, int n) {
        static_cast<std::vector<uint8_t>*>(priv)->insert(static_cast<std::vector<uint8_t>*>(priv)->end(), d, d + n);
        return n;
    };
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size,
                    usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length})
        usbredirparser_caps_set_cap(caps, cap);
    usbredirparser_init(p, "fuzz guest", caps, USB_REDIR_CAPS_SIZE, 0);
    usbredirparser_do_write(p);
    usbredirparser_destroy(p);
    return bytes;
}

void start_function_once()
{
    static bool started;
    if (started)
        return;
    usb_fuzz::start_stack_once();
    msc_lun_reset(&DISK);
    msc_drive_set_name(0, 'a', "ram");
    msc_drive_set_inquiry(0, "TAVO", "Storage", "v1.0", "");
    msc_drive_set_attr(0, 1, 0);
    msc_lun_add(0);
    usbclass_apply_options(1);
    if (mw_usb_msc_framework_start() != 0)
        __builtin_trap();
    started = true;
}

} // namespace

DASHCAM_FUZZ_TARGET(usb_redir)
{
    std::vector<uint8_t> stream = guest_hello();
    stream.insert(stream.end(), data, data + size);
    fuzz_support::in_task(
        [&] {
            start_function_once();
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
                __builtin_trap();
            std::atomic<bool> done{false};
            std::thread bridge([&] {
                sim::usb_redir_serve(fds[0]);
                done = true;
            });
            // The guest says everything and leaves; the bridge's answers are read and dropped.
            std::thread guest([&] {
                sim::write_all(fds[1], stream.data(), stream.size());
                ::shutdown(fds[1], SHUT_WR);
                uint8_t sink[4096];
                while (::read(fds[1], sink, sizeof sink) > 0) {
                }
            });
            while (!done.load())
                dly_tsk(1);
            bridge.join();
            ::shutdown(fds[1], SHUT_RDWR);
            guest.join();
            ::close(fds[0]);
            ::close(fds[1]);
        },
        sim::harness_options{});
    return 0;
}
