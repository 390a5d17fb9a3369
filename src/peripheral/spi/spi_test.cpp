/*
 * Checks the SPI driver against the simulated wire: the settings it stores, the frames a slave
 * receives, the answers it returns, and the refusal of a combined transfer on a Microwire slave.
 * Each test runs its body through with_spi, which starts the services and the driver inside a
 * simulated task. Answers are queued on the wire model before a transfer, and what was sent is
 * taken from it afterwards.
 */
#include "src/peripheral/spi/spi.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/soc.h"
#include "sim/soc/spi.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"

namespace spi_test {

sim::spi_model& wire() { return sim::harness_soc().spi(); }

template <typename F>
void with_spi(F body)
{
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown(); // a fresh log for this machine
        printk_init();
        gpio_init();
        spi_init();
        body();
    });
}

TEST(Spi, ConfigStoresTheSlaveRecord)
{
    struct cfg_case {
        unsigned mode;
        uint8_t frame;
        uint32_t baud;
        uint8_t polarity, phase, format, dfs, cfs, handshake, sequential;
        uint16_t divider;
    };
    // The cases run in order on the same slave, and the last one depends on it: SPI_KEEP_BAUD must
    // leave the 0xfffe that the case before it stored.
    const cfg_case cases[] = {
        {0, 15, 500000, 0, 0, 0, 15, 0, 0, 0, 28},      // 13.5 MHz / 500 kHz = 27, + 1 = 28
        {3, 7, 1000000, 1, 1, 0, 7, 0, 0, 0, 14},
        {4, 0x37, 13500000, 0, 0, 1, 7, 3, 0, 0, 2},
        {8, 0x7f, 100, 0, 0, 2, 15, 7, 1, 1, 0xfffe},   // the slowest divider
        {6, 0x07, SPI_KEEP_BAUD, 0, 0, 2, 7, 0, 0, 1, 0xfffe},
    };
    with_spi([&] {
        EXPECT_EQ(rct_get_ssi_freq(), 13'500'000u);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.mode);
            ASSERT_EQ(spi_config(0, 1, c.mode, c.frame, c.baud), 0);
            spi_slave_cfg_t s = spi_slave_cfg(1);
            EXPECT_EQ(s.polarity, c.polarity);
            EXPECT_EQ(s.phase, c.phase);
            EXPECT_EQ(s.format, c.format);
            EXPECT_EQ(s.dfs, c.dfs);
            EXPECT_EQ(s.cfs, c.cfs);
            EXPECT_EQ(s.mw_handshake, c.handshake);
            EXPECT_EQ(s.mw_sequential, c.sequential);
            EXPECT_EQ(s.divider, c.divider);
        }
        // Pin 6 is the chip select of slave 1; spi_config hands it to the hardware, so it must not
        // show as a GPIO output.
        EXPECT_TRUE(sim::harness_soc().gpio_is_output(6) == false);
        EXPECT_EQ(spi_config(1, 1, 0, 15, 500000), -1);
        EXPECT_EQ(spi_config(0, 8, 0, 15, 500000), -1);
    });
}

TEST(Spi, WriteSendsEveryFrameToTheSelectedSlave)
{
    with_spi([] {
        spi_config(0, 1, 0, 15, 500000);
        spi_config(0, 3, 3, 7, 1000000);
        // Twenty frames are more than the 16 preloaded ones, so the last four go through the
        // refill loop.
        std::vector<uint16_t> frames(20);
        for (size_t i = 0; i < frames.size(); ++i)
            frames[i] = uint16_t(0x0500 + i);
        EXPECT_EQ(spi_write(0, 1, frames.data(), 20), 0);
        EXPECT_EQ(wire().received_take(1), frames);
        EXPECT_EQ(wire().ctrl0_seen(1), 0x10fu) << "transmit only, 16-bit frames";
        // 0x1ab is wider than the 8-bit frame, so only its low byte, 0xab, arrives.
        const uint16_t bytes[] = {0x1ab, 0x02};
        EXPECT_EQ(spi_write(0, 3, bytes, 2), 0);
        EXPECT_EQ(wire().received_take(3), (std::vector<uint16_t>{0xab, 0x02})) << "8-bit frames";
        EXPECT_EQ(wire().ctrl0_seen(3), 0x1c7u) << "mode 3: polarity and phase";
        EXPECT_TRUE(wire().received(1).empty()) << "slaves' settings alternate per transfer";
    });
}

TEST(Spi, ReadAndWriteReadCollectTheSlavesAnswers)
{
    with_spi([] {
        spi_config(0, 2, 0, 15, 500000);
        // With 24 answers the read also goes past the 16-frame FIFO depth, so it has to be drained
        // while the transfer runs.
        std::vector<uint16_t> answer(24);
        for (size_t i = 0; i < answer.size(); ++i)
            answer[i] = uint16_t(0xa000 + i);
        wire().queue_reply(2, answer);
        std::vector<uint16_t> got(24);
        EXPECT_EQ(spi_read(0, 2, got.data(), 24), 0);
        EXPECT_EQ(got, answer);
        // One answer more than the call reads is queued. The call sends two frames and receives
        // three, so the slave must see a third frame of 0.
        wire().queue_reply(2, {0x11, 0x22, 0x33, 0x44});
        const uint16_t tx[2] = {0x9000, 0x0001};
        uint16_t rx[3] = {};
        EXPECT_EQ(spi_write_read(0, 2, tx, rx, 2, 3), 0);
        EXPECT_EQ(wire().received_take(2), (std::vector<uint16_t>{0x9000, 0x0001, 0}));
        EXPECT_EQ(rx[0], 0x11);
        EXPECT_EQ(rx[2], 0x33);
    });
}

TEST(Spi, MicrowireSlaveRefusesWriteRead)
{
    with_spi([] {
        spi_config(0, 4, 5, 0x77, 500000);
        // Empties the record first, so that the check at the end speaks only for the refused call.
        wire().received_take(4);
        const uint16_t tx[1] = {1};
        uint16_t rx[1] = {};
        EXPECT_EQ(spi_write_read(0, 4, tx, rx, 1, 1), -1);
        EXPECT_TRUE(wire().received(4).empty());
    });
}

} // namespace spi_test
