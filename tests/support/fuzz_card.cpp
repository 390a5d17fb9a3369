#include "tests/support/fuzz_card.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "sim/board/sd_board.h"
#include "sim/kernel/itron.h"
#include "sim/soc/sd_slot.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/ff.h"
#include "src/fio/storage_start.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"

namespace fuzz_support {

namespace {

const std::string& image_path()
{
    static const std::string p = "/tmp/dashcam_fuzz_card_" + std::to_string(getpid()) + ".img";
    return p;
}

// The image file afresh: the input's bytes, the rest a hole.
bool write_image(std::span<const uint8_t> image)
{
    const int fd = ::open(image_path().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    const bool ok = done == image.size() && ::ftruncate(fd, off_t(kCardBytes)) == 0;
    ::close(fd);
    return ok;
}

bool drive_up()
{
    ff_volinf_t vol{};
    return ff_getvol('d', &vol) >= 0;
}

}  // namespace

void boot_storage_once()
{
    static const bool booted = [] {
        comsvc_init();
        irq_manager_init();
        gpio_init();
        storage_start();
        dly_tsk(3000);
        return true;
    }();
    (void)booted;
}

bool insert_card(std::span<const uint8_t> image)
{
    boot_storage_once();
    if (!write_image(image.first(std::min<std::size_t>(image.size(), kCardBytes))))
        return false;
    std::string error;
    auto card = sim::sd_board_open_card(image_path(), 0, error);
    if (!card)
        return false;
    sim::sd_sockets()[0].insert(std::move(card));
    // Identification and mount take the task well under a second of simulated time.
    for (int waited = 0; waited < 3000; waited += 50) {
        dly_tsk(50);
        if (drive_up())
            return true;
    }
    return false;
}

void eject_card()
{
    sim::sd_sockets()[0].eject();
    // The task must see the card go before the next one comes, whether or not it was mounted:
    // a card that never came up leaves nothing to poll for, so the wait is a fixed one (idle
    // simulated time costs nothing).
    dly_tsk(1500);
    ::unlink(image_path().c_str());
}

bool insert_formatted_card()
{
    insert_card({}); // blank: nothing to mount until it is formatted
    return ff_format('d', "") == 0;
}

bool put_card_file(const char* path, std::span<const uint8_t> data)
{
    ff_file_t* f = ff_fopen(path, "w");
    if (!f)
        return false;
    const bool ok = data.empty() || ff_fwrite(data.data(), 1, uint32_t(data.size()), f) == int(data.size());
    return ff_fclose(f) == 0 && ok;
}

}  // namespace fuzz_support
