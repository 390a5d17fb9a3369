// A receiver's byte stream through the NMEA parser: cut into pieces at every line end, wherever
// the input puts them (so a sentence may arrive cut short, run together with the next or split
// mid-field), each piece parsed into one state kept across the stream, as the GPS manager keeps
// it across a receiver's cycle.
#include <string>

#include "src/peripheral/gps/nmea.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(nmea)
{
    static const bool quiet = [] {
        gps_report_set_sink([](int, const char*) {});
        return true;
    }();
    (void)quiet;
    nmea_state_t st;
    nmea_state_init(&st);
    std::string piece;
    for (std::size_t i = 0; i < size; ++i) {
        piece.push_back(char(data[i]));
        if (data[i] == '\n' || i + 1 == size) {
            nmea_parse(piece.c_str(), &st);
            nmea_mask_text(0);
            piece.clear();
        }
    }
    return 0;
}
