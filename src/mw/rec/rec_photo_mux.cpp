// The pure-photo mux manager of the photo kind: the shot's JPEG pictures, each main picture with
// its thumbnail, written from the still bitstream object into DCF files through the format of the
// capture file (the EXIF muxer for JPG), in the mux-manager task. The room checks, the writing
// and the giving up of a shot are the picture side of the movie mux manager, which the photo
// contexts share.
#include "src/comsvc/printk.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_photo.h"

int mmgr_init_pure_photo(mw_photo_rec_t& p, const mmgr_image_req_t& req)
{
    if (!p.mux_pool || mmgr_init_photo(p.mux_pool, &req) < 0) {
        printk("mmgr_init_pure_photo: unable to get context");
        return -1;
    }
    return 0;
}

int recmux_photo_func(uint32_t code, mw_arg_t argument, mw_mmgr_slot_t* slot)
{
    mw_mmgr_inst_t* in = slot ? slot->inst : nullptr;
    switch (code) {
    case MMGR_MSG_ARM_PHOTO:
    case MMGR_MSG_VIDEO_READY:
    case MMGR_MSG_PIV_READY:
        return mmgr_image_func(code, argument, in);
    default:
        printk("No such command recmux_photo_func");
        return MMGR_OK;
    }
}
