// The ids and tables start-up registration leaves for the media API and the applications, and
// the record words the media API builds its argument records from.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

struct mw_impl_ids_t {
    // Operations tables of the edit formats: ISO edit, AVCHD file edit, TS mark edit, EXIF edit,
    // AVI edit.
    const mw_format_impl_t* edit_ops[5] = {};
    // Format ids of the edit formats (the AVCHD file edit's is its editor-kind id).
    int32_t iso_edit_fmt = -1, avchd_edit_kind = -1, tsmark_edit_fmt = -1, exif_edit_fmt = -1, avi_edit_id = -1;
    int32_t fio_stream_id = -1, mem_stream_id = -1, aio_stream_id = -1, pccam_stream_id = -1, buf_stream_id = -1, usbvideo_stream_id = -1,
        usbmjpeg_stream_id = -1, ext_stream_id = -1;
    int32_t iso_edit_kind = -1, tsmark_edit_kind = -1, exif_edit_kind = -1, avi_edit_kind = -1;
    int32_t dummy_mux_id = -1, mp4_mux_id = -1, msmp4_mux_id = -1, mov_mux_id = -1, gp3_mux_id = -1, custom_mux_id = -1, exif_mux_id = -1, dng_mux_id = -1,
        wav_mux_id = -1, avchd_mux_id = -1, ts_mux_id = -1, rtts_mux_id = -1, usb_mux_id = -1, avchd_thm_mux_id = -1, avi_mux_id = -1, iso_demux_id = -1,
        avchd_demux_id = -1, ts_demux_id = -1, exif_demux_id = -1, ac3_demux_id = -1, aac_demux_id = -1, mp3_demux_id = -1, wav_demux_id = -1,
        avchd_thm_demux_id = -1, avi_demux_id = -1;
    // Recorder kinds, then the pipeline each of them got.
    int32_t av_rec_kind = -1, photo_rec_kind = -1, sound_rec_kind = -1, pccam_rec_kind = -1, pbcapture_rec_kind = -1;
    int32_t av_recorder = -1, photo_recorder = -1, sound_recorder = -1, pccam_recorder = -1, pbcapture_recorder = -1;
    int32_t video_player = -1, photo_player = -1, sound_player = -1, thumb_player = -1;
};

// The one record. Start-up registration writes it; the media API only reads it.
mw_impl_ids_t& mw_impl_ids();
// Every id -1 (none) and every table none, then the stream ids start-up registration gave the
// streams. Start-up registration calls it before it fills in the rest.
void mw_impl_ids_reset();
