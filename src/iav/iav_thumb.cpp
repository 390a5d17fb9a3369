// Thumbnail JPEGs of pictures in memory: the two set-ups keep their request, the starts issue
// it. The DSP codes the picture at the thumbnail size, with the offsets the request gives for a
// picture of another shape, into the JPEG object.
#include "src/iav/iav_thumb.h"

#include "src/iav/dsp_still_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"

namespace {

constexpr uint32_t ENC_IDLE = 0, ENC_PAUSED = 2;

struct kept_request {
    dsp_still_from_memory_t rec{};
    bool ready = false;
};
kept_request g_kept[2];

bool may_code() { return iav_gate_camera() && (iav_get_enc_state() == ENC_IDLE || iav_get_enc_state() == ENC_PAUSED); }

int setup(kept_request& k, const dsp_still_from_memory_t* rec)
{
    if (!rec || !may_code())
        return -1;
    if (rec->jpeg_obj > 0)
        iavobj_flush_buffer(int(rec->jpeg_obj));
    k.rec = *rec;
    k.ready = true;
    return 0;
}

int start(kept_request& k)
{
    if (!k.ready || !may_code())
        return -1;
    k.ready = false;
    return dsp_cmd_still_processing_from_memory(&k.rec);
}

} // namespace

int iav_thumb_from_pic_setup(const dsp_still_from_memory_t* rec) { return setup(g_kept[0], rec); }
int iav_thumb_from_pic_setup2(const dsp_still_from_memory_t* rec) { return setup(g_kept[1], rec); }
int iav_thumb_from_pic_start() { return start(g_kept[0]); }
int iav_thumb_from_pic_start2() { return start(g_kept[1]); }
