// Arbitration of the flash I/O controller that the NAND controller and the SD host share, and the
// start of the storage hardware.
#pragma once

#include <cstdint>

inline constexpr uint32_t FIO_BASE = 0x60001000;
enum : int { FIO_IF_NAND = 0, FIO_IF_SD0 = 3, FIO_IF_SD1 = 4, FIO_IF_KEEP = 5 };

// Takes the controller mutex when lock is non-zero and routes the pins to the interface.
void fio_select(int interface, int lock);
void fio_release(int lock);
int fio_status_to_err(uint32_t status);
int fio_get_sm_slot();
int fio_slot_check(int slot, int flag);
// The storage hardware start-up: controller, interrupts, the NAND and SD drivers, sector media,
// the ROM file system's medium.
int fio_storage_start();
void fio_cmd_isr(uintptr_t arg);
void fio_dma_isr(uintptr_t arg);
// Creates the controller mutex (part of fio_storage_start; tests of single drivers call it alone).
void fio_mutex_init();
