/*
 * Prepares what an SD driver test needs: an image file, a simulated card in socket 0 and the
 * initialised driver stack. Tests make the image, insert the card, start the drivers inside a
 * harness task and eject the card at the end.
 */
#include "src/fio/sd/sd_test_util.h"

#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "src/comsvc/comsvc.h"
#include "src/fio/fio_ctrl.h"
#include "src/fio/prf/sdprf.h"
#include "src/fio/sd/sd_host.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"

namespace sdtest {

std::string make_image(const std::string& name, uint64_t sectors)
{
    const std::string path = testing::TempDir() + "sdfw_" + name + "_" + std::to_string(getpid()) + ".img";
    // A file left under the same name would keep its old contents.
    std::filesystem::remove(path);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        // Extending the file this way writes no data, so large cards stay cheap.
        if (ftruncate(fileno(f), off_t(sectors * 512)) != 0)
            ADD_FAILURE() << "ftruncate " << path;
        std::fclose(f);
    }
    return path;
}

sim::sd_card* insert_card(const std::string& path, sim::sd_card_options opt)
{
    auto image = std::make_unique<sim::sd_image>();
    std::string error;
    if (!image->open(path, 0, error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    auto card = std::make_unique<sim::sd_card>(std::move(image), opt);
    sim::sd_card* raw = card.get();
    sim::sd_sockets()[0].insert(std::move(card));
    // Valid only while the socket holds the card.
    return raw;
}

void eject_card()
{
    sim::sd_sockets()[0].eject();
    sim::sd_sockets()[0].set_protect(false);
}

void start_drivers()
{
    comsvc_init();
    irq_manager_init();
    gpio_init();
    fio_mutex_init();
    sdtav_init(0);
    sdprf_init(0);
}

} // namespace sdtest
