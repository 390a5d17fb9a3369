// The picture header reader on a file a card brings: the object information a printer asks for
// (classification, Exif and TIFF directories, frame and JFIF headers, dates) and the thumbnail's
// length and data, from the start, from inside and from past its end.
//
// Input: the picture file.
#include <vector>

#include "src/usb/pd_object.h"
#include "src/usb/pd_pict_header.h"
#include "tests/support/fuzz_card.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(pict_header)
{
    fuzz_support::in_task([&] {
        static const bool up = fuzz_support::insert_formatted_card();
        if (!up)
            __builtin_trap();  // the harness itself failed: no input can be judged
        constexpr const char* path = "d:\\P.JPG";
        if (!fuzz_support::put_card_file(path, {data, size}))
            return;
        pd_pict_info_t info{};
        if (pd_pict_object_info(path, &info) == 0)
            pd_pict_info_release(&info);
        uint32_t length = 0;
        pd_pict_thumb_length(path, &length);
        std::vector<uint8_t> buf(4096);
        for (uint32_t start : {0u, length / 2, length, length + 1000, 0xFFFFFFF0u}) {
            uint32_t want = uint32_t(buf.size());
            pd_pict_thumb_data(path, start, &want, buf.data());
            if (want > buf.size())
                __builtin_trap();  // more than the buffer holds was claimed
        }
    });
    return 0;
}
