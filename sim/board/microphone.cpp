#include "sim/board/microphone.h"

#include <cmath>

#include "sim/soc/i2s.h"

namespace sim {

namespace {

constexpr uint32_t RATE = 48000;
constexpr size_t AHEAD_WORDS = 2 * RATE / 10; // 100 ms of stereo frames
constexpr sim_time REFILL = 20 * MS;

} // namespace

microphone::microphone(i2s_model& link) : link_(link) {}

microphone::~microphone()
{
    if (ev_ != 0)
        clock_cancel(ev_);
}

void microphone::tone(double hz, double dbfs)
{
    src_ = source::tone;
    hz_ = hz;
    amp_ = 32767.0 * std::pow(10.0, dbfs / 20.0);
    phase_ = 0;
    top_up();
    schedule();
}

void microphone::play(std::vector<int16_t> stereo)
{
    src_ = source::samples;
    samples_ = std::move(stereo);
    at_ = 0;
    top_up();
    schedule();
}

void microphone::off()
{
    src_ = source::off;
    if (ev_ != 0)
        clock_cancel(ev_);
    ev_ = 0;
}

void microphone::drift(int32_t ppm) { link_.set_drift_ppm(ppm); }

void microphone::schedule()
{
    if (ev_ != 0)
        clock_cancel(ev_);
    ev_ = clock_at(clock_now() + REFILL, [this] {
        ev_ = 0;
        top_up();
        if (src_ != source::off)
            schedule();
    });
}

void microphone::top_up()
{
    const size_t have = link_.mic_level();
    if (have >= AHEAD_WORDS || src_ == source::off)
        return;
    std::vector<uint32_t> words;
    words.reserve(AHEAD_WORDS - have);
    while (have + words.size() < AHEAD_WORDS) {
        int16_t l = 0, r = 0;
        if (src_ == source::tone) {
            const double v = amp_ * std::sin(2 * M_PI * hz_ * double(phase_++) / RATE);
            l = r = int16_t(std::lround(v));
        } else if (at_ + 1 < samples_.size()) {
            l = samples_[at_];
            r = samples_[at_ + 1];
            at_ += 2;
        } else {
            src_ = source::off;
            break;
        }
        words.push_back(uint16_t(l));
        words.push_back(uint16_t(r));
    }
    link_.mic_send(words);
}

} // namespace sim
