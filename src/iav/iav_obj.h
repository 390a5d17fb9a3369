// Bitstream objects: the bits buffers and frame-descriptor rings that encoded and to-be-decoded
// data passes through between the ARM side and the DSP, the IAV memory pool their bits buffers
// come from, the binding of objects to roles and the per-role wake-up targets.
//
// Both rings keep last-byte pointers: the next write goes to write pointer + 1 (the start past the
// limit), the oldest unread item starts at read pointer + 1. Addresses are physical (DRAM window)
// addresses in 32-bit words. Pointer updates run with interrupts locked.
#pragma once

#include <cstdint>

inline constexpr int IAVOBJ_COUNT = 9;
inline constexpr int IAVOBJ_ROLE_COUNT = 13;
inline constexpr int IAVOBJ_SYNC_COUNT = 6;

enum iavobj_role : int {
    IAVOBJ_VID_ENC = 0,
    IAVOBJ_AUD_ENC = 1,
    IAVOBJ_PIC_ENC = 2,
    IAVOBJ_VID_DEC = 3,
    IAVOBJ_AUD_DEC = 4,
    IAVOBJ_PIC_DEC = 5,
    IAVOBJ_AAA_DATA = 6,
    IAVOBJ_ROLE_UNUSED = 7,
    IAVOBJ_ROLE_STORED = 8,
    IAVOBJ_VID_DEC2 = 9, // the second H.264 decode source
    IAVOBJ_RAW_ENC = 10,
    IAVOBJ_EXT1 = 11,
    IAVOBJ_EXT2 = 12,
};

// The frame descriptor shared with the DSP (little-endian words, as both sides write them).
struct bits_info_t {
    uint32_t frame_num;
    uint32_t pts;
    uint32_t start_addr;
    uint32_t len_type; // bits 0-7 frame type, 8-31 length
};
static_assert(sizeof(bits_info_t) == 16);

inline constexpr uint32_t BITS_INFO_NO_DATA_LEN = 0xffffff00u; // word 3 at or above: end marker
// The frame type of a raw picture: a still captured with raw output, as exposed.
inline constexpr uint32_t BITS_INFO_TYPE_RAW = 7;
inline constexpr uint32_t BITS_INFO_NO_ADDR = 0xffffffffu;
inline constexpr uint32_t IAVOBJ_TAKEN_PTS = 0xc0000001u;
constexpr uint32_t bits_info_len(const bits_info_t& d) { return d.len_type >> 8; }
constexpr bool bits_info_no_data(const bits_info_t& d)
{
    return d.len_type >= BITS_INFO_NO_DATA_LEN || d.start_addr == BITS_INFO_NO_ADDR;
}

struct iavobj_t {
    uint32_t id;
    uint32_t bits_size;
    uint32_t bits_start;
    uint32_t bits_limit;
    uint32_t bits_wp;
    uint32_t bits_rp;
    uint32_t bits_aligned;
    uint32_t bits_raw;
    uint32_t desc_len;
    uint32_t desc_start;
    uint32_t desc_limit;
    uint32_t desc_wp;
    uint32_t desc_rp;
    uint32_t desc_aligned;
    uint32_t desc_raw;
    uint32_t desc_count;
    int32_t filled;
};

inline constexpr uint32_t IAVOBJ_MO_BITS = 1; // "TYPE_BITS_BUF_SIZE"
inline constexpr uint32_t IAVOBJ_MO_DESC = 2; // "TYPE_DESC_BUF_NUM"

struct iavobj_sync_t {
    int16_t ft_queue;
    uint32_t ft_frames;
    int16_t mo_queue;
    uint32_t mo_type;
    uint32_t mo_param;
};

struct iavobj_registry_t {
    int16_t pool;
    uint32_t role[IAVOBJ_ROLE_COUNT];
    uint32_t ext_count;
    uint32_t aud_enc_piece;
    uint32_t aud_dec_piece;
};

// Pool.
int iav_mpl_init(uint32_t size);
int iav_mpl_get(void** out, void** raw_or_null, uint32_t size);
int iav_mpl_rel(void* block);
uint32_t iav_mpl_max_free();

// Objects.
int iavobj_create(uint32_t bits_size, uint32_t desc_len);
int iavobj_delete(int id);
struct iavobj_buf_info_t {
    uint32_t bits_size, bits_start, bits_limit, desc_len, desc_start, desc_limit;
};
int iavobj_bits_buf_info(int id, iavobj_buf_info_t* out);
uint32_t iavobj_get_bits_start(int id);
uint32_t iavobj_get_bits_limit(int id);
uint32_t iavobj_get_desc_start(int id);
uint32_t iavobj_get_desc_limit(int id);
int32_t iavobj_get_bits_size(int id);
// The four buffer words the set-up commands announce: bits start and limit, descriptor start and
// limit (0 for a bad id, after one "ERR: Invalid iav obj").
struct iavobj_fifo_t {
    uint32_t bits_start, bits_limit, desc_start, desc_limit;
};
iavobj_fifo_t iavobj_get_fifo(int id);
int32_t iavobj_get_desc_size(int id);
int iavobj_set_role(int role, int id);
int iavobj_set_ext_use_mode(int id);
int iavobj_set_notify(int16_t queue, int id, uint32_t frames);
int iavobj_clear_notify(int id);
int iavobj_set_mem_out(int16_t queue, int id, uint32_t type, uint32_t param);
int iavobj_clear_mem_out(int id);

// Encode side.
void iavobj_add_encoded_frame(int id);
void iavobj_put_frame_desc(int id, const bits_info_t* desc);
bits_info_t* iavobj_peek_next_frame(int id, uint32_t n); // nullptr stands for -1
// The same descriptor without making its frame's bytes visible: for a look at its size or type
// only (the cache maintenance over a whole frame is not free).
bits_info_t* iavobj_peek_next_desc(int id, uint32_t n);
int iavobj_remove_next_frame(int id);
int32_t iavobj_check_unsaved_size(int id);
int32_t iavobj_check_avail_desc(int id);

// Decode side and the audio paths. Address results use 0xffffffff for -1.
inline constexpr uint32_t IAVOBJ_BAD_ADDR = 0xffffffffu;
uint32_t iavobj_get_bits_wp(int id);
uint32_t iavobj_get_bits_rp(int id);
int32_t iavobj_query_bits_space(int id);
int iavobj_update_bits_wp(int id, uint32_t bytes);
int iavobj_dsp_update_bits_rp(int id, uint32_t bytes);
int32_t iavobj_check_undecoded_size(int id);
int iavobj_notify_decode_bits(int id, uint32_t data_start, uint32_t pictures);
// A decoder object's descriptor write pointer moved on by bytes (whole descriptors that fit the
// ring); 0 or -1.
int iavobj_copy_desc(int id, uint32_t bytes);
// The bits buffer's address bytes past the next write position, wrapping.
uint32_t iavobj_get_checker_addr(int id, uint32_t bytes);
// The byte after addr in the bits buffer, the start past the limit (addr must lie in the buffer).
uint32_t iavobj_get_next_checker_addr(int id, uint32_t addr);
bits_info_t* iavobj_get_desc_wp(int id); // nullptr: the ring is full (or a bad object)
int iavobj_update_desc_wp(int id);
bits_info_t* iavobj_get_desc_rp(int id); // nullptr: nothing filled (or a bad object)
int iavobj_update_desc_rp(int id);
int iavobj_set_desc_bitsbuf_size(uint32_t dsp_mode, uint32_t piece);
uint32_t iavobj_get_desc_bitsbuf(int id);
int iavobj_flush_buffer(int id);
int iavobj_dump(int n);

// What the DSP interface's other modules read: an object by id (nullptr for a bad id), the object
// bound to a role (0 none), and a role's sync record (nullptr for roles without one; raw_enc gives
// pic_enc's).
const iavobj_t* iavobj_get(int id);
int iavobj_role_obj(int role);
const iavobj_sync_t* iavobj_sync(int role);
const iavobj_registry_t& iavobj_registry();
// A new machine: the pool and every object and binding forgotten (called by the interface start).
void iavobj_clear();
