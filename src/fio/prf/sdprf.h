// The SD card block-device profile: sector transfers split so that no DMA crosses a 512 KB
// window, the FAT32 FSInfo shadow, the format check, formatting, and the per-slot operation sets
// of drive D (index 0, card-manager slot 3) and drive L (index 2, slot 11).
#pragma once

#include <cstdint>

#include "sim/fat/pf_api.h"
#include "src/fio/fat_format.h"

inline constexpr uint32_t SDPRF_FSINFO_HOLD = 30000;

struct sdprf_slot_ops_t {
    int (*format_drive)(const char* opts);
    int (*raw_read)(uint8_t* buf, uint32_t sector, uint32_t count);
    int (*raw_write)(const uint8_t* buf, uint32_t sector, uint32_t count);
    int (*fs_read)(uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done);
    int (*fs_write)(const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done);
    int (*media_read)(uint8_t* buf, uint32_t sector, uint32_t count);
    int (*media_write)(const uint8_t* buf, uint32_t sector, uint32_t count);
    int (*iostat_enable)(int flag);
    int (*iostat)(uint64_t* rd_bytes, uint64_t* wr_bytes, uint32_t* rd_time, uint32_t* wr_time, uint32_t* rd_hist,
                  uint32_t* wr_hist);
    int (*locked_write)(const uint8_t* buf, uint32_t sector, uint32_t count);
    int (*set_present)(int flag);
    int (*is_present)();
    int (*free_clusters)();
    int (*flush)(int from_isr);
    int (*boot_copy)(uint8_t* buf);
};

// The operation set of index 0 or 2; nullptr for others.
const sdprf_slot_ops_t* sdprf_slot_ops(int index);

// Sets the instance up (transfer mutex, bounce buffer, the disk in the file system's disk
// manager and its cache). Returns the drive table to attach, nullptr for a bad index.
PF_DRV_TBL* sdprf_init(int index);
void sdprf_check_format(int index);
void sdprf_media_change(int index);
int sdprf_format(int index, const char* opts);
int sdprf_format_drive(int index, const char* opts);

int sdprf2_pread(int index, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done);
int sdprf2_pwrite(int index, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done);
int sd_pread(int index, uint8_t* buf, uint32_t sector, uint32_t count);
int sd_pwrite(int index, const uint8_t* buf, uint32_t sector, uint32_t count);

// The partition record and boot sector copies the format check read.
const uint8_t* sdprf_mbr_copy(int index);
const uint8_t* sdprf_boot_copy(int index);
