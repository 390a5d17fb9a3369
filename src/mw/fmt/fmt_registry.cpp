// The format module's front, its general commands and the start-up registration of the formats.
#include "src/mw/fmt/fmt_registry.h"

#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/mw_api_ids.h"

namespace {

mw_registry_t& reg() { return mw_registry(); }

// An id as the front's argument word carries it: a 32-bit signed number.
int32_t id_of(mw_arg_t p) { return static_cast<int32_t>(static_cast<uint32_t>(p)); }

// Null for an id out of range and also for a reserved id, whose slot holds no implementation.
const mw_format_impl_t* registered(int32_t id)
{
    return id >= 0 && id < reg().format_count ? reg().format[id] : nullptr;
}

// The lookup for commands where an unknown id is the caller's mistake; ask() uses the silent one.
const mw_format_impl_t* registered_or_say(int32_t id)
{
    const mw_format_impl_t* f = registered(id);
    if (!f)
        printk("MW didn't have such format implementation -- %d", int(id));
    return f;
}

int format_register(const mw_format_impl_t* impl, int32_t* id_out)
{
    mw_registry_t& r = reg();
    // Checked before init runs, so a format that has no room is not started.
    if (r.format_count >= MW_FORMAT_MAX) {
        printk("Too many MW format implementation were registered.");
        return -1;
    }
    // A missing or failing init is not an error of the command: it answers 0 and the id -1 tells
    // that the format is absent. No slot is used up, so the next format gets the number this one
    // would have had.
    if (!impl || !impl->init || impl->init() < 0) {
        if (id_out)
            *id_out = -1;
        return 0;
    }
    if (id_out)
        *id_out = r.format_count;
    // The registry keeps the pointer, not a copy, so the implementation must outlive its
    // registration.
    r.format[r.format_count++] = impl;
    return 0;
}

// Serves both the set and the get command: p1 is the format's id, p2 the request. A format without
// the matching function answers -1, the same as an unknown id or a null request.
int param(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    const mw_format_impl_t* f = registered_or_say(id_of(p1));
    const auto* req = reinterpret_cast<const fmt_param_req_t*>(p2);
    if (!f || !req)
        return -1;
    if (code == FMT_CMD_SET)
        return f->set ? f->set(req->ctx, req->param, req->value) : -1;
    return f->get ? f->get(req->ctx, req->param, req->value) : -1;
}

// A format's own answer to a question without a file; 0 when no format has that id.
int ask(mw_arg_t id, uint32_t code, mw_arg_t arg)
{
    const mw_format_impl_t* f = registered(id_of(id));
    // A format that is registered but has no func also answers 0.
    return f && f->func ? f->func(code, arg) : 0;
}

template <typename T>
T* as(mw_arg_t p)
{
    return reinterpret_cast<T*>(p);
}

// A 32-bit result cannot carry a host address: commands that answer a record or a context store
// it through p2 and answer 0, or -1 when there is none.
template <typename T>
int store(mw_arg_t where, T* p)
{
    // A null destination is tolerated: the record is then not handed over, but the result still
    // tells whether there was one.
    if (auto* out = reinterpret_cast<T**>(where))
        *out = p;
    return p ? 0 : -1;
}

// The tick count goes out through the request and the return value is only a status, so a large
// count cannot be mistaken for an error.
int ticks(mw_cmd_t code, mw_arg_t p2)
{
    const auto* req = as<const fmt_ticks_req_t>(p2);
    if (!req || !req->movie || !req->out)
        return -1;
    *req->out = code == FMT_GEN_VIDEO_TICKS ? fmt_video_frames_to_ticks(req->movie, req->n)
                                            : fmt_audio_frames_to_ticks(req->movie, req->n);
    return 0;
}

} // namespace

// Returns -1 so that a command handler can end its default case with this call.
int fmt_func_unknown(const char* tag, const char* func, uint32_t cmd)
{
    printk("%s %s() no such command 0x%x", tag, func, unsigned(cmd));
    return -1;
}

// Asks the formats in id order and stops at the first that has one of the wanted capabilities and
// accepts the name, so registration order decides between two that would both accept it. Returns 1
// when found; otherwise 0, with out left untouched.
int fmt_find_format(const char16_t* name, int cap, const mw_format_impl_t** out)
{
    for (int32_t id = 0; id < reg().format_count; ++id) {
        const mw_format_impl_t* f = reg().format[id];
        // Reserved ids leave null entries in the table.
        if (!f || !f->func)
            continue;
        const int caps = f->func(FMT_FUNC_CAPS, 0);
        // The refusal value -1 has all bits set and would pass any capability mask, so it is
        // excluded first.
        if (caps == -1 || !(caps & cap))
            continue;
        // Here 0 means the name is accepted.
        if (f->func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(name)) == 0) {
            if (out)
                *out = f;
            return 1;
        }
    }
    return 0;
}

// Takes up an id without an implementation, so formats registered later are numbered after it. The
// slot counts towards MW_FORMAT_MAX, and lookups treat the id as not registered.
int fmt_reserve_id(int32_t* id_out)
{
    mw_registry_t& r = reg();
    if (id_out)
        *id_out = -1;
    if (r.format_count >= MW_FORMAT_MAX) {
        printk("Too many MW format implementation were registered.");
        return -1;
    }
    if (id_out)
        *id_out = r.format_count;
    r.format[r.format_count++] = nullptr;
    return 0;
}

int mw_format_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    switch (code) {
    case FMT_CMD_REGISTER:
        return format_register(as<const mw_format_impl_t>(p1), as<int32_t>(p2));
    case FMT_CMD_GET_OPS: {
        const mw_format_impl_t* f = registered_or_say(id_of(p1));
        auto* out = as<const mw_format_impl_t*>(p2);
        if (!f || !out)
            return -1;
        *out = f;
        return 0;
    }
    // Clears the caller's pointer only; the format stays registered and can be fetched again.
    case FMT_CMD_RELEASE_OPS:
        if (auto* var = as<const mw_format_impl_t*>(p1))
            *var = nullptr;
        return 0;
    case FMT_CMD_SET:
    case FMT_CMD_GET:
        return param(code, p1, p2);
    default:
        // Codes not handled here go on to the general commands, which report the unknown ones.
        return mw_format_func(code, p1, p2);
    }
}

int mw_format_func(mw_cmd_t cmd, mw_arg_t p1, mw_arg_t p2)
{
    // General commands carry bit 0x100, as 0xb300010e does. A code without it is refused before
    // the switch.
    if (!(cmd & 0x100u)) {
        printk("mw_format_func(): Unknown cmd 0x%x", unsigned(cmd));
        return -1;
    }
    switch (cmd) {
    case FMT_GEN_TYPE:
        return fmt_get_type_by_extension(as<const char16_t>(p2));
    case FMT_GEN_EDIT_MEDIA_INFO: {
        const auto* req = as<const fmt_edit_info_req_t>(p2);
        if (!req)
            return -1;
        // Here p1 is the implementation itself, not an id as in the commands that go through
        // ask().
        return fmt_get_edit_media_info(as<const mw_format_impl_t>(p1), req->rec, req->ref, req->stream);
    }
    case FMT_GEN_MEDIA_INFO: {
        // The request comes in p1 here, while the edit variant above takes it in p2.
        const auto* req = as<const fmt_media_info_req_t>(p1);
        if (!req)
            return -1;
        return fmt_get_media_info(req->fmt, req->rec, req->data_stream, req->idx_stream);
    }
    case FMT_GEN_CREATE_CACHE:
        return fmt_create_cache();
    case FMT_GEN_CACHE_MOVIE:
        return store(p2, fmt_cache_lookup(as<const char16_t>(p1)));
    case FMT_GEN_CACHE_IMAGE:
        return store(p2, fmt_cache_lookup_image(as<const char16_t>(p1)));
    case FMT_GEN_CACHE_SOUND:
        return store(p2, fmt_cache_lookup_sound(as<const char16_t>(p1)));
    case FMT_GEN_PAD_BITS:
        return fmt_pad_bits_wp(id_of(p1), uint32_t(p2));
    case FMT_GEN_TICKS_PER_FRAME:
        // A null movie is answered with -1 here, before the helper is called.
        return as<const fmt_movie_t>(p2) ? int(fmt_ticks_per_frame(as<const fmt_movie_t>(p2))) : -1;
    case FMT_GEN_VIDEO_TICKS:
    case FMT_GEN_AUDIO_TICKS:
        return ticks(cmd, p2);
    case FMT_GEN_WRITE_SIZE: {
        const auto* w = as<const uint32_t>(p2);
        // p2 points to four consecutive 32-bit words, handed on in order; the audio offset command
        // below uses the same form.
        return w ? int(fmt_write_size_choice(w[0], w[1], w[2], w[3])) : -1;
    }
    case FMT_GEN_REC_AUDIO_OFFSET: {
        const auto* w = as<const uint32_t>(p2);
        return w ? fmt_rec_audio_offset(w[0], w[1], w[2], w[3]) : -1;
    }
    // Refused quietly: without its own case this code would reach the default and be printed as
    // unknown.
    case 0xb300010eu:
        return -1;
    case FMT_GEN_CTX_GET:
        return store(p2, fmt_ctx_get());
    case FMT_GEN_CTX_RELEASE:
        return fmt_ctx_release(as<ctx_format_t>(p2));
    case FMT_GEN_FILE_INFO:
        return fmt_get_file_info(as<const fmt_file_info_req_t>(p1));
    case FMT_GEN_MEDIA_KIND:
        return fmt_get_media_kind(as<const char16_t>(p1));
    case FMT_GEN_CAPS:
        // An answer of 0 can mean either no capabilities or no such format.
        return ask(p1, FMT_FUNC_CAPS, 0);
    case FMT_GEN_HEADER_BYTES:
        return ask(p1, FMT_FUNC_HEADER_BYTES, p2);
    case FMT_GEN_FIND_DEMUXER:
        // Answers 1 or 0 for found or not, unlike the cache lookups above, where 0 is success and
        // -1 means there is none.
        return fmt_find_format(as<const char16_t>(p1), FMT_CAP_DEMUXER, as<const mw_format_impl_t*>(p2));
    case FMT_GEN_FIND_EDITOR:
        return fmt_find_format(as<const char16_t>(p1), FMT_CAP_EDITOR, as<const mw_format_impl_t*>(p2));
    default:
        printk("mw_format_func(): Unknown general func cmd 0x%x", unsigned(cmd));
        return -1;
    }
}
