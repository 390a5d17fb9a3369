// A printer's DPS document into the parser; the record it gives (complete or not) is checked and
// written again, as the engine would answer with it, and released.
//
// Input: the document.
#include "src/comsvc/comsvc.h"
#include "src/usb/dps_record.h"
#include "src/usb/pd_port.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(dps_xml)
{
    fuzz_support::in_task([&] {
        static const bool up = (comsvc_init(), true);
        (void)up;
        dps_record_t* rec = nullptr;
        dps_xml_parse(reinterpret_cast<const char*>(data), uint32_t(size), &rec);
        if (rec) {
            for (uint16_t side : {uint16_t(0), DPS_OUTPUT}) {
                rec->kind = uint16_t((rec->kind & 0xFF) | side);
                for (int item = 0; item < DPS_ITEM_COUNT; item++) {
                    dps_text_t out;
                    if (dps_xml_write(rec, dps_item_t(item), nullptr, &out) != 0)
                        continue;
                    dps_record_t* again = nullptr;
                    if (dps_xml_parse(out.text, out.length, &again) == DPS_XML_NOT_DPS)
                        __builtin_trap();  // the camera wrote what it cannot read as DPS
                    dps_record_release(again);
                }
            }
            if (dps_record_release(rec) != 0)
                __builtin_trap();  // a parsed record of a kind nothing releases
        }
    });
    return 0;
}
