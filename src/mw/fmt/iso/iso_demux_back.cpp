// The ISO demuxer's backward play. Below speed N a group of frames is decoded forward from an
// anchor, closed by an end-of-stream unit, and the file jumps back to an earlier anchor for the
// next group; at speed N single anchor frames are shown going back; above it one key interval in
// every jump gap. The group walk is one step function run for real by the player and dry by the
// look-ahead that decides whether a batch must be closed.
#include <algorithm>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/fmt/iso/iso_demux.h"
#include "src/mw/fmt/iso/iso_demux_io.h"

namespace {

// The play loops in this file stop on ended(), which wants both timestamps at MAX_TIMESTAMP, so
// the two are set together.
void both_end(fmt_movie_t* m)
{
    m->vdts = MAX_TIMESTAMP;
    m->adts = MAX_TIMESTAMP;
    printk("video end, vno %d", int(m->vno));
}

bool ended(const fmt_movie_t* m) { return m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP; }

uint32_t type_of(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t v)
{
    return isodemux_type(isodemux_v_word(c, m, v));
}

// Steps back until count anchors (IDR frames only when idr_only) were met; 1 when a window was
// reloaded, -1 on failure.
int jump_back(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops iops, mw_stream_t* idx, uint32_t count,
              bool idr_only, const char* load_msg)
{
    int reloaded = 0;
    uint32_t met = 0;
    // The step down comes before the test, so the frame stood on at entry is not counted: with
    // anchors at 0, 15 and 30, a count of 2 leads from 30 to 0, but from 31 to 15. Frame 0 ends
    // the search even when fewer anchors were met, and that is not reported as a failure.
    while (met < count && m->vno > 0) {
        --m->vno;
        if (!isodemux_v_in_win(c, m, m->vno)) {
            if (fmt_isodemux_bw_load_v(c, m, iops, idx, 0) < 0) {
                printk("%s", load_msg);
                return -1;
            }
            reloaded = 1;
        }
        const uint32_t t = type_of(c, m, m->vno);
        if (t == ISODEMUX_IDR) {
            // A visit to an IDR raises k. Lowering it for each IDR met here, the one landed on
            // included, lets the next visit raise it to the same value again.
            if (c->k > 0)
                --c->k;
            ++met;
        } else if (t == ISODEMUX_I && !idr_only) {
            ++met;
        }
    }
    return reloaded;
}

// STEP_FULL comes back before the walk state has changed, so a later call takes up the same frame.
// STEP_WOULD_FEED comes from dry walks only. STEP_SEEK_FAILED is kept apart from STEP_ERROR
// because m->err already carries it and the caller then returns 0 instead of -1.
enum step_result { STEP_ON, STEP_FULL, STEP_WOULD_FEED, STEP_ERROR, STEP_SEEK_FAILED };

// The walk's position is not held here but in vno, feed_state and the timestamps of m and in k and
// blevel of c. A dry walk therefore moves the real position, and its caller has to put back what
// it must not keep. Dry walks get a null sops and s, so no path open to them may touch the source.
struct group_walk {
    fmt_isodemux_ctx_t* c;
    fmt_movie_t* m;
    isodemux_ops sops;
    mw_stream_t* s;
    isodemux_ops iops;
    mw_stream_t* idx;
    uint32_t speed;
    bool dry;
    uint64_t count = 0;
    bool eos_due = false; // dry: an end-of-stream unit would be written before the next fed frame

    // A real walk writes the unit whatever counts says; in a dry walk, counts = false leaves
    // eos_due as it was.
    void eos(bool counts = true)
    {
        if (dry)
            eos_due = eos_due || counts;
        else
            fmt_put_eos_nal(m);
    }
    bool jump(uint32_t n)
    {
        const char* msg = dry ? "ISODEMUX bw_chk_eos(): Cannot bw load v" : "ISODEMUX backward(): cannot bw load v";
        if (jump_back(c, m, iops, idx, n, false, msg) < 0) {
            printk(dry ? "ISODEMUX bw_chk_eos(): cannot bw jump" : "ISODEMUX backward(): cannot bw jump");
            return false;
        }
        return true;
    }
    step_result one();
};

step_result group_walk::one()
{
    const uint32_t M = m->M, N = m->N;
    uint32_t& st = m->feed_state;
    if (!isodemux_v_in_win(c, m, m->vno)) {
        printk("Oops, backward load v! v %d, off_v %d", int(m->vno), int(c->off_v));
        if (fmt_isodemux_bw_load_v(c, m, iops, idx, 0) < 0) {
            printk(dry ? "ISODEMUX bw_chk_eos(): Cannot bw load v" : "ISODEMUX backward(): cannot bw load v");
            return STEP_ERROR;
        }
    }
    const uint32_t w = isodemux_v_word(c, m, m->vno);
    const uint32_t type = isodemux_type(w), level = isodemux_level(w), size = isodemux_size(w);
    const uint32_t off = isodemux_v_off(c, m, m->vno);
    // These checks run before the frame type is looked at, so they also hold for frames that are
    // then passed over unfed. The feed functions take no offset, so the source has to stand at the
    // frame before they are called.
    if (!dry) {
        if (!isodemux_fits_ring(m, size, m->vno))
            return STEP_ERROR;
        if (!isodemux_ring_has_room(m, size))
            return STEP_FULL;
        iso_rd src(sops, s);
        if (!src.seek(off)) {
            printk("fmt_isodemux_backward() p_source->seek fail %d", src.last());
            m->err = 1;
            return STEP_SEEK_FAILED;
        }
        // The sum is made in 64 bits so that an offset near the top of the 32-bit range cannot
        // wrap and pass the test.
        if (uint64_t(off) + size > m->fsize) {
            printk("ISODEMUX backward(): (vpos %x + vsize %x) > p_movie->fsize %x", unsigned(off), unsigned(size),
                   unsigned(m->fsize));
            return STEP_ERROR;
        }
    }
    // blevel counts the frames since the last one of level 0: levels 0, 1, 1, 0 give 0, 1, 2, 0.
    // It is set after the room check, so a frame retried after STEP_FULL is not counted twice.
    c->blevel = level == 0 ? 0 : c->blevel + 1;
    const auto feed = [&](int (*how)(fmt_isodemux_ctx_t*, fmt_movie_t*, isodemux_ops, mw_stream_t*, uint32_t,
                                     uint64_t, int, uint32_t),
                          const char* fail) {
        // The dry walk leaves here, before the source or the ring is touched. By now k, blevel and
        // feed_state may already have moved for this frame, which is why the caller restores them.
        if (dry)
            return STEP_WOULD_FEED;
        int r = how ? how(c, m, sops, s, size, isodemux_v_pts(c, m, m->vno), ISODEMUX_DIR_BW, speed)
                    : fmt_isodemux_feed_p_b(c, m, sops, s, size);
        if (r < 0) {
            printk("%s", fail);
            return STEP_ERROR;
        }
        count += isodemux_unit(m);
        return STEP_ON;
    };
    switch (type) {
    case ISODEMUX_IDR: {
        // k has to be raised before the range is fetched, since the range asked for is the one
        // this IDR opens. It is odd when its length G is not a multiple of M; with M = 3, 30 is
        // not odd and 31 is.
        ++c->k;
        uint32_t a = 0, b = 0;
        fmt_isodemux_get_k_range(c, m, &a, &b, c->k);
        const uint32_t G = b - a;
        const bool odd = M && G % M != 0;
        const uint32_t v = m->vno;
        // The group just closed was the earliest one, so the play is over. With N = 15 and M = 3,
        // the first case takes an IDR at 4 to 13. Adding M to v, instead of taking it from N + 1,
        // keeps the unsigned compare from wrapping.
        if ((m->gop_phase == 1 && st == M && M + 1 <= v && v + M <= N + 1) ||
            (m->gop_phase == 0 && st == 2 * M && v == M)) {
            eos();
            both_end(m);
            return STEP_ON;
        }
        // Too little lies before this IDR for a jump by anchors, so the walk restarts at frame 0.
        // Starting with feed_state at M instead of 0 keeps the frames there from being skipped as
        // leading ones, and k goes to 0 because the visit to frame 0 raises it again.
        if (m->gop_phase == 0 && odd && st == M && 2 * M <= v && v <= N) {
            eos(false);
            st = M;
            m->vno = 0;
            c->k = 0;
            return STEP_ON;
        }
        bool do_feed = true;
        if (st == 0) {
            if (odd || G == 1)
                st = M;
        } else if (st == M || st + 1 == M) {
            if (!odd) {
                st = M + 1;
            } else {
                st = 0;
                eos();
                // jump_back steps off this IDR before it starts to count, so the raise made on
                // this visit has to be taken back by hand.
                if (c->k > 0)
                    --c->k;
                if (!jump(2))
                    return STEP_ERROR;
                do_feed = false;
            }
        } else if (st == 2 * M) {
            st = 0;
            eos();
            if (c->k > 0)
                --c->k;
            // One anchor more than in the case above, because this group had already run past a
            // second anchor when it met this IDR.
            if (!jump(3))
                return STEP_ERROR;
            do_feed = false;
        }
        if (!do_feed)
            return STEP_ON;
        const step_result r = feed(fmt_isodemux_feed_idr, "ISODEMUX backward(): cannot feed idr");
        if (r != STEP_ON)
            return r;
        if (m->misc_n && fmt_isodemux_backward_misc(c, m, sops, s, speed) < 0) {
            printk("ISODEMUX backward(): cannot feed misc");
            return STEP_ERROR;
        }
        ++m->vno;
        return STEP_ON;
    }
    case ISODEMUX_I: {
        if (st == M)
            st = M + 1;
        uint32_t a = 0, b = 0;
        fmt_isodemux_get_k_range(c, m, &a, &b, c->k);
        if (st == 0 && int64_t(b) - m->vno - 1 == int64_t(M)) {
            if (!jump(1))
                return STEP_ERROR;
            return STEP_ON;
        }
        const step_result r = feed(fmt_isodemux_feed_i, "ISODEMUX backward(): cannot feed i");
        if (r != STEP_ON)
            return r;
        ++m->vno;
        return STEP_ON;
    }
    case ISODEMUX_P:
        if (st == 2 * M) {
            st = 0;
            eos();
            const uint32_t v = m->vno;
            // The group is full, and vno decides what comes before it. With N = 15 and M = 3,
            // gop_phase 1 ends the play at a P frame at 13 or 16 and jumps from 19; otherwise 3
            // ends it, 15 and 18 restart at frame 0, and 21 jumps. The jump meets the second
            // anchor, the group's own and the one before: from 33 with anchors at 0, 15 and 30 it
            // lands on 0.
            if (m->gop_phase == 1) {
                if (v > N + 1 || (v - 1) % M != 0) {
                    if (!jump(3))
                        return STEP_ERROR;
                } else {
                    both_end(m);
                }
            } else if (v == M) {
                both_end(m);
            } else if (v > N + M || v % M != 0) {
                if (!jump(3))
                    return STEP_ERROR;
            } else {
                st = M;
                m->vno = 0;
                c->k = 0;
            }
            return STEP_ON;
        }
        if (st != M)
            ++st;
        // The level rule is asked for P frames too. A frame it turns down is stepped over, though
        // feed_state and blevel have already counted it.
        if (st >= M && isodemux_b_rule(m, c, level, speed)) {
            const step_result r = feed(nullptr, "ISODEMUX backward(): cannot feed p");
            if (r != STEP_ON)
                return r;
        }
        ++m->vno;
        return STEP_ON;
    case ISODEMUX_B:
        if (st < M) {
            ++st;
        } else {
            if (st >= M + 1)
                ++st;
            if (isodemux_b_rule(m, c, level, speed)) {
                const step_result r = feed(nullptr, "ISODEMUX backward(): cannot feed b");
                if (r != STEP_ON)
                    return r;
            }
        }
        ++m->vno;
        return STEP_ON;
    default:
        ++m->vno;
        return STEP_ON;
    }
}

// After a step: the window follows vno, and the end of the file sends the walk back.
bool after_step(group_walk& g)
{
    fmt_movie_t* m = g.m;
    if (ended(m))
        return true;
    // vno may stand one past the last frame here, and that must go to the end-of-file branch
    // below, not to a window load.
    if (m->vno < m->vcfno && !isodemux_v_in_win(g.c, m, m->vno)) {
        printk("Oops, backward load v! v %d, off_v %d", int(m->vno), int(g.c->off_v));
        if (fmt_isodemux_bw_load_v(g.c, m, g.iops, g.idx, 0) < 0) {
            printk(g.dry ? "ISODEMUX bw_chk_eos(): Cannot bw load v" : "ISODEMUX backward(): cannot bw load v");
            return false;
        }
    }
    // When N + M covers the whole table there is no earlier group to go to. Otherwise the jump
    // starts one past the last frame: up to M the group has met no second anchor, so two anchors
    // back is the start of the one before; past M it takes three.
    if (m->vno >= m->vcfno) {
        g.eos();
        if (uint64_t(m->N) + m->M >= m->vcfno) {
            both_end(m);
        } else {
            if (!g.jump(m->feed_state < uint32_t(m->M) + 1 ? 2 : 3))
                return false;
            m->feed_state = 0;
        }
    }
    return true;
}

// A walk never visits more steps than this without feeding: a table the walk cannot leave ends
// the batch instead of holding the player.
uint64_t step_budget(const fmt_movie_t* m) { return 4ull * m->vcfno + 64; }

// Returns 0 with size set and the source standing at the frame, 1 when the ring has no room, 2
// when the seek failed and m->err is set, -1 on other failures. Both messages are used as printk
// formats: bounds must take three unsigned values and seek_msg one int.
int frame_step(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops sops, mw_stream_t* s, isodemux_ops iops,
               mw_stream_t* idx, uint32_t& size, const char* bounds, const char* seek_msg)
{
    if (!isodemux_v_in_win(c, m, m->vno) && fmt_isodemux_bw_load_v(c, m, iops, idx, 0) < 0)
        return -1;
    const uint32_t w = isodemux_v_word(c, m, m->vno);
    size = isodemux_size(w);
    const uint32_t off = isodemux_v_off(c, m, m->vno);
    if (!isodemux_fits_ring(m, size, m->vno))
        return -1;
    if (!isodemux_ring_has_room(m, size))
        return 1;
    iso_rd src(sops, s);
    if (!src.seek(off)) {
        printk(seek_msg, src.last());
        m->err = 1;
        return 2;
    }
    if (uint64_t(off) + size > m->fsize) {
        printk(bounds, unsigned(off), unsigned(size), unsigned(m->fsize));
        return -1;
    }
    c->blevel = isodemux_level(w) == 0 ? 0 : c->blevel + 1;
    return 0;
}

} // namespace

int fmt_isodemux_bw_jump(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops iops, mw_stream_t* idx, uint32_t count)
{
    // Returns what jump_back does: 1 when a window was reloaded, 0 when not, -1 on failure.
    return jump_back(c, m, iops, idx, count, false, "ISODEMUX bw_jump(): cannot bw load v");
}

int fmt_isodemux_backward(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops sops, mw_stream_t* s,
                          isodemux_ops iops, mw_stream_t* idx, uint32_t n, uint32_t speed)
{
    group_walk g{c, m, sops, s, iops, idx, speed, false};
    // With n = 0 there is no target, and the batch runs until the ring is full, the play ends or
    // the step budget is spent.
    const uint64_t want = uint64_t(n) * (m->mode == 2 ? 2 : 1);
    for (uint64_t steps = 0; !(want && g.count >= want) && !ended(m); ++steps) {
        if (steps > step_budget(m))
            break;
        const step_result r = g.one();
        if (r == STEP_FULL)
            break;
        if (r == STEP_SEEK_FAILED)
            return 0;
        if (r == STEP_ERROR || !after_step(g))
            return -1;
    }
    // The look-ahead keeps the steps it walks up to the next frame to feed, so a unit due among
    // them would not come up again in the next call. It has to be written here.
    const int e = fmt_isodemux_bw_chk_eos(c, m, iops, idx, speed);
    if (e < 0)
        return -1;
    if (e == 1)
        fmt_put_eos_nal(m);
    return int(g.count);
}

int fmt_isodemux_bw_chk_eos(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops iops, mw_stream_t* idx,
                            uint32_t speed)
{
    if (ended(m))
        return 0;
    group_walk g{c, m, nullptr, nullptr, iops, idx, speed, true};
    for (uint64_t steps = 0; steps <= step_budget(m); ++steps) {
        // The snapshot is taken anew before each step, so only the step that would feed is undone.
        // Skipped frames and jumps before it stay done, and the next real walk starts right at the
        // frame to feed. The loaded window is not put back; a step reloads it when vno lies
        // outside.
        const uint32_t st = m->feed_state, vno = m->vno, bl = c->blevel;
        const int32_t k = c->k;
        const uint64_t vdts = m->vdts, adts = m->adts;
        const step_result r = g.one();
        if (r == STEP_WOULD_FEED) {
            m->feed_state = st;
            m->vno = vno;
            c->blevel = bl;
            c->k = k;
            m->vdts = vdts;
            m->adts = adts;
            return g.eos_due ? 1 : 0;
        }
        if (r == STEP_ERROR || !after_step(g))
            return -1;
        // Nothing is restored in this case: the movie stays ended, and the caller writes the
        // closing unit if one is due.
        if (ended(m))
            return g.eos_due ? 1 : 0;
    }
    return 0;
}

int fmt_isodemux_bw_i_idr(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops sops, mw_stream_t* s,
                          isodemux_ops iops, mw_stream_t* idx, uint32_t n, uint32_t speed)
{
    const uint64_t want = uint64_t(n) * (m->mode == 2 ? 2 : 1);
    uint64_t count = 0;
    for (uint64_t steps = 0; !(want && count >= want) && !ended(m) && steps <= step_budget(m); ++steps) {
        uint32_t size = 0;
        const int fs = frame_step(c, m, sops, s, iops, idx, size, "ISODEMUX bw_i_idr(): (vpos %x + vsize %x) > "
                                  "p_movie->fsize %x", "ISODEMUX bw_i_idr() p_source->seek fail %d");
        if (fs < 0)
            return -1;
        if (fs == 1)
            break;
        if (fs == 2)
            return 0;
        const uint32_t t = type_of(c, m, m->vno);
        const uint64_t pts = isodemux_v_pts(c, m, m->vno);
        int r = 0;
        if (t == ISODEMUX_IDR) {
            ++c->k;
            r = fmt_isodemux_feed_idr(c, m, sops, s, size, pts, ISODEMUX_DIR_BW, speed);
            // Each anchor is shown alone, so it gets its own end-of-stream unit at once.
            if (r == 0) {
                fmt_put_eos_nal(m);
                if (m->misc_n && fmt_isodemux_backward_misc(c, m, sops, s, speed) < 0) {
                    printk("ISODEMUX backward_idr(): cannot feed misc");
                    return -1;
                }
            }
        } else if (t == ISODEMUX_I) {
            r = fmt_isodemux_feed_i(c, m, sops, s, size, pts, ISODEMUX_DIR_BW, speed);
            if (r == 0)
                fmt_put_eos_nal(m);
        } else {
            // Not on an anchor: move to the one before, so the next step has one to show.
            printk("test error!");
            if (m->vno == 0)
                both_end(m);
            else if (jump_back(c, m, iops, idx, 1, false, "ISODEMUX bw_jump(): cannot bw load v") < 0)
                return -1;
            continue;
        }
        if (r < 0) {
            printk("ISODEMUX bw_i_idr(): cannot feed idr");
            return -1;
        }
        if (m->vno == 0) {
            both_end(m);
        } else {
            // Stepping one past the anchor makes jump_back meet it first, which takes back its
            // raise of k, and then the one before. With anchors at 0, 15 and 30, vno goes from 30
            // to 31 and then to 15.
            ++m->vno;
            if (jump_back(c, m, iops, idx, 2, false, "ISODEMUX bw_jump(): cannot bw load v") < 0) {
                printk("ISODEMUX bw_i_idr(): cannot bw jump idr");
                return -1;
            }
        }
        count += isodemux_unit(m);
        // A group walk that takes over later then starts a new group at this anchor.
        m->feed_state = 0;
    }
    return int(count);
}

int fmt_isodemux_backward_idr(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops sops, mw_stream_t* s,
                              isodemux_ops iops, mw_stream_t* idx, uint32_t n, uint32_t speed)
{
    const uint64_t want = uint64_t(n) * (m->mode == 2 ? 2 : 1);
    uint64_t count = 0;
    for (uint64_t steps = 0; !(want && count >= want) && !ended(m) && steps <= step_budget(m); ++steps) {
        uint32_t size = 0;
        const int fs = frame_step(c, m, sops, s, iops, idx, size, "ISODEMUX bw_idr(): (vpos %x + vsize %x) > "
                                  "p_movie->fsize %x", "fmt_isodemux_forward() p_source->seek fail %d");
        if (fs < 0)
            return -1;
        if (fs == 1)
            break;
        if (fs == 2)
            return 0;
        if (type_of(c, m, m->vno) != ISODEMUX_IDR) {
            printk("test error!");
            if (m->vno == 0)
                both_end(m);
            else if (jump_back(c, m, iops, idx, 1, true, "ISODEMUX bw_jump_idr(): cannot bw load v") < 0)
                return -1;
            continue;
        }
        const uint64_t g = uint64_t(m->N) * m->idr_interval;
        // The number of IDR intervals one shown frame stands for. With N = 15 and idr_interval = 2
        // an interval has 30 frames, so speed 120 gives 4. A speed below one interval, or an
        // interval of 0, gives 0 and is refused.
        const uint32_t jump_gap = g ? uint32_t(speed / g) : 0;
        if (jump_gap == 0) {
            printk("fmt_isodemux_backward_idr(): jump_gap == 0!!");
            m->err = 1;
            return 0;
        }
        ++c->k;
        // In this mode feed_state counts the IDRs since the last one shown: with a gap of 4, one
        // is fed at 0 and those at 1, 2 and 3 are only walked over. It stays in m between calls,
        // so the spacing holds across batches.
        if (m->feed_state == 0) {
            if (fmt_isodemux_feed_idr(c, m, sops, s, size, isodemux_v_pts(c, m, m->vno), ISODEMUX_DIR_BW, speed) <
                0) {
                printk("ISODEMUX bw_idr(): cannot feed idr");
                return -1;
            }
            fmt_put_eos_nal(m);
            count += isodemux_unit(m);
            if (m->misc_n && fmt_isodemux_backward_misc(c, m, sops, s, speed) < 0) {
                printk("ISODEMUX backward_idr(): cannot feed misc");
                return -1;
            }
        }
        if (m->vno == 0) {
            both_end(m);
        } else {
            ++m->vno;
            if (jump_back(c, m, iops, idx, 2, true, "ISODEMUX bw_jump_idr(): cannot bw load v") < 0) {
                printk("ISODEMUX bw_idr(): cannot bw jump idr");
                return -1;
            }
        }
        if (++m->feed_state >= jump_gap)
            m->feed_state = 0;
    }
    return int(count);
}

int fmt_isodemux_backward_misc(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops sops, mw_stream_t* s,
                               uint32_t speed)
{
    iso_rd src(sops, s);
    for (uint32_t i = 0; i < m->misc_n && i < ISODEMUX_MISC_MAX; ++i) {
        fmt_misc_track_t& t = m->misc[i];
        if (!t.bits || !t.mdelta || t.mpts == MAX_TIMESTAMP)
            continue;
        // The record that belongs to the current video frame's time. With vdelta 3000 and mdelta
        // 90000, frame 60 gives record 2. The records from mno down to this one are due now.
        const uint32_t mm = uint32_t(double(m->vno) * m->vdelta / t.mdelta);
        if (!(t.mno > mm && t.mcfno > mm))
            continue;
        // Only records whose number is a multiple of r are fed, which thins them out as speed
        // rises: with the same deltas, speed 60 gives 3.
        const uint32_t r = uint32_t(double(speed) * m->vdelta / t.mdelta + 1.0);
        // mcfno is above mm here and so at least 1, which keeps the subtraction from wrapping.
        t.mno = std::min(t.mno, t.mcfno - 1);
        while (t.mno >= mm && t.mpts != MAX_TIMESTAMP) {
            // Without a descriptor the track stops here with mno unchanged, so the record is tried
            // again on a later call.
            bits_info_t* d = iavobj_get_desc_wp(int(t.bits));
            if (!d)
                break;
            if (!isodemux_m_in_win(c, m, i, t.mno)) {
                printk("ASSERT! Miss misc[%u]. off_m %d, mno %d", unsigned(i), int(c->off_m[i]), int(t.mno));
                break;
            }
            const uint32_t size = isodemux_m_size(c, m, i, t.mno), off = isodemux_m_off(c, m, i, t.mno);
            if (uint64_t(off) + size > m->fsize) {
                printk("fmt_isodemux_backward_misc(): (mpos %x + msize %x) > p_movie->fsize %x", unsigned(off),
                       unsigned(size), unsigned(m->fsize));
                if (t.mno % r != 0)
                    printk("mno %u, mcfno %u", unsigned(t.mno), unsigned(t.mcfno));
                return -1;
            }
            if (t.mno % r == 0) {
                if (!src.seek(off)) {
                    printk("fmt_isodemux_backward_misc() p_source->seek fail %d", src.last());
                    // The callers take only a negative result as failure, so after a failed seek
                    // they carry on, with m->err left set.
                    m->err = 1;
                    return 0;
                }
                if (fmt_demux_feed_misc(m, sops, s, size, d, i) < 0) {
                    printk("fmt_isodemux_backward_misc(): cannot feed misc");
                    return -1;
                }
            }
            // mno is unsigned, and with mm = 0 the loop condition would hold for any value, so
            // record 0 has to end the track before the decrement.
            if (t.mno == 0) {
                t.mpts = MAX_TIMESTAMP;
                printk("misc[%u] end", unsigned(i));
                break;
            }
            --t.mno;
            t.mpts = t.mpts_ini + uint64_t(t.mno) * t.mdelta;
        }
    }
    return 0;
}
