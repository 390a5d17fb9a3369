/*
 * Records what the I2S link has played into a WAV file. Construction writes a provisional header
 * and starts a clock event that renews itself; each event appends the new samples, and destruction
 * appends the rest and rewrites the header with the final size and rate. The link must outlive the
 * recorder, whose destructor still reads from it.
 */
#include "sim/world/speaker.h"

#include <array>
#include <cmath>

#include "sim/soc/i2s.h"

namespace sim {

namespace {

constexpr sim_time TAKE_EVERY = 50 * MS;
constexpr uint32_t DEFAULT_RATE = 48000;

void put_le(std::FILE* f, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        std::fputc(int((v >> (8 * i)) & 0xff), f);
}

} // namespace

speaker_recorder::speaker_recorder(i2s_model& link, const std::string& path) : link_(link)
{
    f_ = std::fopen(path.c_str(), "wb");
    if (f_ == nullptr)
        return;
    link_.played_take();
    write_header();
    schedule();
}

speaker_recorder::~speaker_recorder()
{
    // The pending event holds this, so it must not fire once the recorder is gone.
    if (ev_ != 0)
        clock_cancel(ev_);
    if (f_ == nullptr)
        return;
    take();
    write_header();
    std::fclose(f_);
}

void speaker_recorder::schedule()
{
    ev_ = clock_at(clock_now() + TAKE_EVERY, [this] {
        ev_ = 0;
        take();
        schedule();
    });
}

// 44-byte RIFF header: PCM, two channels, 16 bits.
void speaker_recorder::write_header()
{
    const uint32_t rate = rate_ ? rate_ : DEFAULT_RATE;
    // Capped so that 36 + data still fits the 32-bit RIFF size.
    const auto data = uint32_t(std::min<uint64_t>(data_bytes_, 0xffffffffu - 36));
    std::fseek(f_, 0, SEEK_SET);
    std::fputs("RIFF", f_);
    put_le(f_, 36 + data, 4);
    std::fputs("WAVEfmt ", f_);
    put_le(f_, 16, 4);
    put_le(f_, 1, 2);
    put_le(f_, 2, 2);
    put_le(f_, rate, 4);
    put_le(f_, rate * 4, 4);
    put_le(f_, 4, 2);
    put_le(f_, 16, 2);
    std::fputs("data", f_);
    put_le(f_, data, 4);
    std::fseek(f_, 0, SEEK_END);
}

// Each frame is two words (left, right) with the sample in the low half.
void speaker_recorder::take()
{
    const std::vector<uint32_t> w = link_.played_take();
    // A rate that rounds to 0 is asked for again at the next take.
    if (rate_ == 0) {
        rate_ = uint32_t(std::lround(link_.frame_rate()));
    }
    for (size_t i = 0; i + 1 < w.size(); i += 2) {
        put_le(f_, w[i] & 0xffff, 2);
        put_le(f_, w[i + 1] & 0xffff, 2);
        data_bytes_ += 4;
    }
}

} // namespace sim
