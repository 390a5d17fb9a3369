// The muxers that write no container: the capture writer (raw elementary streams, single
// pictures and raw sensor captures), the USB muxer (frames handed to a USB stream as frame
// requests) and the custom muxer (every frame with a frame-information record to a sink stream).
#pragma once

#include <array>
#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/mw/fmt/fmt_registry.h"

extern const mw_format_impl_t fmt_dummymux;
extern const mw_format_impl_t fmt_usbmux;
extern const mw_format_impl_t fmt_custommux;

// A frame descriptor the muxer took carries this time word.
inline constexpr uint32_t CAPMUX_TAKEN = 0xc0000001u;
inline constexpr uint32_t CAPMUX_END_OF_STREAM = 0xffffff;
inline constexpr uint32_t CAPMUX_INSTANCES = 2;

// One muxer's control block: its instance array (memory pool 1) and its mutex.
struct capmux_module_t {
    uint8_t inited;
    uint8_t max_inst;
    int16_t mtx;
    void* inst;
};

struct capmux_dummy_inst_t {
    uint16_t id;
    uint16_t in_use;
    uint32_t toggle; // 1 on the second field of a frame
};

// The frame request the USB stream's write is handed: magic "TAVO" (first letter most
// significant, stored little-endian), kind (0 video, 1 audio), data address, field toggle, three
// zero bytes. It lives in the instance, so in pool memory the USB stream can reach.
inline constexpr uint32_t USBMUX_MAGIC = 0x5441564Fu;
inline constexpr uint32_t USBMUX_REQ_SIZE = 16;
enum : uint32_t { USBMUX_KIND_VIDEO = 0, USBMUX_KIND_AUDIO = 1 };
struct capmux_usb_inst_t {
    uint16_t id;
    uint16_t in_use;
    std::array<uint8_t, USBMUX_REQ_SIZE> req;
};
static_assert(sizeof(capmux_usb_inst_t::req) == USBMUX_REQ_SIZE);

struct capmux_custom_inst_t {
    uint16_t id;
    uint16_t in_use;
    uint8_t pic_sent;
    uint8_t video_sent;
};

// The frame-information record the custom muxer sets (stream parameter 0xb2070002) before each
// frame, as argument words: the data address and the ring are host addresses of the frame's
// bytes, as the sink's write receives them.
enum : int {
    CUSTOMMUX_INFO_KIND = 0,
    CUSTOMMUX_INFO_NUMBER = 1,
    CUSTOMMUX_INFO_TIME = 2,
    CUSTOMMUX_INFO_SIZE_TYPE = 3,
    CUSTOMMUX_INFO_DATA = 4,
    CUSTOMMUX_INFO_RING_BASE = 5,
    CUSTOMMUX_INFO_RING_LIMIT = 6,
    CUSTOMMUX_INFO_WORDS = 7,
};
enum : uint32_t { CUSTOMMUX_AUDIO = 0, CUSTOMMUX_VIDEO = 1, CUSTOMMUX_PICTURE = 2, CUSTOMMUX_THUMBNAIL = 3 };

// The three control blocks, for the shared helpers and the tests.
enum capmux_id : int { CAPMUX_DUMMY, CAPMUX_USB, CAPMUX_CUSTOM };
capmux_module_t& capmux_module(capmux_id id);
// Forgets every control block (a new machine in the tests).
void fmt_capmux_forget();

// The init slot's steps: a second call, the mutex, the instance array, each with its message.
int capmux_init(capmux_module_t& m, uint32_t inst_size, const char* inited_msg, const char* mutex_msg,
                const char* alloc_msg);
// The set and get slots: -1 for every parameter, after the mutex when given a context.
int capmux_param(capmux_module_t& m, ctx_format_t* ctx);

void capmux_print(const char* msg);

class capmux_lock {
  public:
    explicit capmux_lock(const capmux_module_t& m) : id_(m.mtx) { loc_mtx(id_); }
    ~capmux_lock() { unl_mtx(id_); }
    capmux_lock(const capmux_lock&) = delete;
    capmux_lock& operator=(const capmux_lock&) = delete;

  private:
    ID id_;
};

// Under the mutex: the first free instance (id its index, in use 1), or nullptr after full_msg.
template <class T> T* capmux_take(capmux_module_t& m, const char* full_msg)
{
    if (!m.inited)
        return nullptr;
    capmux_lock lock(m);
    T* inst = static_cast<T*>(m.inst);
    for (uint32_t i = 0; i < m.max_inst; ++i) {
        if (inst[i].in_use)
            continue;
        inst[i] = T{};
        inst[i].id = uint16_t(i);
        inst[i].in_use = 1;
        return &inst[i];
    }
    capmux_print(full_msg);
    return nullptr;
}
// Under the mutex: the instance cleared.
template <class T> void capmux_release(capmux_module_t& m, T* inst)
{
    if (!m.inited || !inst)
        return;
    capmux_lock lock(m);
    *inst = T{};
}
// 0 for a name with an extension, else -1.
int capmux_accepts(mw_arg_t name);
