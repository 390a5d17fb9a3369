// The raw pictures a post-processed capture hands its callbacks: the DSP's raw picture, or in a
// burst the raw frames the DSP leaves in the capture object, one more with each picture. The
// list has room for 16; a burst that goes on keeps the first 16 rather than write past it.
#include "src/iav/iav_obj.h"
#include "src/mw/rec/rec_av_still.h"
#include "src/mw/rec/rec_stm.h"

namespace {

constexpr uint32_t NO_FRAME = 0xdeadbeefu;
constexpr uint32_t BURST_KIND_A = 0xa0, BURST_KIND_B = 0xa1;
static_assert(REC_STM_RAW_PICTURES == sizeof(rec_av_pp_info_t::raw_addr) / sizeof(uint32_t));

bool burst_kind(uint32_t capture_mode) { return capture_mode == BURST_KIND_A || capture_mode == BURST_KIND_B; }

} // namespace

uint32_t rec_av_next_raw_frame(int obj, uint32_t n)
{
    if (obj <= 0 || n == 0 || iavobj_check_avail_desc(obj) < int(n))
        return NO_FRAME;
    const bits_info_t* d = iavobj_peek_next_frame(obj, n);
    if (!d || bits_info_no_data(*d) || (d->len_type & 0xffu) != BITS_INFO_TYPE_RAW)
        return NO_FRAME;
    return d->start_addr;
}

void rec_av_raw_list_add(rec_av_pp_info_t& info, uint32_t capture_mode, int obj, uint32_t raw)
{
    if (burst_kind(capture_mode)) {
        const uint32_t next = rec_av_next_raw_frame(obj, info.raw_count + 1);
        if (next != NO_FRAME) {
            if (info.raw_count < REC_STM_RAW_PICTURES)
                info.raw_addr[info.raw_count++] = next;
            return;
        }
    }
    info.raw_addr[0] = raw;
    info.raw_count = 1;
}

void rec_av_raw_list_reset(rec_av_pp_info_t& info)
{
    for (uint32_t& a : info.raw_addr)
        a = 0;
    info.raw_count = 0;
}
