// The movie's text-track samples: the last RMC sentence and the held shock sample, stamped with
// the sample's time in 90 kHz ticks. The recorder's extra-data task calls the writer once a
// period and copies the sample before the next call.
//
// The time is the sample count times the period's ticks, kept in 64 bits: in 32 bits it turns
// negative after 6 h 37 min of recording (count 11931).
#include <cstdio>
#include <cstring>

#include "src/app/app_gps.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"

namespace {

constexpr uint32_t HEAP_CACHED = 1;
constexpr uint32_t SAMPLE_LENGTH_PRESET = 200;

struct writer_t {
    int64_t count;
    uint8_t* buffer;
};

writer_t g_track{};
writer_t g_gsensor{};

// The writer's buffer from the system heap at its first call (the heap's result, or -1 with the
// writer's message).
int take_buffer(writer_t& w, const char* who)
{
    if (w.buffer)
        return 0;
    mw_mpl_req_t req{nullptr, nullptr, uint32_t(TEXT_TRACK_BUFFER_SIZE)};
    const int r = VMP_system_cmd(MW_SYS_MPL_GET, HEAP_CACHED, reinterpret_cast<mw_arg_t>(&req));
    if (r < 0 || !req.aligned) {
        printk("%s: allocate contex fail", who);
        return -1;
    }
    w.buffer = static_cast<uint8_t*>(req.aligned);
    return r;
}

// Cleared, then blanks in all but the last byte: a reader that takes more than the text sees
// blanks and, at the very end, a NUL.
void blank(uint8_t* buffer)
{
    std::memset(buffer, 0, TEXT_TRACK_BUFFER_SIZE);
    std::memset(buffer, ' ', TEXT_TRACK_BUFFER_SIZE - 1);
}

// The text written from the buffer's start; the byte after it stays a blank. Its length.
template <typename... A>
uint32_t put_text(uint8_t* buffer, const char* fmt, A... args)
{
    char* text = reinterpret_cast<char*>(buffer);
    const int n = std::snprintf(text, TEXT_TRACK_BUFFER_SIZE, fmt, args...);
    if (n < 0)
        return 0;
    const uint32_t len = uint32_t(n) < TEXT_TRACK_BUFFER_SIZE - 1 ? uint32_t(n) : uint32_t(TEXT_TRACK_BUFFER_SIZE - 1);
    text[len] = ' ';
    return len;
}

} // namespace

int32_t wt_write_to_track(uint32_t* length, const uint8_t** buffer)
{
    ++g_track.count;
    const bool first = g_track.buffer == nullptr;
    const int taken = take_buffer(g_track, "wt_write_to_track");
    if (taken < 0)
        return -1;
    blank(g_track.buffer);
    *length = SAMPLE_LENGTH_PRESET;
    *buffer = g_track.buffer;
    float a = 0, x = 0, y = 0, z = 0, t = 0;
    rec_car_sensor_get_gsensor(&a, &x, &y, &z, &t);
    char rmc[GPS_SENTENCE_SIZE];
    rec_car_sensor_get_gps_sentence(rmc, sizeof rmc);
    const long long time = static_cast<long long>(g_track.count * TEXT_TRACK_TICKS_PER_SAMPLE);
    *length = put_text(g_track.buffer, "$BEGIN%s;$TIME:%010lld$END $BEGINGSENSOR:%+.2f:%+.2f:%+.2f;$TIME:%010lld$END",
                       rmc, time, double(x), double(y), double(z), time);
    return first ? taken : 0;
}

int32_t write_to_gsensor_ext_track(uint32_t* length, const uint8_t** buffer)
{
    const bool first = g_gsensor.buffer == nullptr;
    const int taken = take_buffer(g_gsensor, "write_to_gsensor_ext_track");
    if (taken < 0)
        return -1;
    blank(g_gsensor.buffer);
    std::memset(g_gsensor.buffer, 0, 4);
    *buffer = g_gsensor.buffer;
    float a = 0, x = 0, y = 0, z = 0, t = 0;
    rec_car_sensor_get_gsensor(&a, &x, &y, &z, &t);
    ++g_gsensor.count;
    const long long time = static_cast<long long>(g_gsensor.count * GSENSOR_TRACK_TICKS_PER_SAMPLE);
    const uint32_t len = put_text(g_gsensor.buffer, "$BEGINGSENSOR:%+.2f:%+.2f:%+.2f;$TIME:%010lld$END", double(x),
                                  double(y), double(z), time);
    g_gsensor.buffer[len] = 0; // this sample carries its terminator
    *length = len + 1;
    ++g_gsensor.count;
    return first ? taken : 0;
}

void wt_text_track_producer(uint32_t* length, const uint8_t** buffer)
{
    if (wt_write_to_track(length, buffer) < 0)
        *length = 0; // no sample this period
}

void rec_car_sensor_text_track_reset()
{
    // A reset goes with a new heap (a new start): the next sample takes its buffer again.
    g_track = writer_t{};
    g_gsensor = writer_t{};
}
