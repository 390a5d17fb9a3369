// The mass-storage class's shared state: the transport (msc_bot.cpp) and the SCSI commands
// (msc_scsi.cpp).
#pragma once

#include <cstdint>

#include "src/usb/msc.h"

namespace msc {

inline constexpr uint32_t CBW_SIG = 0x43425355, CSW_SIG = 0x53425355;
inline constexpr uint32_t CBW_LEN = 31, CSW_LEN = 13;
inline constexpr uint32_t BUF_SIZE = 16384;
inline constexpr uint32_t PACKET_BUF = 512; // a receive buffer holds whole packets
inline constexpr int MODE_PAGES = 9;
inline constexpr uint32_t PAGE_SLOT = 32;

// Command results.
inline constexpr int ST_PASSED = 0, ST_FAILED = 1, ST_PHASE = 2, ST_CSW_SENT = 0xff, ST_TRANSPORT = 0xfe;

struct lun_cap_t {
    uint32_t blocks, block_size, medium_type;
};

struct xport_t {
    uint8_t cur_lun;
    uint8_t refresh_pending;
    uint8_t ua_seen;
    uint32_t reading, writing, verifying;
    int32_t bulkin_err;
    msc_cmd_hook_fn hook;
    const uint8_t* job_buf;
    uint32_t job_len;
    uint8_t* csw;    // DRAM
    uint8_t* cbw;    // DRAM, one packet
    uint8_t* buf[2]; // DRAM, 16 KB each
    uint8_t* reply;  // DRAM, small replies
    void* raw[5];
    uint8_t sense[18];
    uint8_t inquiry[MSC_DRIVES][56];
    uint8_t pages[MODE_PAGES][PAGE_SLOT];
    lun_cap_t cap[MSC_DRIVES];
    uint32_t start_delay = 100;
    // The command in progress.
    uint8_t cb[16];
    uint32_t tag, data_len, moved, residue;
    uint8_t flags;
    uint8_t mismatch; // the host's direction or length does not allow what the command moves
    uint8_t need_reset; // an invalid CBW stalls both bulk pipes until reset recovery
    uint16_t cd_profile = 0xffff;
    uint32_t medium_counter;
    uint8_t features[600];
    uint32_t features_len;
};

struct obj_t {
    ID mng, strg, bulkin, sem, flg_mng, flg_bulkin, flg_strg;
    uint8_t max_lun;
};

struct registry_t {
    const msc_drive_ops_t* ops;
    msc_drive_t drive[MSC_DRIVES];
    int lun[MSC_DRIVES];
    int count;
};

xport_t& xp();
obj_t& obj();
registry_t& reg();

// Sense data.
void msc_set_sense(uint8_t code, uint8_t key, uint32_t info, uint8_t asc, uint8_t ascq);
void sense_invalid();
void sense_not_present();
int msc_check_unit_attention();
void msc_build_feature_list();
void build_inquiry(int lun);
void build_mode_pages();
// The opcode dispatch of a valid CBW.
int scsi_dispatch();

// Transport helpers used by the commands.
int msc_bulkin_queue(const uint8_t* buf, uint32_t len);
int msc_bulkin_send_wait(const uint8_t* buf, uint32_t len);
int msc_bulkin_idle_wait();
int msc_recv(unsigned pipe, uint8_t* buf, uint32_t len, uint32_t* got);
int msc_lun_read(int lun, uint8_t* buf, uint32_t block, uint32_t count);
int msc_lun_write(int lun, const uint8_t* buf, uint32_t block, uint32_t count);
int msc_lun_get_capacity(int lun, uint32_t* blocks, uint32_t* block_size, uint32_t* medium_type);
uint32_t refresh_status(int lun);
msc_drive_t* lun_drive(int lun);
// The data phase as the host announced it: a send of at most what is left of
// dCBWDataTransferLength (IN), a receive likewise (OUT); a command that moves data the other way
// or when none was announced marks a mismatch and moves nothing.
int data_in(const uint8_t* buf, uint32_t len);
int data_out(uint8_t* buf, uint32_t len, uint32_t* got);
uint32_t bulk_mps();

} // namespace msc
