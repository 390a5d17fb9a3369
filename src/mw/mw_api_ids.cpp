/*
 * Keeps the id record in one static object whose accessor returns a reference, so a reset shows
 * through references already held.
 */
#include "src/mw/mw_api_ids.h"

#include "src/mw/mw_stream.h"

namespace {

mw_impl_ids_t g_ids{};

} // namespace

mw_impl_ids_t& mw_impl_ids() { return g_ids; }

void mw_impl_ids_reset()
{
    // Overwrites the stream ids too, so the copies must follow it, with mw_stream_ids already
    // filled.
    g_ids = mw_impl_ids_t{};
    g_ids.fio_stream_id = mw_stream_ids.fio;
    g_ids.mem_stream_id = mw_stream_ids.mem;
    g_ids.aio_stream_id = mw_stream_ids.aio;
    g_ids.pccam_stream_id = mw_stream_ids.pccam;
    g_ids.buf_stream_id = mw_stream_ids.bio;
    g_ids.usbvideo_stream_id = mw_stream_ids.usbvideo;
    g_ids.usbmjpeg_stream_id = mw_stream_ids.usbmjpeg;
    g_ids.ext_stream_id = mw_stream_ids.ext;
}
