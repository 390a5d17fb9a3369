// The SPI master (controller 0 at 0x70002000): up to eight slaves, each with its stored link
// settings re-applied at the start of every transfer. Transfers are polled: the transmit FIFO is
// filled, the slave selected, and the FIFOs fed or drained with the processor locked.
#pragma once

#include <cstdint>

inline constexpr unsigned SPI_NUM_SLAVES = 8;

// Link settings of one (controller, slave), from spi_config.
struct spi_slave_cfg_t {
    uint8_t mode;      // 0-8
    uint8_t polarity;  // modes 0-3: bit 1 of mode
    uint8_t phase;     // modes 0-3: bit 0 of mode
    uint8_t format;    // 0 Motorola SPI, 1 TI synchronous serial, 2 National Microwire
    uint8_t dfs;       // data frame size - 1
    uint8_t cfs;       // Microwire control frame size - 1
    uint16_t divider;  // baud divider
    uint8_t mw_handshake;
    uint8_t mw_direction;
    uint8_t mw_sequential;
};

inline constexpr uint32_t SPI_KEEP_BAUD = 0xffffffffu;

void spi_init();
// -1 for a controller other than 0 or a slave above 7; else 0.
int spi_config(unsigned controller, unsigned slave, unsigned mode, uint8_t frame, uint32_t baud_hz);
// 0, or -1 on a transmit overflow / receive error / give-up (and for a bad controller or slave).
int spi_write(unsigned controller, unsigned slave, const uint16_t* frames, uint32_t count);
int spi_read(unsigned controller, unsigned slave, uint16_t* frames, uint32_t count);
int spi_write_read(unsigned controller, unsigned slave, const uint16_t* tx_frames, uint16_t* rx_frames,
                   uint32_t tx_count, uint32_t rx_count);

// A copy of a slave's stored settings (tests and the shell).
spi_slave_cfg_t spi_slave_cfg(unsigned slave);
