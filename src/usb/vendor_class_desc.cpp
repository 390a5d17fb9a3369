// The simple and isochronous classes' descriptor sets, byte for byte as they go on the wire.
#include "src/usb/vendor_class_desc.h"

#define W16(x) uint8_t((x) & 0xff), uint8_t(((x) >> 8) & 0xff)

namespace {

constexpr uint16_t VENDOR = 0x7a31;

// Both classes present one vendor-specific interface.
#define VENDOR_IFACE(alt, eps) 9, 4, 0, alt, eps, 0xff, 0xff, 0, 0
#define CONFIG_HEAD(total) 9, 2, W16(total), 1, 1, 0, 0xc0, 2

// Simple class: bulk OUT 0x01 and IN 0x81, interrupt OUT 0x02 and IN 0x82 (64 bytes, every 16).
#define SIMPLE_CONFIG(bulk)                                                                        \
    CONFIG_HEAD(SIMPLE_CONFIG_LEN), VENDOR_IFACE(0, 4), 7, 5, 0x01, 2, W16(bulk), 0, 7, 5, 0x81, 2, \
        W16(bulk), 0, 7, 5, 0x02, 3, W16(64), 16, 7, 5, 0x82, 3, W16(64), 16
uint8_t g_simple_dev[18] = {18, 1, W16(0x0200), 0, 0, 0, 64, W16(VENDOR), W16(0x0001), W16(0), 1, 2, 3, 1};
uint8_t g_simple_hs[SIMPLE_CONFIG_LEN] = {SIMPLE_CONFIG(512)};
uint8_t g_simple_fs[SIMPLE_CONFIG_LEN] = {SIMPLE_CONFIG(64)};

// Isochronous class: alternate settings 0-2, each an isochronous pair OUT 0x03 and IN 0x83.
#define ISO_ALT(alt, mps) VENDOR_IFACE(alt, 2), 7, 5, 0x03, 1, W16(mps), 1, 7, 5, 0x83, 1, W16(mps), 1
#define ISO_CONFIG CONFIG_HEAD(ISO_CONFIG_LEN), ISO_ALT(0, 512), ISO_ALT(1, 256), ISO_ALT(2, 128)
uint8_t g_iso_dev[18] = {18, 1, W16(0x0200), 0, 0, 0, 64, W16(VENDOR), W16(0x0005), W16(0), 1, 2, 3, 1};
uint8_t g_iso_hs[ISO_CONFIG_LEN] = {ISO_CONFIG};
uint8_t g_iso_fs[ISO_CONFIG_LEN] = {ISO_CONFIG};

uint8_t g_qual[10] = {10, 6, W16(0x0200), 0, 0, 0, 64, 1, 0};
uint8_t g_lang[4] = {4, 3, W16(0x0409)};
uint8_t g_tavo[10] = {10, 3, 'T', 0, 'A', 0, 'V', 0, 'O', 0};
uint8_t g_serial[26] = {26, 3, '1', 0, '2', 0, '3', 0, '4', 0, '5', 0, '6', 0, '7', 0, '8', 0, '9', 0, 'A', 0, 'B', 0, 'C', 0};
uint8_t g_simple_name[36] = {36, 3, 'T', 0, 'a', 0, 'v', 0, 'o', 0, ' ', 0, 'S', 0, 'i', 0, 'm', 0, 'p', 0,
                             'l', 0, 'e', 0, ' ', 0, 'C', 0, 'l', 0, 'a', 0, 's', 0, 's', 0};
uint8_t g_iso_name[30] = {30, 3, 'T', 0, 'a', 0, 'v', 0, 'o', 0, ' ', 0, 'I', 0, 'S', 0, 'O', 0,
                          ' ', 0, 'C', 0, 'l', 0, 'a', 0, 's', 0, 's', 0};

const uint8_t* g_simple_set[] = {g_simple_dev, g_simple_hs, g_simple_fs, g_qual, g_lang, g_tavo, g_simple_name, g_serial, nullptr};
// The PC camera personality presents the simple class's set, but its class start rewrites the
// device numbers, the strings and the configurations' power fields in place: it gets copies of its
// own, so the simple class keeps its set as it is.
uint8_t g_pccam_dev[18] = {18, 1, W16(0x0200), 0, 0, 0, 64, W16(VENDOR), W16(0x0001), W16(0), 1, 2, 3, 1};
uint8_t g_pccam_hs[SIMPLE_CONFIG_LEN] = {SIMPLE_CONFIG(512)};
uint8_t g_pccam_fs[SIMPLE_CONFIG_LEN] = {SIMPLE_CONFIG(64)};
const uint8_t* g_pccam_set[] = {g_pccam_dev, g_pccam_hs, g_pccam_fs, g_qual, g_lang, g_tavo, g_simple_name, g_serial, nullptr};
const uint8_t* g_iso_set[] = {g_iso_dev, g_iso_hs, g_iso_fs, g_qual, g_lang, g_tavo, g_iso_name, g_serial, nullptr};

} // namespace

const uint8_t** simple_class_set() { return g_simple_set; }
const uint8_t** iso_class_set() { return g_iso_set; }
const uint8_t** simple_class_pccam_set() { return g_pccam_set; }
