#include "src/peripheral/gsensor/dmtard07.h"

#include <cmath>

#include "src/comsvc/printk.h"
#include "src/peripheral/i2c/idc.h"

namespace {

struct dmtard07_init_value_t {
    uint8_t reg;
    uint8_t value;
};

// Register 0x4c takes the integer part of 103.884 in its low 7 bits, 0x4d that of 150 / 59.
constexpr uint8_t DMTARD07_REG_4C = uint8_t(int(103.884) & 0x7f);
constexpr uint8_t DMTARD07_REG_4D = uint8_t(int(150.0 / 59.0));

constexpr dmtard07_init_value_t DMTARD07_INIT[] = {
    {0x45, 0x55}, {0x44, 0x2f}, {0x47, 0x05}, {0x4a, 0x3f}, {0x4c, DMTARD07_REG_4C}, {0x4d, DMTARD07_REG_4D},
};
static_assert(DMTARD07_REG_4C == 103 && DMTARD07_REG_4D == 2);

constexpr uint16_t STATUS_READY = 0x0f;
constexpr float COUNTS_PER_G = 32.0f;

uint8_t dmtard07_ready = 0;
uint16_t read_buf[DMTARD07_DATA_COUNT];

float signed_reg(uint16_t v) { return float(int8_t(uint8_t(v))); }

} // namespace

void dmtard07_write(uint32_t reg, const uint16_t* value)
{
    printk("dmtard07_write(0x%X(%d), 0x%X)", unsigned(reg), int(reg), unsigned(*value));
    const uint16_t byte = *value & 0xff;
    idc_write(IDC_BUS_DEVICES, IDC_T_SUB8_8, DMTARD07_WRITE_ADDR, reg, &byte, 1);
}

void dmtard07_read(uint32_t reg, uint16_t* value)
{
    *value = 0;
    idc_read(IDC_BUS_DEVICES, IDC_T_SUB8_8, DMTARD07_READ_ADDR, reg, value, 1);
    printk("dmtard07_read(0x%X, 0x%X)", unsigned(reg), unsigned(*value));
}

void dmtard07_read_n(uint32_t reg, uint16_t* buffer, int count)
{
    buffer[0] = 0;
    idc_read(IDC_BUS_DEVICES, IDC_T_SUB8_8, DMTARD07_READ_ADDR, reg, buffer, count);
}

int dmtard07_init()
{
    for (const dmtard07_init_value_t& v : DMTARD07_INIT) {
        const uint16_t value = v.value;
        dmtard07_write(v.reg, &value);
    }
    dmtard07_ready = 1;
    return 1;
}

void dmtard07_shutdown() { dmtard07_ready = 0; }

int dmtard07_triax_sen_sense(float* magnitude, float* x, float* y, float* z, float* temperature)
{
    if (!dmtard07_ready) {
        printk("%s(): dmtard07 chip has not been initialized yet!", "dmtard07_triax_sen_sense");
        *magnitude = *x = *y = *z = *temperature = 0;
        return -1;
    }
    dmtard07_read_n(DMTARD07_DATA_REG, read_buf, DMTARD07_DATA_COUNT);
    *temperature = signed_reg(read_buf[0]) / 2 + 25.0f;
    if ((read_buf[9] & STATUS_READY) != STATUS_READY) {
        *x = *y = *z = *magnitude = 0;
        return -1;
    }
    *x = signed_reg(read_buf[1]) / COUNTS_PER_G;
    *y = signed_reg(read_buf[2]) / COUNTS_PER_G;
    *z = signed_reg(read_buf[3]) / COUNTS_PER_G;
    *magnitude = std::sqrt(*x * *x + *y * *y + *z * *z);
    if (*magnitude > DMTARD07_DEBUG_THRESHOLD) {
        for (int i = 0; i < DMTARD07_DATA_COUNT; ++i) {
            const int v = int8_t(uint8_t(read_buf[i]));
            printk("dmtard07_read_n(0x%X, %d(0x%02X))", unsigned(DMTARD07_DATA_REG + i), v, unsigned(v));
        }
    }
    return 0;
}
