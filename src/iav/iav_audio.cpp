#include "src/iav/iav_audio.h"

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_obj.h"
#include "src/iav/iav_state.h"

namespace {

constexpr RELTIM EXTAUD_START_GAP_MS = 10;

const iav_audio_ops_t* audio;

// The registered pipeline when it has the slot, else nullptr after one line naming what is
// missing (the caller refuses).
template <typename Slot>
const iav_audio_ops_t* with(Slot iav_audio_ops_t::* slot, const char* what)
{
    if (audio && audio->*slot)
        return audio;
    printk("iav: no audio pipeline for %s", what);
    return nullptr;
}

// An audio object whose bits buffer is a whole number of pieces of the given size: the audio
// paths hand out the buffer a piece at a time, so a buffer that ends inside a piece would have
// its last piece written past the buffer's end.
bool whole_pieces(int id, uint32_t piece)
{
    const iavobj_t* o = iavobj_get(id);
    return o && piece != 0 && o->bits_size != 0 && o->bits_size % piece == 0;
}

// The part the encoder and the external input share: the piece size stored, the object checked,
// recorded and bound to the audio encoder's role.
int bind_enc_object(uint32_t obj, uint32_t piece)
{
    // A refused object leaves the pieces of the one set up before as they were.
    if (!whole_pieces(int(obj), piece) || iavobj_set_desc_bitsbuf_size(IAV_ENCODE_MODE, piece) != 0)
        return -1;
    iav_api_set_audio_obj(int(obj));
    return iavobj_set_role(IAVOBJ_AUD_ENC, int(obj));
}

} // namespace

void iav_audio_register(const iav_audio_ops_t* ops) { audio = ops; }

int iav_audio_encode_setup(const audio_enc_cfg_t* cfg)
{
    const iav_audio_ops_t* a = with(&iav_audio_ops_t::enc_setup, "the encoder");
    if (!a || !cfg || !a->enc_max_frame_bytes)
        return -1;
    if (bind_enc_object(cfg->iav_obj, a->enc_max_frame_bytes(cfg->codec_type)) != 0)
        return -1;
    return a->enc_setup(cfg);
}

int iav_audio_input_setup(const extaud_cfg_t* cfg)
{
    const iav_audio_ops_t* a = with(&iav_audio_ops_t::extaud_in_setup, "the external input");
    if (!a || !cfg || !a->extaud_in_start)
        return -1;
    if (bind_enc_object(cfg->iav_obj, cfg->piece_bytes) != 0)
        return -1;
    int r = a->extaud_in_setup(cfg);
    dly_tsk(EXTAUD_START_GAP_MS);
    r |= a->extaud_in_start();
    return r;
}

int iav_audio_decode_setup(const audio_dec_cfg_t* cfg)
{
    const iav_audio_ops_t* a = with(&iav_audio_ops_t::dec_setup, "the decoder");
    if (!a || !cfg || !a->dec_max_frame_bytes)
        return -1;
    const uint32_t piece = a->dec_max_frame_bytes(cfg->codec_type, cfg->pcm_form);
    if (!whole_pieces(int(cfg->iav_obj), piece) || iavobj_set_desc_bitsbuf_size(IAV_DECODE_MODE, piece) != 0)
        return -1;
    if (iavobj_set_role(IAVOBJ_AUD_DEC, int(cfg->iav_obj)) != 0)
        return -1;
    iav_api_set_audio_obj(int(cfg->iav_obj));
    iav_api_set_audio_dec_type(cfg->codec_type);
    const int r = a->dec_setup(cfg);
    if (a->dec_setup_hook)
        a->dec_setup_hook();
    return r;
}

int iav_audio_encode_start()
{
    const iav_audio_ops_t* a = with(&iav_audio_ops_t::ain_start, "the input");
    if (!a)
        return -1;
    iavobj_flush_buffer(iav_api_state().audio_obj);
    return a->ain_start();
}

int iav_audio_encode_stop()
{
    const iav_audio_ops_t* a = with(&iav_audio_ops_t::ain_stop, "the input");
    return a ? a->ain_stop() : -1;
}

int iav_audio_encode_stop2()
{
    const iav_audio_ops_t* a = with(&iav_audio_ops_t::ain_stop_halved, "the input");
    return a ? a->ain_stop_halved() : -1;
}

int iav_audio_input_start()
{
    const iav_audio_ops_t* a = with(&iav_audio_ops_t::extaud_in_run, "the external input");
    if (!a || !a->extaud_wait_state3)
        return -1;
    iavobj_flush_buffer(iav_api_state().audio_obj);
    const int r = a->extaud_in_run();
    // The external codec's own wait is bounded: a codec that never runs is a failed start.
    if (a->extaud_wait_state3() != 0) {
        printk("iav: external audio input did not start");
        return -1;
    }
    return r;
}

int iav_audio_input_stop()
{
    const iav_audio_ops_t* a = with(&iav_audio_ops_t::extaud_in_stop, "the external input");
    if (!a || !a->extaud_wait_state2 || !a->extaud_in_close)
        return -1;
    int r = a->extaud_in_stop();
    if (a->extaud_wait_state2() != 0) {
        printk("iav: external audio input did not stop");
        r = -1;
    }
    // Closed whatever the stop answered: the input's buffers are not left behind.
    const int c = a->extaud_in_close();
    return r != 0 ? r : c;
}

int iav_audio_decode_start()
{
    const iav_audio_ops_t* a = with(&iav_audio_ops_t::dec_start, "the decoder");
    return a ? a->dec_start() : -1;
}

int iav_audio_decode_stop()
{
    const iav_audio_ops_t* a = with(&iav_audio_ops_t::dec_stop, "the decoder");
    return a ? a->dec_stop() : -1;
}

void iav_audio_restart()
{
    if (audio && audio->restart)
        audio->restart();
}

void iav_audio_out_start()
{
    if (audio && audio->out_start)
        audio->out_start();
}

void iav_audio_enc_set_notify(int16_t queue, uint32_t frames)
{
    if (audio && audio->enc_set_notify)
        audio->enc_set_notify(queue, frames);
}
