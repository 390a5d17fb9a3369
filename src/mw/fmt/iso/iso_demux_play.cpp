// The ISO demuxer's forward play: video, audio and text samples fed in file order, the choice of
// pictures at trick-play speeds, fast forward by key frames, the end-of-stream look-ahead, the
// time search, the step back to an anchor frame and the audio resume after a seek.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/fmt/iso/iso_demux.h"
#include "src/mw/fmt/iso/iso_demux_ahead.h"
#include "src/mw/fmt/iso/iso_demux_io.h"

namespace {

// Walks the sample index of a movie and hands samples to the feeders, keeping its place in
// counters on the movie (vno, ano, mno) and in k and blevel on the context. Index entries are
// readable only inside a loaded window, so a window test and, if needed, a reload come before the
// lookups. A track is finished when its time is MAX_TIMESTAMP. A play call stops early when there
// is no room and leaves its counters on the unsent sample, so the next call carries on there. The
// seek functions set these same counters for later play calls.
constexpr int64_t FAR = 0x7fffffff;

// Movies that pass this test get an end-of-stream NAL after each key picture fed at speed N, so
// the code that ends the video skips its own NAL for them at that speed.
bool wide_or_profile(const fmt_movie_t* m) { return m->width == 1920 || m->is_msmp4; }

// Counts the pictures since the last one of level 0, which itself sets the count to 0.
// isodemux_b_rule() reads it when pts_mode is 0, so it must be updated for skipped pictures too,
// and before the rule is asked.
void update_blevel(fmt_isodemux_ctx_t* c, uint32_t level) { c->blevel = level == 0 ? 0 : c->blevel + 1; }

void video_end(fmt_movie_t* m, int audio, const char* who)
{
    m->vdts = MAX_TIMESTAMP;
    printk("ISODEMUX %s(): video end, vno %d", who, int(m->vno));
    // With video-only play nothing else would finish the audio, and the loop in
    // fmt_isodemux_forward() needs both times at MAX_TIMESTAMP to stop on its first end test.
    if (audio == ISODEMUX_FORWARD_V) {
        m->adts = MAX_TIMESTAMP;
        printk("ISODEMUX forward(): ISODEMUX_FORWARD_V, audio end, ano %d", int(m->ano));
    }
}

void audio_step(const fmt_isodemux_ctx_t* c, fmt_movie_t* m)
{
    ++m->ano;
    // The time is worked out afresh from the frame number, so rounding does not build up over a
    // long file. Half a video frame is added, as the time search and the audio resume also do.
    m->adts = isodemux_a_time(c, m, uint64_t(double(m->ano) * m->adelta) + uint64_t(m->vdelta) / 2);
    if (m->ano >= m->acfno) {
        m->adts = MAX_TIMESTAMP;
        printk("audio end");
    }
}

void misc_step(fmt_movie_t* m, uint32_t i)
{
    fmt_misc_track_t& t = m->misc[i];
    ++t.mno;
    // Computed from the track's start time and the sample number, so it stays right when a seek or
    // fast forward sets mno directly.
    t.mpts = t.mpts_ini + uint64_t(t.mno) * t.mdelta;
    if (t.mno >= t.mcfno) {
        t.mpts = MAX_TIMESTAMP;
        printk("misc[%u] end", unsigned(i));
    }
}

bool misc_live(const fmt_movie_t* m, uint32_t i)
{
    return m->misc[i].bits && m->misc[i].mno < m->misc[i].mcfno && m->misc[i].mpts != MAX_TIMESTAMP;
}

// Makes sure audio frame ano is in its window; -1 on a failed reload.
int audio_window(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops iops, mw_stream_t* idx, const char* who)
{
    if (isodemux_a_in_win(c, m, m->ano))
        return 0;
    printk("Reload audio indexes");
    // Here the audio index can be loaded by itself. In the other case it comes in together with
    // the video index, so the load has to be steered by a video frame number.
    if (!m->is_msmp4 && !c->twin) {
        printk("ISODEMUX %s(): Miss a. off_a %d, ano %d. Reload it", who, int(c->off_a), int(m->ano));
        if (fmt_isodemux_load_a(c, m, iops, idx) < 0) {
            printk("ISODEMUX %s(): cannot load a", who);
            return -1;
        }
        return 0;
    }
    const uint32_t vno = m->vno;
    const double fv = std::floor(m->vdelta);
    // Estimates the video frame that plays along with audio frame ano. With adelta 1920, vdelta
    // 3003.0 and ano 300 this is 576000 / 3003, so vno 191. The cap keeps the number inside the
    // video track when the audio runs longer.
    m->vno = uint32_t(std::min<double>(fv > 0 ? double(m->ano) * m->adelta / fv : 0, double(m->vcfno - 1)));
    printk("ISODEMUX %s(): MSMP4, Miss a. off_a %d, ano %d, vno %d. Reload a&v", who, int(c->off_a), int(m->ano),
           int(m->vno));
    const int r = fmt_isodemux_fw_load_v(c, m, iops, idx, 0);
    // vno was only borrowed to place the window. It is put back before the result is tested, so a
    // failed load does not move the video position either.
    m->vno = vno;
    if (r < 0) {
        printk("fmt_isodemux_%s(): cannot fw load v", who);
        return -1;
    }
    return 0;
}

// The play state that the end-of-stream look-ahead disturbs while it walks over coming pictures. A
// field that the walk starts to change must be added here and in both functions below.
struct saved_t {
    uint32_t feed_state, vno, blevel;
    int32_t k;
    uint64_t vdts, adts;
};
saved_t save(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m)
{
    return {m->feed_state, m->vno, c->blevel, c->k, m->vdts, m->adts};
}
void restore(fmt_isodemux_ctx_t* c, fmt_movie_t* m, const saved_t& s)
{
    m->feed_state = s.feed_state;
    m->vno = s.vno;
    c->blevel = s.blevel;
    c->k = s.k;
    m->vdts = s.vdts;
    m->adts = s.adts;
}

} // namespace

// What one fed picture adds to the count of a play call. For modes other than 1 and 2 it is 0, so
// the count never reaches a nonzero request and the loop ends for some other reason.
uint32_t isodemux_unit(const fmt_movie_t* m) { return m->mode == 1 ? 1 : m->mode == 2 ? 2 : 0; }

// Decides whether a P or B picture is kept at the given speed. It expects blevel to include the
// picture already. Speed 0 and speeds above M keep none.
bool isodemux_b_rule(const fmt_movie_t* m, const fmt_isodemux_ctx_t* c, uint32_t level, uint32_t speed)
{
    if (speed == 0 || speed > m->M)
        return false;
    // At speed 2 the pictures with blevel 0, 2, 4 pass and those with 1, 3 are dropped.
    if (m->pts_mode == 0)
        return c->blevel % speed == 0;
    // The highest level kept falls by one for each halving of the speed. With pts_mode 0x60 the
    // start is 3 - 1 = 2, so speed 1 keeps levels 0 to 2, speed 2 keeps 0 and 1, and speed 4 keeps
    // level 0 alone.
    int L = int(m->pts_mode >> 5) - 1;
    for (uint32_t s = speed; s > 1; s >>= 1)
        --L;
    return int(level) <= L;
}

// Returns the units fed, which may be 0, or -1 on a failure. A failed seek returns 0 with m->err
// set, so the caller has to look at err to tell it from a full buffer. n is a number of pictures,
// and 0 sets no limit.
int fmt_isodemux_forward(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops sops, mw_stream_t* s, isodemux_ops iops,
                         mw_stream_t* idx, uint32_t n, int audio, uint32_t speed)
{
    // The samples go in file order: read through the index memory's read-ahead area.
    std::optional<isodemux_ahead> ahead;
    if (m->idx_buf) {
        ahead.emplace(sops, s, std::span(isodemux_areas(c, m).ahead, ISODEMUX_AHEAD_BYTES), m->fsize);
        // From here on both names mean the read-ahead stream, so the feeders below and src share
        // one read position.
        sops = ahead->ops();
        s = ahead->stream();
    }
    iso_rd src(sops, s);
    int64_t p = src.pos();
    // Nothing has been played yet, so reading starts at the beginning of the file whatever
    // position the stream was left at.
    if (m->ano == 0 && m->vno == 0 && c->k == 0) {
        c->since_key = 0;
        src.seek(0);
        p = 0;
    }
    uint8_t ratio[ISODEMUX_MISC_MAX];
    // At higher speeds only one in ratio samples of a track is fed. Speed 4 with vdelta 3003 and
    // mdelta 6006 gives 12012 / 6006 + 1 = 3, so samples 0, 3, 6 go out. A track without mdelta
    // gets 1, which also keeps the modulo below from dividing by 0.
    for (uint32_t i = 0; i < ISODEMUX_MISC_MAX; ++i)
        ratio[i] = m->misc[i].mdelta ? uint8_t((uint64_t(speed) * uint64_t(m->vdelta)) / m->misc[i].mdelta + 1) : 1;
    const uint32_t unit = isodemux_unit(m);
    // Mode 2 counts two units per picture, so the request is doubled to keep n in pictures.
    const uint64_t want = uint64_t(n) * (m->mode == 2 ? 2 : 1);
    uint64_t count = 0;
    // p mirrors the stream position, so samples that lie back to back need no seek. This holds
    // only while p is set to the end of a sample after each feed.
    const auto seek_to = [&](uint32_t off) {
        if (p == int64_t(off))
            return true;
        if (!src.seek(off)) {
            printk("fmt_isodemux_forward() p_source->seek fail %d", src.last());
            m->err = 1;
            return false;
        }
        p = off;
        return true;
    };
    for (;;) {
        if (count >= want && want)
            break;
        if (m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP)
            break;
        const bool v_live = m->vdts != MAX_TIMESTAMP && m->vno < m->vcfno;
        if (v_live && !isodemux_v_in_win(c, m, m->vno))
            printk("ASSERT! Miss v. off_v %d, vno %d", int(c->off_v), int(m->vno));
        // Each candidate is measured as its distance from p, and the smallest wins, which gives
        // file order. A sample behind p has a negative distance and so goes first. FAR marks a
        // track with nothing to offer.
        const int64_t dv = v_live ? int64_t(isodemux_v_off(c, m, m->vno)) - p : FAR;
        int64_t da = FAR;
        if (m->atype && m->ano < m->acfno && m->adts != MAX_TIMESTAMP) {
            if (audio_window(c, m, iops, idx, "forward") < 0)
                return -1;
            da = int64_t(isodemux_a_off(c, m, m->ano)) - p;
        }
        // Audio wins a tie with video. -1 means that neither track has a sample left, and the
        // other tracks may still supply one.
        int pick = v_live && dv < da ? 0 : (da != FAR ? 1 : (v_live ? 0 : -1));
        int64_t best = pick == 0 ? dv : da;
        uint32_t mi = 0;
        if (!m->is_msmp4) {
            for (uint32_t i = 0; i < m->misc_n && i < ISODEMUX_MISC_MAX; ++i) {
                if (!misc_live(m, i))
                    continue;
                // A window placed by the video's first time can start past the track's next
                // sample (a text sample at 0 behind a first picture shown later): the track
                // would stall there, so its window follows the sample.
                if (!isodemux_m_in_win(c, m, i, m->misc[i].mno) &&
                    isodemux_load_misc(c, m, iops, idx, i, m->misc[i].mno) < 0) {
                    printk("ISODEMUX forward(): cannot load misc[%u]", unsigned(i));
                    return -1;
                }
                const int64_t dm = int64_t(isodemux_m_off(c, m, i, m->misc[i].mno)) - p;
                if (pick < 0 || dm < best) {
                    pick = 2;
                    best = dm;
                    mi = i;
                }
            }
        }
        if (pick < 0)
            break;
        if (pick == 0) {
            const uint32_t w = isodemux_v_word(c, m, m->vno);
            const uint32_t size = isodemux_size(w), type = isodemux_type(w), level = isodemux_level(w);
            const uint32_t off = isodemux_v_off(c, m, m->vno);
            if (!isodemux_fits_ring(m, size, m->vno))
                return -1;
            // Tested before any state changes, so the same picture is tried again on the next call
            // and blevel does not count it twice.
            if (!isodemux_ring_has_room(m, size))
                break;
            if (!seek_to(off))
                return 0;
            if (uint64_t(off) + size > m->fsize) {
                printk("ISODEMUX forward(): cpos %d + vsize %d > fsize %d. vno %d", int(off), int(size), int(m->fsize),
                       int(m->vno));
                return -1;
            }
            update_blevel(c, level);
            bool fed = false;
            int r = 0;
            switch (type) {
            case ISODEMUX_IDR:
                r = fmt_isodemux_feed_idr(c, m, sops, s, size, isodemux_v_pts(c, m, m->vno), ISODEMUX_DIR_FW, speed);
                if (r < 0) {
                    printk("ISODEMUX forward(): cannot feed idr");
                    return -1;
                }
                fed = true;
                // feed_state tells how far decoding has got since a start: 0 before a key picture,
                // 1 after the first, 2 after a second one or after a level 0 P picture. B pictures
                // beyond the first M are fed only in state 2.
                m->feed_state = m->feed_state == 0 ? 1 : m->feed_state == 1 ? 2 : m->feed_state;
                if (speed == m->N && wide_or_profile(m))
                    fmt_put_eos_nal(m);
                ++c->k;
                break;
            case ISODEMUX_I:
                if (speed <= m->N) {
                    if (fmt_isodemux_feed_i(c, m, sops, s, size, isodemux_v_pts(c, m, m->vno), ISODEMUX_DIR_FW,
                                            speed) < 0) {
                        printk("ISODEMUX forward(): cannot feed i");
                        return -1;
                    }
                    fed = true;
                    if (m->feed_state == 0)
                        m->feed_state = 1;
                    if (speed == m->N && wide_or_profile(m))
                        fmt_put_eos_nal(m);
                }
                break;
            case ISODEMUX_P:
            case ISODEMUX_B: {
                bool consider;
                if (type == ISODEMUX_P) {
                    if (m->feed_state == 1 && level == 0)
                        m->feed_state = 2;
                    // A P picture is passed over while there is no key picture, or after just one
                    // if its level is not 0. Pictures with vno below M are exempt and go straight
                    // to the speed rule.
                    consider = !((m->feed_state == 0 || (m->feed_state == 1 && level != 0)) && m->vno >= m->M);
                } else {
                    consider = m->feed_state == 2 || m->vno < m->M;
                }
                if (consider && isodemux_b_rule(m, c, level, speed)) {
                    if (fmt_isodemux_feed_p_b(c, m, sops, s, size) < 0) {
                        printk(type == ISODEMUX_P ? "ISODEMUX forward(): cannot feed p"
                                                  : "ISODEMUX forward(): cannot feed b");
                        return -1;
                    }
                    fed = true;
                }
                break;
            }
            default: break;
            }
            // A dropped picture leaves p at its start, where the seek above put it, so the next
            // sample seeks past the unread data.
            if (fed) {
                count += unit;
                p = int64_t(off) + size;
            }
            ++m->vno;
            if (m->vno >= m->vcfno) {
                // The closing NAL is sent for seg_pos 0 and 3 only, and not where the last key
                // picture already brought one.
                if ((m->seg_pos == 0 || m->seg_pos == 3) && !(speed == m->N && wide_or_profile(m)))
                    fmt_put_eos_nal(m);
                video_end(m, audio, "forward");
            }
        } else if (pick == 1) {
            const uint32_t size = isodemux_a_size(c, m, m->ano), off = isodemux_a_off(c, m, m->ano);
            if (audio == ISODEMUX_FORWARD_AV) {
                // No free descriptor ends the loop with ano unchanged, so this frame is offered
                // again on the next call.
                if (!iavobj_get_desc_wp(int(m->abits)))
                    break;
                if (!seek_to(off))
                    return 0;
                if (uint64_t(off) + size > m->fsize) {
                    printk("ISODEMUX forward(): cpos %d + asize %d > fsize %d. ano %d", int(off), int(size),
                           int(m->fsize), int(m->ano));
                    return -1;
                }
                if (fmt_isodemux_feed_audio(c, m, sops, s, size, 0) < 0) {
                    printk("ISODEMUX forward(): cannot feed audio");
                    return -1;
                }
                p = int64_t(off) + size;
            } else if (uint64_t(off) + size > m->fsize) {
                printk("ISODEMUX forward(): (cpos %x + asize %x) > p_movie->fsize %x", unsigned(off), unsigned(size),
                       unsigned(m->fsize));
                return -1;
            }
            // Also reached when audio is not being fed: the frame is stepped over unread, so that
            // the audio position keeps pace with the video.
            audio_step(c, m);
        } else {
            fmt_misc_track_t& t = m->misc[mi];
            const uint32_t size = isodemux_m_size(c, m, mi, t.mno), off = isodemux_m_off(c, m, mi, t.mno);
            if (uint64_t(off) + size > m->fsize) {
                printk("ISODEMUX forward(): (cpos %x + msize %x) > p_movie->fsize %x", unsigned(off), unsigned(size),
                       unsigned(m->fsize));
                return -1;
            }
            if (t.mno % ratio[mi] == 0) {
                bits_info_t* d = iavobj_get_desc_wp(int(t.bits));
                if (!d)
                    break;
                if (!seek_to(off))
                    return 0;
                if (fmt_demux_feed_misc(m, sops, s, size, d, mi) < 0) {
                    printk("ISODEMUX forward(): cannot feed misc");
                    return -1;
                }
                p = int64_t(off) + size;
            }
            misc_step(m, mi);
        }
        // Reloading after each step keeps the next picture's entry readable at the top of the
        // loop, where a miss is only logged.
        if (m->vdts != MAX_TIMESTAMP && m->vno < m->vcfno && !isodemux_v_in_win(c, m, m->vno)) {
            if (fmt_isodemux_fw_load_v(c, m, iops, idx, 0) < 0) {
                printk("ISODEMUX forward(): Cannot fw load v");
                return -1;
            }
        }
    }
    // The pictures left may all be ones this speed drops. Asking now ends the video in this call,
    // so the closing NAL does not wait for a picture that will not come.
    const int e = fmt_isodemux_fw_chk_eos(c, m, iops, idx, audio, speed);
    if (e < 0)
        return -1;
    if (e == 1 && !(speed == m->N && wide_or_profile(m)))
        fmt_put_eos_nal(m);
    return int(count);
}

// Runs through the coming pictures with the choices of forward play but feeds nothing. Returns 0
// if one would be fed or the video had already ended, 1 if the video ends here and needs a closing
// NAL, and -1 if an index load fails. At the end the advanced vno is kept on purpose of marking
// the track as done.
int fmt_isodemux_fw_chk_eos(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops iops, mw_stream_t* idx, int audio,
                            uint32_t speed)
{
    if (m->vdts == MAX_TIMESTAMP)
        return 0;
    for (;;) {
        if (m->vno >= m->vcfno) {
            m->vdts = MAX_TIMESTAMP;
            printk("ISODEMUX fw_chk_eos(): video end, vno %d", int(m->vno));
            if (audio == ISODEMUX_FORWARD_V) {
                m->adts = MAX_TIMESTAMP;
                printk("ISODEMUX forward(): ISODEMUX_FORWARD_V, audio end, ano %d", int(m->ano));
            }
            return m->seg_pos == 0 || m->seg_pos == 3 ? 1 : 0;
        }
        if (!isodemux_v_in_win(c, m, m->vno) && fmt_isodemux_fw_load_v(c, m, iops, idx, 0) < 0) {
            printk("ISODEMUX fw_chk_eos(): cannot fw load v");
            return -1;
        }
        const saved_t before = save(c, m);
        const uint32_t w = isodemux_v_word(c, m, m->vno);
        const uint32_t type = isodemux_type(w), level = isodemux_level(w);
        update_blevel(c, level);
        bool feed = false;
        switch (type) {
        case ISODEMUX_IDR: feed = true; break;
        case ISODEMUX_I: feed = speed <= m->N; break;
        case ISODEMUX_P:
        case ISODEMUX_B: {
            bool regular, early = false;
            if (type == ISODEMUX_P) {
                if (m->feed_state == 1 && level == 0)
                    m->feed_state = 2;
                const bool skip = (m->feed_state == 0 || (m->feed_state == 1 && level != 0));
                regular = !skip;
                early = skip && m->vno < m->M;
            } else {
                regular = m->feed_state == 2;
                early = !regular && m->vno < m->M;
            }
            // Pictures among the first M that pass only through the start exemption count as
            // coming pictures for seg_pos 1 and 3 alone.
            const bool counts = regular || (early && (m->seg_pos == 1 || m->seg_pos == 3));
            feed = counts && isodemux_b_rule(m, c, level, speed);
            break;
        }
        default: break;
        }
        if (feed) {
            // A picture is still to come, so the walk is undone and play goes on from where it
            // stood.
            restore(c, m, before);
            return 0;
        }
        ++m->vno;
    }
}

// Feeds one IDR picture out of every jump_gap and walks over all the others. feed_state has
// another meaning here than in fmt_isodemux_forward(): it counts IDR pictures since the last one
// fed, and 0 means feed this one. Audio is not fed, and it is marked ended together with the
// video.
int fmt_isodemux_forward_idr(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops sops, mw_stream_t* s,
                             isodemux_ops iops, mw_stream_t* idx, uint32_t n, uint32_t speed)
{
    iso_rd src(sops, s);
    if (m->ano == 0 && m->vno == 0 && c->k == 0) {
        c->since_key = 0;
        src.seek(0);
    }
    const uint32_t unit = isodemux_unit(m);
    const uint64_t want = uint64_t(n) * (m->mode == 2 ? 2 : 1);
    uint64_t count = 0;
    while (!(want && count >= want)) {
        if (m->vno >= m->vcfno || m->vdts == MAX_TIMESTAMP) {
            m->vno = std::min(m->vno, m->vcfno);
            video_end(m, ISODEMUX_FORWARD_V, "forward");
            break;
        }
        if (!isodemux_v_in_win(c, m, m->vno) && fmt_isodemux_fw_load_v(c, m, iops, idx, 0) < 0) {
            printk("ISODEMUX forward(): Cannot fw load v");
            return -1;
        }
        const uint32_t w = isodemux_v_word(c, m, m->vno);
        const uint32_t size = isodemux_size(w), off = isodemux_v_off(c, m, m->vno);
        if (!isodemux_fits_ring(m, size, m->vno))
            return -1;
        if (!isodemux_ring_has_room(m, size))
            break;
        if (uint64_t(off) + size > m->fsize) {
            printk("ISODEMUX forward(): cpos %d + vsize %d > fsize %d. vno %d", int(off), int(size), int(m->fsize),
                   int(m->vno));
            return -1;
        }
        update_blevel(c, isodemux_level(w));
        if (isodemux_type(w) == ISODEMUX_IDR) {
            const uint64_t g = uint64_t(m->N) * m->idr_interval;
            // With N 8 and idr_interval 4 a key group spans 32 frames, so speed 64 gives 2 and
            // every second IDR is fed. A speed below 32 gives 0, which is refused through m->err.
            const uint32_t jump_gap = g ? uint32_t(speed / g) : 0;
            if (jump_gap == 0) {
                printk("fmt_isodemux_forward_idr(): jump_gap == 0!!");
                m->err = 1;
                return 0;
            }
            if (m->feed_state == 0) {
                if (!src.seek(off)) {
                    printk("fmt_isodemux_forward() p_source->seek fail %d", src.last());
                    m->err = 1;
                    return 0;
                }
                if (fmt_isodemux_feed_idr(c, m, sops, s, size, isodemux_v_pts(c, m, m->vno), ISODEMUX_DIR_FW, speed) <
                    0) {
                    printk("ISODEMUX forward(): cannot feed idr");
                    return -1;
                }
                fmt_put_eos_nal(m);
                count += unit;
                for (uint32_t i = 0; i < m->misc_n && i < ISODEMUX_MISC_MAX; ++i) {
                    fmt_misc_track_t& t = m->misc[i];
                    if (!t.bits || !t.mdelta)
                        continue;
                    // Finds the sample shown at this picture's time: vno 300 with vdelta 3000 and
                    // mdelta 90000 gives sample 10. Feeding it moves mno to 11, so a next key
                    // picture at vno 310, which gives 10 again, fails the test below and does not
                    // repeat the sample.
                    const uint32_t mm = uint32_t(double(m->vno) * m->vdelta / t.mdelta);
                    if (!(t.mno <= mm && mm < t.mcfno))
                        continue;
                    t.mno = mm;
                    if (!isodemux_m_in_win(c, m, i, mm)) {
                        printk("ASSERT! Miss misc[%u]. off_m %d, mno %d", unsigned(i), int(c->off_m[i]), int(mm));
                        continue;
                    }
                    bits_info_t* d = iavobj_get_desc_wp(int(t.bits));
                    if (!d)
                        continue;
                    const uint32_t ms = isodemux_m_size(c, m, i, mm), mo = isodemux_m_off(c, m, i, mm);
                    if (!src.seek(mo)) {
                        printk("fmt_isodemux_forward_idr() p_source->seek fail %d", src.last());
                        m->err = 1;
                        return 0;
                    }
                    if (uint64_t(mo) + ms > m->fsize) {
                        printk("ISODEMUX forward idr(): (cpos %x + msize %x) > p_movie->fsize %x", unsigned(mo),
                               unsigned(ms), unsigned(m->fsize));
                        return -1;
                    }
                    if (fmt_demux_feed_misc(m, sops, s, ms, d, i) < 0) {
                        printk("ISODEMUX forward idr(): cannot feed misc");
                        return -1;
                    }
                    misc_step(m, i);
                }
            }
            // With a gap of 2 the state goes 0, feed, 1, skip, and back to 0.
            if (++m->feed_state >= jump_gap)
                m->feed_state = 0;
            ++c->k;
        }
        ++m->vno;
        if (m->vno >= m->vcfno) {
            video_end(m, ISODEMUX_FORWARD_V, "forward");
            break;
        }
    }
    return int(count);
}

// Guesses the key group from the average spacing, corrects it against the real group ranges, then
// scans that group for the picture whose time is within half a frame of target. The audio and
// other tracks are then lined up with the picture found. Returns -1 if the index or the timing
// values are unusable, a load fails, or the scan leaves the window.
int fmt_isodemux_time_search(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops iops, mw_stream_t* idx,
                             uint64_t target, int dir)
{
    const double D = m->vdelta;
    const uint64_t G = uint64_t(m->N) * m->idr_interval;
    const int64_t M = m->M;
    // A time before the first frame's is the first frame's.
    const uint64_t T = target > m->vdts_off ? target - m->vdts_off : 0;
    if (!m->idx_buf || D <= 0 || G == 0)
        return -1;
    // With D 3000, N * idr_interval 32 and T 300000 the target is frame 100, so the guess is 3 + 1
    // = 4, capped at the number of key entries.
    c->k = int32_t(std::min<uint64_t>(uint64_t(double(T) / D / double(G)) + 1, c->stss_cnt));
    // The bound stops the search if rounding makes k swing between two neighbouring groups.
    for (uint32_t guard = 0; guard <= c->stss_cnt + 2; ++guard) {
        if (uint32_t(c->k) >= c->stss_cnt) {
            c->k = int32_t(c->stss_cnt);
            break;
        }
        uint32_t a = 0, b = 0, b2 = 0, cc = 0;
        fmt_isodemux_get_k_range(c, m, &a, &b, c->k);
        fmt_isodemux_get_k_range(c, m, &b2, &cc, c->k + 1);
        // A group whose length is a multiple of M is taken to start M - 1 frames later in time.
        // With a 33, b 65 and M 4 the length 32 divides evenly, so ta is 36 * D; otherwise it
        // would be 33 * D.
        const double ta = b - a == 1 ? 0 : (int64_t(b) - a) % M == 0 ? double(a - 1 + M) * D : double(a) * D;
        const double tb = (int64_t(cc) - b) % M == 0 ? double(b - 1 + M) * D : double(b) * D;
        if (double(T) > double(uint64_t(tb)) + D / 2)
            ++c->k;
        else if (double(T) < double(uint64_t(ta)) + D / 2 && c->k > 0)
            --c->k;
        else
            break;
    }
    // The ranges are read again because k may have changed on the last round. They count from 1
    // while vno counts from 0, hence the a - 1 below.
    uint32_t a = 0, b = 0, b2 = 0, cc = 0;
    fmt_isodemux_get_k_range(c, m, &a, &b, c->k);
    fmt_isodemux_get_k_range(c, m, &b2, &cc, c->k + 1);
    const uint32_t first = a ? a - 1 : 0;
    // The same shift of M - 1 applies to the end of the scan, so the window must reach past the
    // next key picture: b 65 and M 4 give 67 instead of 64.
    uint32_t last = (int64_t(cc) - b) % M == 0 ? b + uint32_t(M) - 2 : b - 1;
    last = std::min(last, m->vcfno - 1);
    if (!isodemux_v_in_win(c, m, first) || !isodemux_v_in_win(c, m, last)) {
        m->vno = first;
        if (dir == ISODEMUX_DIR_FW) {
            if (fmt_isodemux_fw_load_v(c, m, iops, idx, 0) < 0) {
                printk("ISODEMUX time_search(): cannot fw load v");
                return -1;
            }
        } else if (fmt_isodemux_bw_load_v(c, m, iops, idx, 0) < 0) {
            printk("ISODEMUX time_search(): cannot bw load v");
            return -1;
        }
    }
    uint32_t f = first;
    uint64_t P = 0;
    // A time at or before the first frame's (0: from the start) is the first frame's.
    const bool at_start = first == 0 && isodemux_v_in_win(c, m, 0) &&
                          double(target) <= double(isodemux_v_pts(c, m, 0)) + D / 2;
    for (; !at_start; ++f) {
        if (!isodemux_v_in_win(c, m, f)) {
            printk("ISODEMUX time_search(): Time search not found. target_vpts %lld, off_v %d", (long long)target,
                   int(c->off_v));
            return -1;
        }
        P = isodemux_v_pts(c, m, f);
        // The unsigned difference is read as signed, so a picture before the target works too: P
        // 3000 and target 4200 give -1200, which is within half of a D of 3000. The last picture
        // of the file is accepted however far off it is.
        const double diff = std::fabs(double(int64_t(P - target)));
        if (diff < D / 2 || f + 1 >= m->vcfno)
            break;
    }
    if (at_start)
        P = isodemux_v_pts(c, m, 0);
    m->vno = f;
    // Clears an end mark left by earlier play, which would otherwise keep the video from being
    // fed.
    m->vdts = 0;
    fmt_isodemux_match_k_v(c, m, iops, idx, 0);
    // Audio is placed by the time of the picture found, not by the time asked for, so both start
    // together.
    m->ano = isodemux_a_after(c, m, P);
    m->adts = m->atype && m->ano >= m->acfno ? MAX_TIMESTAMP
                                             : isodemux_a_time(c, m, uint64_t(double(m->ano) * m->adelta + D / 2));
    for (uint32_t i = 0; i < m->misc_n && i < ISODEMUX_MISC_MAX; ++i) {
        fmt_misc_track_t& t = m->misc[i];
        if (!t.mdelta || !t.mcfno)
            continue;
        // P 450000 with mpts_ini 90000 and mdelta 90000 gives sample 4. A time before the track's
        // start gives 0, and one past its end gives the last sample.
        t.mno = P > t.mpts_ini ? uint32_t(std::min<uint64_t>((P - t.mpts_ini) / t.mdelta, t.mcfno - 1)) : 0;
        t.mpts = t.mpts_ini + uint64_t(t.mno) * t.mdelta;
    }
    return 0;
}

int fmt_isodemux_point_to_prev_target_frame_type(fmt_isodemux_ctx_t* c, fmt_movie_t* m, uint32_t target)
{
    const uint32_t M = m->M;
    const auto type_at = [&](uint32_t v) { return isodemux_type(isodemux_v_word(c, m, v)); };
    if (m->vcfno - std::min(m->vno, m->vcfno) <= M && type_at(m->vno) == ISODEMUX_I)
        m->vno = m->vno >= M ? m->vno - M : 0;
    if (target != 1 && target != 2)
        return 0;
    const auto in_set = [&](uint32_t t) { return t == ISODEMUX_IDR || (target == 2 && t == ISODEMUX_I); };
    uint32_t cnt = 0;
    // A start that is already an anchor is kept. Once a step has been taken, an anchor closer than
    // M pictures is passed over unless cnt has been forced above M.
    while (!in_set(type_at(m->vno)) || (cnt > 0 && cnt < M)) {
        if (m->vno == 0)
            break;
        ++cnt;
        --m->vno;
        if (!isodemux_v_in_win(c, m, m->vno)) {
            printk("ISODEMUX point_to_prev_frm_typ(): ASSERT! Miss v. off_v %d, vno %d", int(c->off_v), int(m->vno));
            break;
        }
        uint32_t a = 0, b = 0;
        fmt_isodemux_get_k_range(c, m, &a, &b, c->k);
        // In a group whose length is not a multiple of M, the distance rule is dropped near the
        // start, so that the group's own key picture can be accepted. With a 33 and M 4 this
        // covers vno 35 and below.
        if ((int64_t(b) - a) % M != 0 && int64_t(m->vno) - a + 1 < int64_t(M))
            cnt = M + 1;
        // Landing on an IDR means its group has been walked through, so k goes down with it, but
        // not below 0.
        if (type_at(m->vno) == ISODEMUX_IDR && c->k > 0)
            --c->k;
        if (m->vno == 0)
            cnt = M + 1;
    }
    return 0;
}

// Feeds audio from the frame that matches time, up to the old position or at least 50 frames
// ahead, whichever is further, within the track. Returns 0 also when descriptors run out, with ano
// on the next frame to feed.
int fmt_isodemux_resume_a(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops sops, mw_stream_t* s,
                          isodemux_ops iops, mw_stream_t* idx, uint64_t time)
{
    fmt_isodemux_cfg().a_eos_fed = 0;
    if (!m->acfno)
        return 0;
    const uint32_t old = m->ano;
    m->ano = isodemux_a_after(c, m, time);
    uint32_t last;
    if (old > m->ano) {
        last = old;
    } else {
        printk("ISODEMUX resume_a(): Add ano from %d to %d + 50", int(old), int(m->ano));
        last = m->ano + 50;
    }
    // Both ends get the same cap, so last is not below ano and the unsigned subtraction below
    // cannot wrap.
    m->ano = std::min(m->ano, m->acfno - 1);
    last = std::min(last, m->acfno - 1);
    // With an old position of 1000 and a new one of 980 the span is 20, so last becomes 1030. If
    // the track has 1010 frames it becomes 1009.
    if (last - m->ano < 50) {
        if (m->ano + 50 < m->acfno) {
            last = m->ano + 50;
            printk("ISODEMUX resume_a(): resume A feed more data 1.");
        } else {
            last = m->acfno - 1;
            printk("ISODEMUX resume_a(): resume A feed more data 2. ");
        }
    }
    m->adts = isodemux_a_time(c, m, uint64_t(double(m->ano) * m->adelta + m->vdelta / 2));
    iso_rd src(sops, s);
    while (m->ano <= last && m->adts != MAX_TIMESTAMP) {
        if (audio_window(c, m, iops, idx, "resume_a") < 0)
            return -1;
        if (!iavobj_get_desc_wp(int(m->abits)))
            break;
        const uint32_t size = isodemux_a_size(c, m, m->ano), off = isodemux_a_off(c, m, m->ano);
        if (!src.seek(off)) {
            printk("fmt_isodemux_backward() p_source->seek fail %d", src.last());
            m->err = 1;
            return 0;
        }
        if (uint64_t(off) + size > m->fsize || fmt_isodemux_feed_audio(c, m, sops, s, size, 0) < 0) {
            printk("ISODEMUX fmt_isodemux_resume_a(): cannot feed audio");
            return -1;
        }
        audio_step(c, m);
    }
    return 0;
}
