// The resource manager (command byte 0xb8): hardware paths shared by the pipelines, each a
// counting semaphore with an owner, granted as named operations' sets; it also boots and
// switches the DSP and runs its hang check.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/mw/mw_cmd.h"

enum : mw_cmd_t {
    MW_RES_GET_STATUS = 0xb8000002u,
    MW_RES_SET_STATUS = 0xb8000003u,
    MW_RES_GET_OWNER = 0xb8000004u,
    MW_RES_REQUEST = 0xb8000005u,
    MW_RES_RELEASE = 0xb8000006u,
    MW_RES_BOOT_DSP = 0xb8000007u,
    MW_RES_DSP_CHECK = 0xb8000008u,
};

// Operation codes.
enum : uint32_t {
    MW_RES_OP_DSP = 0xb8008000u,
    MW_RES_OP_VIDEO_PLAY = 0xb8008001u,
    MW_RES_OP_PHOTO_PLAY = 0xb8008002u,
    MW_RES_OP_SOUND_PLAY = 0xb8008003u,
    MW_RES_OP_THUMB_PLAY = 0xb8008004u,
    MW_RES_OP_MOVIE_REC = 0xb8008005u,
    MW_RES_OP_SOUND_REC = 0xb8008006u,
    MW_RES_OP_SOUND_BESIDE_MOVIE = 0xb8008007u,
    MW_RES_OP_STILL_IN_MOVIE = 0xb8008008u,
};

enum : uint16_t { MW_RES_DISABLED = 0, MW_RES_ENABLED = 1 };

inline constexpr int MW_RES_ENTRIES = 32;
inline constexpr int MW_RES_CATEGORIES = 12;

struct mw_resource_entry_t {
    uint32_t id;
    uint32_t owner;
    uint16_t status;
    int16_t sem;
};

struct mw_resource_mgr_t {
    uint16_t initialized;
    uint16_t count;
    int16_t mtx;
    uint8_t capacity[MW_RES_CATEGORIES];
    mw_resource_entry_t entries[MW_RES_ENTRIES];
};

// What mw_resource_add takes.
struct mw_resource_desc_t {
    uint32_t id;
    uint32_t owner;
    uint32_t status;
};

// The implementation table start-up registers with 0xb8000001.
extern const mw_ops_t mw_resource_ops;

int mw_resource_init();
int mw_resource_add(const mw_resource_desc_t* desc);
int mw_resource_get_status(const uint32_t* id, uint32_t* status);
int mw_resource_set_status(const uint32_t* id, uint32_t status);
int mw_res_get_owner(const uint32_t* id);
int mw_resource_request(const uint32_t* id, TMO timeout, uint32_t owner);
int mw_resource_liberate(const uint32_t* id);
int mw_resource_boot_dsp(int mode);
int mw_resource_dsp_check();

// Test view of the manager record; forgets it (its kernel objects stay with the kernel run).
const mw_resource_mgr_t& mw_resource_mgr();
void mw_resource_forget();
