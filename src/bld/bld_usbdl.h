// The USB download protocol: a host program sends images into memory over the bulk endpoints,
// reads memory and partitions back, pokes words and makes the bootloader jump.
#pragma once

#include <cstdint>

inline constexpr uint32_t USBDL_CMD_MAGIC = 0x55434d44;
inline constexpr uint32_t USBDL_RSP_MAGIC = 0x55525350;

// Modes of bld_usb_download.
enum : uint32_t {
    USBDL_HOST = 0,
    USBDL_FWPROG = 0x01,
    USBDL_KERNEL = 0x02,
    USBDL_IMAGE = 0x04,
    USBDL_UPLOAD = 0x10,
    USBDL_TEST = 0x100,
    USBDL_TEST_PLL = 0x200,
};

struct bld_usbdl_ctx_t {
    uint32_t flags;
    uint32_t done;
    uint32_t jump_addr;
    uint32_t total;
    uint32_t upload_addr, upload_len;
    uint32_t last_crc;
    uint32_t target;
    uint32_t rx_len;
    uint32_t expected_crc;
};

int bld_usb_download(uint32_t address, int jump, uint32_t mode);
void bld_usbdl_boot(uint8_t usbdl_mode);
int usb_task();
int bld_usbdl_image(uint32_t address);
void bld_usbdl_reset_ctx();
const bld_usbdl_ctx_t& bld_usbdl_ctx();
