// The block-device profile of the two internal drives on the NAND translation layer: FL1 (drive
// A, partition "stg", card-manager slot 0) and FL2 (drive G, partition "stg2", slot 6). Sector
// transfers with statistics, the FAT32 FSInfo shadow whose writes are deferred, the partition
// record and boot-sector check, formatting with a cluster-aligned data area, media changes.
#pragma once

#include <cstdint>

#include "sim/fat/pf_api.h"

inline constexpr int FLPRF_DRIVES = 2;
// FSInfo writes held in the shadow after a flush before one goes through to flash.
inline constexpr uint32_t FLPRF_FSINFO_HOLD = 100;

// The card manager's operations of one drive, in the order its media record holds them.
struct flprf_media_ops_t {
    int (*read)(uint8_t* buf, uint32_t sector, uint32_t count);
    int (*write)(const uint8_t* buf, uint32_t sector, uint32_t count);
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

// Drive 0 (FL1) or 1 (FL2); nullptr for others.
const flprf_media_ops_t* flprf_media_ops(int drive);

PF_DRV_TBL* flprf_init(int drive);
// Reads sector 0 and the boot sector again and leaves the drive's format status.
void flprf_read_mbr(int drive);
int flprf_format(int drive, const char* opts);
int flprf_format_drive(int drive, const char* opts);
void flprf_media_change(int drive);

// The file system's physical transfers (driver slots 5 and 6).
int flprf_pread(int drive, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done);
int flprf_pwrite(int drive, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done);

const uint8_t* flprf_mbr_copy(int drive);
const uint8_t* flprf_boot_copy(int drive);
PF_DRV_TBL* flprf_drive_table(int drive);
PDM_DISK* flprf_disk(int drive);
bool flprf_attached(int drive);
