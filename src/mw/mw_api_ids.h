// The ids and tables start-up registration leaves for the media API and the applications, and
// the record words the media API builds its argument records from.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

struct mw_impl_ids_t {
    // Operations tables of the edit formats: ISO edit, AVCHD file edit, TS mark edit, EXIF edit,
    // AVI edit.
    const mw_ops_t* edit_ops[5];
    // Format ids of the edit formats (the AVCHD file edit's is its editor-kind id).
    int32_t iso_edit_fmt, avchd_edit_kind, tsmark_edit_fmt, exif_edit_fmt, avi_edit_id;
    int32_t fio_stream_id, mem_stream_id, aio_stream_id, pccam_stream_id, buf_stream_id, usbvideo_stream_id,
        usbmjpeg_stream_id, ext_stream_id;
    int32_t iso_edit_kind, tsmark_edit_kind, exif_edit_kind, avi_edit_kind;
    int32_t dummy_mux_id, mp4_mux_id, msmp4_mux_id, mov_mux_id, gp3_mux_id, custom_mux_id, exif_mux_id, dng_mux_id,
        wav_mux_id, avchd_mux_id, ts_mux_id, rtts_mux_id, usb_mux_id, avchd_thm_mux_id, avi_mux_id, iso_demux_id,
        avchd_demux_id, ts_demux_id, exif_demux_id, ac3_demux_id, aac_demux_id, mp3_demux_id, wav_demux_id,
        avchd_thm_demux_id, avi_demux_id;
    // Recorder kinds, then the pipeline each of them got.
    int32_t av_rec_kind, photo_rec_kind, sound_rec_kind, pccam_rec_kind, pbcapture_rec_kind;
    int32_t av_recorder, photo_recorder, sound_recorder, pccam_recorder, pbcapture_recorder;
    int32_t video_player, photo_player, sound_player, thumb_player;
};

// The one record. Start-up registration writes it; the media API only reads it.
mw_impl_ids_t& mw_impl_ids();
// Every id -1 and every table none, then the stream ids start-up registration gave the streams.
void mw_impl_ids_reset();
