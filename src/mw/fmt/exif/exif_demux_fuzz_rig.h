// The machine of the picture fuzz targets: the kept card of fuzz_card.h formatted once, the
// streams and the format module up, a picture decoder object to load into; and the input written
// as a JPEG file on the card with an image record pointed at it.
#pragma once

#include <cstring>
#include <span>

#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/iav/decfifo.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/exif/exif_demux.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "tests/support/fuzz_card.h"

namespace exif_fuzz {

inline constexpr char16_t PICTURE[] = u"d:\\FUZZ.JPG";

struct rig_t {
    bool up = false;
    int obj = 0;
    const mw_stream_ops_t* ops = nullptr;
};

inline rig_t start()
{
    rig_t r;
    fuzz_support::insert_card({});
    if (ff_format('d', "") != 0)
        return r;
    mw_registry_clear();
    ff_set_all_unicode_mode(FF_MODE_ALWAYS);
    mw_stream_register_all();
    mw_impl_ids_reset();
    mw_sys_reset();
    // The bitstream pool: the decoder object and the re-coder's work block.
    if (iav_mpl_init(4u << 20) != 0)
        return r;
    fmt_module_init();
    fmt_create_cache();
    fmt_exifdemux_forget();
    if (fmt_exifdemux.init() != 0)
        return r;
    r.obj = iavobj_create(2u << 20, 16 * uint32_t(sizeof(bits_info_t)));
    if (r.obj <= 0 || iavobj_set_role(IAVOBJ_PIC_DEC, r.obj) != 0)
        return r;
    mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(mw_impl_ids().fio_stream_id)), reinterpret_cast<mw_arg_t>(&r.ops));
    r.up = r.ops != nullptr;
    return r;
}

// The input as the card's picture file; false when it could not be written.
inline bool put_picture(std::span<const uint8_t> data)
{
    ff_file_t* f = ff_fopen(PICTURE, u"w");
    if (!f)
        return false;
    const bool written = data.empty() || ff_fwrite(data.data(), 1, uint32_t(data.size()), f) == int(data.size());
    return ff_fclose(f) == 0 && written;
}

// An image record of the picture file, its stream a fresh context of the file implementation.
inline void point_record(const rig_t& r, fmt_image_t& rec)
{
    rec = fmt_image_t{};
    std::memcpy(rec.file_name, PICTURE, sizeof PICTURE);
    rec.stream = {r.ops, mw_stream_ctx_alloc()};
    iavobj_flush_buffer(r.obj);
    rec.iavobj = uint32_t(r.obj);
    rec.bits_start = iavobj_get_bits_start(r.obj);
    rec.bits_end = iavobj_get_bits_limit(r.obj) + 1;
}

} // namespace exif_fuzz
