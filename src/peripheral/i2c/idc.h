// The I2C bus driver (IDC): one master controller at 0x70003000 serving bus 0 (the board's
// devices) and bus 1 (the display data channel, GPIO pin 87 in its hardware function). Transfers
// run byte by byte from task context, each byte completed by interrupt line 19; one semaphore
// makes each transfer atomic across tasks and buses.
//
// Device addresses are in 8-bit form with the direction bit (a chip at 7-bit 0x18 is written at
// 0x30 and read at 0x31). Data buffers hold one 16-bit element per data unit.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

inline constexpr unsigned IDC_IRQ = 19;
inline constexpr unsigned IDC_BUS_DEVICES = 0;
inline constexpr unsigned IDC_BUS_DDC = 1;
inline constexpr TMO IDC_BYTE_TIMEOUT = 1000; // ms

// Speed modes of idc_set_speed.
inline constexpr int IDC_SPEED_400K = 0;
inline constexpr int IDC_SPEED_100K = 1;
inline constexpr int IDC_SPEED_10K = 2;

// Transfer types 0-11: sub-address width and data unit (6-11: the same with 10-bit addresses).
inline constexpr int IDC_T_NOSUB_8 = 0;
inline constexpr int IDC_T_NOSUB_16 = 1;
inline constexpr int IDC_T_SUB8_8 = 2;
inline constexpr int IDC_T_SUB8_16 = 3;
inline constexpr int IDC_T_SUB16_8 = 4;
inline constexpr int IDC_T_SUB16_16 = 5;
inline constexpr int IDC_T_ADDR10 = 6;

struct idc_ctrl_t {
    ID sem;         // one transfer at a time
    ID flag;        // TA_CLR: bit 0 set by the interrupt handler
    uint8_t speed;  // mode last programmed
};

void idc_init();
void idc_set_speed(unsigned controller, int mode);

// Transfers: 0 when every byte completed and was acknowledged; -1 for a bus other than 0 and 1,
// a null buffer, a byte whose interrupt never came ("IDC bus failure", the transfer goes on) or a
// chip that did not acknowledge ("IDC no acknowledge", the transfer ends with STOP).
int idc_read(unsigned bus, int type, uint32_t read_address, uint32_t subaddr, uint16_t* buffer, int count);
int idc_write(unsigned bus, int type, uint32_t write_address, uint32_t subaddr, const uint16_t* buffer,
              int count);
int idc_write_fifo(unsigned bus, int type, uint32_t write_address, uint32_t subaddr, const uint16_t* buffer,
                   int count);
int idc_read_direct(unsigned bus, int type, uint32_t address, uint16_t* buffer, int count);
// E-DDC segment read of count bytes at offset of segment (EDID), at 100 kHz whatever the speed
// mode; the speed mode is restored afterwards.
int idc_read_ddc(unsigned bus, uint8_t segment, uint8_t offset, uint8_t* buffer, int count);

// The interrupt handler of line 19.
void idc_isr(uintptr_t arg);

// The driver's record (tests and the shell read it).
const idc_ctrl_t& idc_ctrl();
