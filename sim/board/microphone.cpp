#include "sim/board/microphone.h"

#include <cmath>
#include <utility>

#include "sim/soc/i2s.h"

namespace sim {

namespace {

constexpr uint32_t RATE = 48000;
constexpr size_t AHEAD_WORDS = 2 * RATE / 10; // 100 ms of stereo frames
constexpr sim_time REFILL = 20 * MS;

} // namespace

microphone::microphone(i2s_model& link, mic_front front) : link_(link), front_(std::move(front)) {}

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
    const size_t frames = (AHEAD_WORDS - have + 1) / 2;
    // The converter's routing as it stands now: a change reaches the link within the lead kept.
    const mic_channel_gain g = front_ ? front_() : mic_channel_gain{};
    const auto word = [](double v, double gain) { return uint32_t(uint16_t(int16_t(std::lround(v * gain)))); };
    if (src_ == source::tone) {
        // The sine from its exact phase at the first frame, then turned by one frame's angle a frame:
        // a rotation per sample instead of a sine, far within the half step the rounding allows.
        const double step = 2 * M_PI * hz_ / RATE;
        const double start = 2 * M_PI * std::fmod(hz_ * double(phase_), double(RATE)) / RATE;
        const double dc = std::cos(step), ds = std::sin(step);
        double c = std::cos(start), s = std::sin(start);
        for (size_t i = 0; i < frames; ++i) {
            words.push_back(word(amp_ * s, g.left));
            words.push_back(word(amp_ * s, g.right));
            const double nc = c * dc - s * ds;
            s = s * dc + c * ds;
            c = nc;
        }
        phase_ += frames;
    } else {
        for (size_t i = 0; i < frames; ++i) {
            if (at_ + 1 >= samples_.size()) {
                src_ = source::off;
                break;
            }
            words.push_back(word(samples_[at_], g.left));
            words.push_back(word(samples_[at_ + 1], g.right));
            at_ += 2;
        }
    }
    link_.mic_send(words);
}

} // namespace sim
