// The playback capture pipe: the playback-capture kind's two states (idle, capturing) and the
// one transition between them, run in the state-transition task. The transition checks the
// card's room, takes a bitstream object from the DSP pool, arms the capture-video-picture mux
// and has the DSP code the shown picture; the mux manager ends the capture with 0xba000082.
#include <algorithm>

#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_mux_util.h"
#include "src/mw/rec/rec_pbcap.h"

namespace {

constexpr uint32_t FREE_MARGIN_KB = 1024;
constexpr uint32_t BITS_UNIT = 4096, BITS_CAP = 0x2000000, DESC_LEN = 2048;
constexpr uint32_t EV_SLOW_STORAGE = 0x5000000au;

void post(uint32_t event) { mw_post_event(hmsg_t(event)); }

// Room for the picture on the card the stream writes to; any other stream has room.
bool room_for(const rec_pbcap_inst_t& p, const rec_pbcap_capture_t& c)
{
    mw_rec_core_t& core = mw_rec_core();
    core.required_kb = uint32_t(c.main_w) * c.main_h / 1024 + FREE_MARGIN_KB;
    if (!mmgr_util::is_file_stream(mmgr_util::stream_ops(p.stream))) {
        core.space_ok = 1;
        return true;
    }
    const int free_kb = mw_get_active_drive_idx() < 0 ? -1 : mw_get_cur_freespace();
    core.space_ok = free_kb > 0 && uint32_t(free_kb) > core.required_kb ? 1 : 0;
    if (!core.space_ok)
        printk("Not enough freespace to capture");
    return core.space_ok != 0;
}

// The capture's object: what the DSP pool has free, within the record's bound, in whole 4 KB.
int make_object(const rec_pbcap_capture_t& c)
{
    const int free = VMP_system_cmd(MW_SYS_MPL_CHK, MW_MPL_DSP, 0);
    uint32_t size = free > 0 ? std::min<uint32_t>(uint32_t(free), c.largest) : 0;
    size = std::min(size / BITS_UNIT * BITS_UNIT, BITS_CAP);
    if (size == 0)
        return -1;
    return iavobj_create(size, DESC_LEN);
}

void drop_object(rec_pbcap_capture_t& c)
{
    if (const int obj = int(c.enc.jpeg_obj); obj > 0) {
        iavobj_clear_notify(obj);
        iavobj_delete(obj);
    }
    c.enc.jpeg_obj = 0;
}

// From idle to capturing: 0, or -1 with the state left idle.
int start_capture(rec_pbcap_inst_t& p)
{
    rec_pbcap_capture_t& c = *p.capture_rec;
    if (!room_for(p, c))
        return -1;
    // The capture before gives the mux manager back only once it is written.
    if (recorder_wait_flags(REC_FLG_MUX0_IDLE, REC_PBCAP_WAIT_FLAG_MS) != 0)
        return -1;
    recorder_set_flags(REC_FLG_MUX0_IDLE);
    const int obj = make_object(c);
    if (obj <= 0) {
        printk("pbcapture: no IAV memory for the picture");
        return -1;
    }
    c.enc.jpeg_obj = uint32_t(obj);
    mmgr_capvpic_req_t req{};
    req.bits = obj;
    req.width = c.main_w;
    req.height = c.main_h;
    req.thm_width = uint16_t(std::max<int16_t>(c.enc.thm_w, 0));
    req.thm_height = uint16_t(std::max<int16_t>(c.enc.thm_h, 0));
    req.rec_index = p.index;
    req.format_id = p.format_id;
    req.stream_id = p.stream;
    req.files = 1;
    std::copy(p.name, p.name + 5, req.ext);
    req.exif = c.exif;
    if (mmgr_init_capvpic(p, req, c.name) < 0) {
        drop_object(c);
        return -1;
    }
    snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_ARM_PHOTO, 0, 0);
    if (rec_encode_picture(&c.enc, p.capture_source, c.main_w, c.main_h, c.structure) < 0) {
        // Nothing will be coded: the mux gives the armed slot up once it has drained the object.
        printk("pbcapture: the picture cannot be coded");
        snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_PIV_READY, MMGR_DRAIN, 0);
        return -1;
    }
    return 0;
}

int transit(rec_pbcap_inst_t& p, uint32_t target, uint32_t options)
{
    int r = -1;
    if (p.state == REC_STATE_IDLE && target == REC_STATE_STILL_CAPTURE) {
        r = start_capture(p);
        if (r == 0)
            p.state = REC_STATE_STILL_CAPTURE;
    } else {
        printk("pbcapture: state %u to %u refused", unsigned(p.state), unsigned(target));
    }
    if (!(options & REC_REQ_SILENT))
        post(p.state);
    if (options & REC_REQ_WAIT)
        mw_pbcapture_set_flag(p.index, REC_INST_DONE);
    return r;
}

} // namespace

int rec_pbcap_state_handler(uint32_t code, mw_arg_t param, uint32_t instance)
{
    rec_pbcap_inst_t* pp = rec_pbcap_at(instance);
    if (!pp)
        return -1;
    rec_pbcap_inst_t& p = *pp;
    const auto word = uint32_t(param);
    switch (code) {
    case REC_MSG_TRANSIT: {
        const bool free = mw_pbcapture_wait_flag(p.index, REC_INST_FREE) == 0;
        const int r = transit(p, word & 0xffff, word & REC_REQ_FLAGS_MASK);
        if (free)
            mw_pbcapture_set_flag(p.index, REC_INST_FREE);
        return r;
    }
    case REC_EV_RAW_TAKEN:
        p.state = REC_STATE_IDLE;
        return 0;
    case REC_EV_PBCAPTURE:
        if (p.state == REC_STATE_STILL_CAPTURE)
            post(REC_PBCAP_APP_SLOW_STORAGE);
        return 0;
    case REC_EV_STORAGE_FULL:
        post(REC_PBCAP_APP_STORAGE_FULL);
        mw_pbcapture_set_flag(p.index, REC_INST_DONE);
        return 0;
    case REC_EV_WRITE_FAILED:
        post(REC_PBCAP_APP_IO_ERROR);
        return 0;
    case EV_SLOW_STORAGE:
        post(REC_PBCAP_APP_SLOW_STORAGE);
        return 0;
    default:
        return -1;
    }
}
