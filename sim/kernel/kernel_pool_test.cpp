// Memory pools over caller memory: fixed-size exhaustion and waiting, variable-size fragmentation
// and the largest free block, and the list of a variable pool's free holes.
#include "sim/kernel/kernel_test_scenario.h"

#include <cstring>
#include <string>

#include "sim/kernel/kernel.h"
#include "sim/machine/clock.h"
#include "sim/soc/regs.h"

namespace ktest {
namespace kernel_pool_test {

// Drives fixed-size and variable-size memory pools from a test body and from the tasks it starts,
// and states the trace that must result. A body creates its own pool, uses up memory, lets tasks
// wait and releases blocks in a chosen order. Expected lines begin with the time in milliseconds,
// so both the order and the moment of a release are checked. The started tasks outrank the body,
// so a waiter served by a release runs before the releasing call returns to the body. Pool ids are
// reused between scenarios, so a scenario needs a kernel in which its ids are free.
alignas(16) uint8_t pool_mpf_mem[256];
// Backs pool 10 in three scenarios, so none of them may rely on what the bytes hold at the start.
// Request sizes are tuned to the 1024 bytes: mpl_waiting takes 500 and 400 so that neither of its
// waiters fits in the remainder.
alignas(16) uint8_t pool_mpl_mem[1024];

// Tests only the first byte of a block against a half-open range: in a 256-byte array offset 255
// is inside and 256 is not. The addresses are compared as integers because C++ does not specify
// the order of pointers into unrelated objects.
bool inside(const void* p, const void* base, size_t size)
{
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(base);
    return a >= b && a < b + size;
}

// Lets a scenario check an address or a size without putting the value itself, which depends on
// the pool's layout, into a trace line.
const char* yes(bool b) { return b ? "yes" : "no"; }

// The task lambdas that read a body's locals without capturing them need those locals to be
// static, as with the block array b in the first scenario.
const scenario pool_scenarios[] = {
    {
        .name = "mpf_exhaustion_and_waiting",
        .body =
            [] {
                // Three blocks of 24 bytes are 72 bytes of payload, far below the 256 available,
                // so the pool runs out by its block count and not by the size of the array.
                T_CMPF c{.mpfatr = TA_TFIFO, .blkcnt = 3, .blksz = 24, .mpf = pool_mpf_mem};
                OK(cre_mpf(9, &c));
                static VP b[3];
                for (VP& x : b)
                    OK(get_mpf(9, &x));
                bool distinct = b[0] != b[1] && b[1] != b[2] && b[0] != b[2];
                bool in_pool = true;
                for (VP x : b) {
                    in_pool = in_pool && inside(x, pool_mpf_mem, sizeof pool_mpf_mem);
                    // Writes the full 24 bytes of each block, so bookkeeping kept inside a block
                    // that is in use would be overwritten before the later calls depend on it.
                    std::memset(x, 0xa5, 24);
                }
                trace("M:blocks distinct %s in pool %s", yes(distinct), yes(in_pool));
                VP x = nullptr;
                // A poll on an empty pool reports E_TMOUT without waiting, so the line still
                // carries time 0.
                trace("M:pget empty %s", er_str(pget_mpf(9, &x)).c_str());
                T_RMPF r{};
                OK(ref_mpf(9, &r));
                trace("M:free %u", unsigned(r.fblkcnt));
                // A queues before B, so in this TA_TFIFO pool it is first in line. It must receive
                // exactly b[1], since that is the one block the body gives back while A waits.
                start(10, [](VP_INT) {
                    VP got = nullptr;
                    ER er = get_mpf(9, &got);
                    trace("A:%s b1 %s", er_str(er).c_str(), yes(got == b[1]));
                    // Holding the block for 7 ms outlasts B's limit of 5 ms, so B cannot be
                    // rescued by A's release. The block is back at 7, before the body resumes at
                    // 10.
                    OK(dly_tsk(7));
                    OK(rel_mpf(9, got));
                });
                start(11, [](VP_INT) {
                    VP got = nullptr;
                    trace("B:%s", er_str(tget_mpf(9, &got, 5)).c_str());
                });
                OK(ref_mpf(9, &r));
                trace("M:waiter %s", yes(r.wtskid != 0));
                OK(rel_mpf(9, b[1]));
                OK(dly_tsk(10));
                static uint8_t foreign[24];
                trace("M:rel foreign %s", er_str(rel_mpf(9, foreign)).c_str());
                OK(rel_mpf(9, b[0]));
                OK(rel_mpf(9, b[2]));
                // The count is 3 again only because A returned b[1] at 7; the body itself has just
                // released b[0] and b[2]. The refused foreign address must not have changed it.
                OK(ref_mpf(9, &r));
                trace("M:free %u", unsigned(r.fblkcnt));

                // A null mpf leaves the memory to the kernel. With a single block, the order in
                // which the waiters are served is fully visible.
                T_CMPF p{.mpfatr = TA_TPRI, .blkcnt = 1, .blksz = 16, .mpf = nullptr};
                OK(cre_mpf(10, &p));
                VP only = nullptr;
                OK(get_mpf(10, &only));
                std::memset(only, 0x5a, 16);
                // C queues first at priority 12 and D second at 11. TA_TPRI goes by priority (the
                // lower number is higher), so D is served first despite arriving later.
                start(12, [](VP_INT) {
                    VP got = nullptr;
                    trace("C:%s", er_str(get_mpf(10, &got)).c_str());
                    OK(rel_mpf(10, got));
                });
                start(11, [](VP_INT) {
                    VP got = nullptr;
                    trace("D:%s", er_str(get_mpf(10, &got)).c_str());
                    OK(rel_mpf(10, got));
                });
                // One release serves both waiters: D gets the block, runs and releases it, which
                // passes it to C. Both finish before this call returns, as both outrank the body.
                OK(rel_mpf(10, only));
            },
        .expected = {"0 M:blocks distinct yes in pool yes", "0 M:pget empty E_TMOUT", "0 M:free 0", "0 M:waiter yes",
                     "0 A:E_OK b1 yes", "5 B:E_TMOUT", "10 M:rel foreign E_PAR", "10 M:free 3", "10 D:E_OK",
                     "10 C:E_OK"},
    },
    {
        // The pool is filled with equal blocks, then blocks 1 and 3 are freed: the free total is
        // two blocks (plus whatever remainder never fitted one) but the largest free piece is one
        // block, so a two-block request fails. Freeing block 2 joins the three into one piece.
        // Sizes are in units of what one block costs the pool, so the kernel's own overhead per
        // block does not matter.
        .name = "mpl_fragmentation_and_largest_block",
        .body =
            [] {
                T_CMPL c{.mplatr = TA_TFIFO, .mplsz = sizeof pool_mpl_mem, .mpl = pool_mpl_mem};
                OK(cre_mpl(10, &c));
                T_RMPL r{};
                OK(ref_mpl(10, &r));
                // Baseline for the rest of the scenario: the cost of a block is derived from it,
                // and the pool must return to this total at the end.
                const SIZE f0 = r.fmplsz;
                trace("M:fresh: total == largest %s, <= size %s", yes(r.fmplsz == r.fblksz),
                      yes(f0 <= sizeof pool_mpl_mem && f0 >= sizeof pool_mpl_mem / 2));
                static VP blk[64];
                int n = 0;
                // The index test comes first, so blk[64] is never touched. Blocks of 64 bytes fit
                // at most 16 times into 1024, so it is the failing poll that ends the loop. The
                // fill value changes with n, which gives neighbouring blocks different contents.
                while (n < 64 && pget_mpl(10, 64, &blk[n]) == E_OK) {
                    std::memset(blk[n], 0x11 * (n % 15), 64);
                    n++;
                }
                OK(ref_mpl(10, &r));
                const SIZE rest = r.fmplsz;
                // Average space taken per block, overhead included. If 16 blocks used up 1024
                // bytes, cost would be 64 and rest 0.
                const SIZE cost = (f0 - rest) / SIZE(n);
                bool in_pool = true;
                for (int i = 0; i < n; i++)
                    in_pool = in_pool && inside(blk[i], pool_mpl_mem, sizeof pool_mpl_mem);
                trace("M:filled: enough blocks %s, cost covers the block %s, in pool %s", yes(n >= 8),
                      yes(cost >= 64), yes(in_pool));
                // Block 2 stays allocated between the two freed ones and keeps them apart. Freeing
                // neighbours here would give one larger hole and defeat the check.
                OK(rel_mpl(10, blk[1]));
                OK(rel_mpl(10, blk[3]));
                OK(ref_mpl(10, &r));
                // The never-used remainder is a free piece too, so the largest piece is whichever
                // is bigger, one block's cost or rest.
                trace("M:holes: total %s, largest %s", yes(r.fmplsz == 2 * cost + rest),
                      yes(r.fblksz == std::max(cost, rest)));
                VP big = nullptr;
                // The size is more than one freed block can hold but fits in two joined ones. At a
                // cost of 64 the request is 128: the free total of 128 would cover it, but the
                // largest piece is 64, so the poll fails.
                trace("M:two blocks %s", er_str(pget_mpl(10, UINT(cost + 64), &big)).c_str());
                OK(rel_mpl(10, blk[2]));
                OK(ref_mpl(10, &r));
                trace("M:joined: total %s, largest %s", yes(r.fmplsz == 3 * cost + rest),
                      yes(r.fblksz == std::max(3 * cost, rest)));
                // The same request now succeeds, since blocks 1 to 3 form one piece of 3 * cost,
                // 192 at a cost of 64.
                trace("M:two blocks %s", er_str(pget_mpl(10, UINT(cost + 64), &big)).c_str());
                OK(rel_mpl(10, big));
                // Blocks 1 to 3 are already free, so the loops skip them. Blocks 0 and 4 border
                // the joined piece on either side.
                for (int i : {0, 4})
                    OK(rel_mpl(10, blk[i]));
                for (int i = 5; i < n; i++)
                    OK(rel_mpl(10, blk[i]));
                OK(ref_mpl(10, &r));
                trace("M:all free: total %s largest %s", yes(r.fmplsz == f0), yes(r.fblksz == f0));
                // The address is a valid pool address, even the start of a block once handed out,
                // but nothing is allocated there now, so it is refused like a foreign one.
                trace("M:rel twice %s", er_str(rel_mpl(10, blk[0])).c_str());
                static uint8_t foreign[64];
                trace("M:rel foreign %s", er_str(rel_mpl(10, foreign)).c_str());
                trace("M:size 0 %s", er_str(pget_mpl(10, 0, &big)).c_str());
            },
        .expected = {"0 M:fresh: total == largest yes, <= size yes",
                     "0 M:filled: enough blocks yes, cost covers the block yes, in pool yes",
                     "0 M:holes: total yes, largest yes", "0 M:two blocks E_TMOUT", "0 M:joined: total yes, largest yes",
                     "0 M:two blocks E_OK", "0 M:all free: total yes largest yes", "0 M:rel twice E_PAR",
                     "0 M:rel foreign E_PAR", "0 M:size 0 E_PAR"},
    },
    {
        // The diagnostics list a pool's free holes in address order, neighbours joined, and count
        // them all even when the caller's buffer holds fewer.
        .name = "mpl_holes",
        .body =
            [] {
                T_CMPL c{.mplatr = TA_TFIFO, .mplsz = sizeof pool_mpl_mem, .mpl = pool_mpl_mem};
                OK(cre_mpl(10, &c));
                static VP blk[6];
                for (VP& b : blk)
                    OK(pget_mpl(10, 64, &b));
                // The order differs from address order on purpose, so a list in order of release
                // would fail the checks below. Blocks 0, 2 and 5 stay allocated and separate the
                // holes.
                for (int i : {4, 1, 3})
                    OK(rel_mpl(10, blk[i]));
                auto* const end = pool_mpl_mem + sizeof pool_mpl_mem;
                // The same array seen as byte pointers, since pointer subtraction is not possible
                // on the void pointers in blk.
                auto* const b = reinterpret_cast<uint8_t* const*>(blk);
                T_VMPLHOLE h[4]{};
                UINT n = 0;
                OK(vref_mpl_holes(10, h, 4, &n));
                trace("M:%u holes", unsigned(n));
                // The distance to the next block's start gives the hole's expected size, whatever
                // overhead the kernel adds per block.
                trace("M:block 1 %s", yes(h[0].addr == blk[1] && h[0].size == SIZE(b[2] - b[1])));
                trace("M:blocks 3-4 joined %s", yes(h[1].addr == blk[3] && h[1].size == SIZE(b[5] - b[3])));
                // The third hole is the space never handed out: it lies above block 5 and must
                // reach exactly to the end of the array.
                auto* const tail = static_cast<uint8_t*>(h[2].addr);
                trace("M:tail %s", yes(tail > b[5] && tail + h[2].size == end));
                T_VMPLHOLE two[3]{};
                // Marker in the element past the stated maximum of 2. It must survive, while the
                // count still reports all 3 holes.
                two[2].size = 12345;
                OK(vref_mpl_holes(10, two, 2, &n));
                trace("M:max 2: count %u, third untouched %s", unsigned(n), yes(two[2].size == 12345));
                // A null buffer is accepted together with a maximum of 0, which asks for the count
                // alone; with a maximum of 1 it is refused further down.
                OK(vref_mpl_holes(10, nullptr, 0, &n));
                trace("M:count only %u", unsigned(n));
                trace("M:no count %s", er_str(vref_mpl_holes(10, h, 4, nullptr)).c_str());
                trace("M:no buffer %s", er_str(vref_mpl_holes(10, nullptr, 1, &n)).c_str());
                trace("M:no pool %s", er_str(vref_mpl_holes(11, h, 4, &n)).c_str());
                trace("M:id 0 %s", er_str(vref_mpl_holes(0, h, 4, &n)).c_str());
                VP rest = nullptr;
                // Small 8-byte requests use up the three holes until nothing is left. The blocks
                // are not kept, as only the empty list afterwards matters.
                while (pget_mpl(10, 8, &rest) == E_OK) {
                }
                OK(vref_mpl_holes(10, h, 4, &n));
                trace("M:full %u holes", unsigned(n));
            },
        .expected = {"0 M:3 holes", "0 M:block 1 yes", "0 M:blocks 3-4 joined yes", "0 M:tail yes",
                     "0 M:max 2: count 3, third untouched yes", "0 M:count only 3", "0 M:no count E_PAR",
                     "0 M:no buffer E_PAR", "0 M:no pool E_NOEXS", "0 M:id 0 E_ID", "0 M:full 0 holes"},
    },
    {
        // A task waiting for a variable block gets it once enough is freed; a timed one gives up.
        .name = "mpl_waiting",
        .body =
            [] {
                T_CMPL c{.mplatr = TA_TFIFO, .mplsz = sizeof pool_mpl_mem, .mpl = pool_mpl_mem};
                OK(cre_mpl(10, &c));
                static VP a, b;
                // 500 and 400 leave at most 124 of 1024 bytes, so neither 600 nor 700 can be met
                // and both tasks have to wait.
                OK(get_mpl(10, 500, &a));
                OK(get_mpl(10, 400, &b));
                start(10, [](VP_INT) {
                    VP got = nullptr;
                    ER er = get_mpl(10, 600, &got);
                    trace("W:%s", er_str(er).c_str());
                    if (er == E_OK)
                        std::memset(got, 0, 600);
                });
                start(10, [](VP_INT) {
                    VP got = nullptr;
                    trace("T:%s", er_str(tget_mpl(10, 700, &got, 5)).c_str());
                });
                OK(dly_tsk(10));
                trace("M:free b");
                // Without a, at most 1024 - 500 = 524 bytes are free, still short of W's 600, so
                // no task line may appear between the two releases.
                OK(rel_mpl(10, b));
                trace("M:free a");
                // Now the whole pool is free and W gets its block before this call returns. T left
                // the queue at 5, so no waiter remains.
                OK(rel_mpl(10, a));
                T_RMPL r{};
                OK(ref_mpl(10, &r));
                trace("M:waiter %s", yes(r.wtskid != 0));
            },
        .expected = {"5 T:E_TMOUT", "10 M:free b", "10 M:free a", "10 W:E_OK", "10 M:waiter no"},
    },
    {
        // A pool serves its waiters in queue order. When a priority change brings a waiter whose
        // request fits to the head of a TA_TPRI queue, it gets its block at once instead of
        // staying behind the larger request it used to wait behind.
        .name = "mpl_priority_change_reorders_and_serves",
        .body =
            [] {
                T_CMPL c{.mplatr = TA_TPRI, .mplsz = 64, .mpl = nullptr};
                OK(cre_mpl(10, &c));
                static VP mine;
                // Leaves 16 of the 64 bytes. A's 32 does not fit; B's 8 would, but B arrives
                // behind A at a lower priority and has to wait.
                OK(pget_mpl(10, 48, &mine));
                const ID a = start(10, [](VP_INT) {
                    VP got = nullptr;
                    trace("A:%s", er_str(get_mpl(10, 32, &got)).c_str());
                });
                const ID b = start(12, [](VP_INT) {
                    VP got = nullptr;
                    trace("B:%s", er_str(get_mpl(10, 8, &got)).c_str());
                });
                T_RMPL r{};
                OK(ref_mpl(10, &r));
                trace("M:head is A %s", r.wtskid == a ? "yes" : "no");
                // Priority 8 puts B ahead of A. B is served and runs inside this call, so its line
                // precedes "M:changed".
                OK(chg_pri(b, 8));
                trace("M:changed");
                // Returning the 48 bytes makes room for A's 32 even though B still keeps its
                // block.
                OK(rel_mpl(10, mine));
                OK(ref_mpl(10, &r));
                trace("M:waiter %d", int(r.wtskid));
            },
        .expected = {"0 M:head is A yes", "0 B:E_OK", "0 M:changed", "0 A:E_OK", "0 M:waiter 0"},
    },
    {
        // Freed blocks join their free neighbours on both sides and at both ends of the pool, so
        // once all is back the whole pool is one block again; a request larger than the pool can
        // never be met and is refused.
        .name = "mpl_coalescing_and_request_sizes",
        .body =
            [] {
                T_CMPL c{.mplatr = TA_TFIFO, .mplsz = 256, .mpl = nullptr};
                OK(cre_mpl(10, &c));
                static VP b[4];
                for (VP& x : b)
                    OK(pget_mpl(10, 64, &x));
                // Each size is written with a leading space, which is why the format below has
                // none after its colon. The index is limited to 4 as well as n, because n may
                // count more holes than the buffer holds.
                auto holes = [] {
                    T_VMPLHOLE h[4]{};
                    UINT n = 0;
                    OK(vref_mpl_holes(10, h, 4, &n));
                    std::string s;
                    for (UINT i = 0; i < n && i < 4; i++)
                        s += " " + std::to_string(h[i].size);
                    return s;
                };
                // The order covers the cases of joining: 0 and 2 have no free neighbour, 3 joins 2
                // (64 and 128), and 1 closes the gap between both pieces (64 + 64 + 128 = 256).
                for (int i : {0, 2, 3, 1}) {
                    OK(rel_mpl(10, b[i]));
                    trace("M:free %d:%s", i, holes().c_str());
                }
                VP big = nullptr;
                trace("M:get 257 %s", er_str(pget_mpl(10, 257, &big)).c_str());
                // Refused at time 0 despite the 10 ms limit: waiting could not help, as the pool
                // holds only 256 bytes in all.
                trace("M:tget 257 %s", er_str(tget_mpl(10, 257, &big, 10)).c_str());
                trace("M:get 256 %s", er_str(pget_mpl(10, 256, &big)).c_str());
                // The pool is now one allocated block of 256 bytes, and b[1] points into its
                // middle. An address inside a block but not at its start is refused.
                trace("M:double free %s", er_str(rel_mpl(10, b[1])).c_str());
            },
        .expected = {"0 M:free 0: 64", "0 M:free 2: 64 64", "0 M:free 3: 64 128", "0 M:free 1: 256",
                     "0 M:get 257 E_PAR", "0 M:tget 257 E_PAR", "0 M:get 256 E_OK", "0 M:double free E_PAR"},
    },
};

// Makes one test of each table entry. The last argument supplies the test names, which gtest
// requires to be unique within the suite, so no two scenarios may share a name.
INSTANTIATE_TEST_SUITE_P(pool, scenario_test, testing::ValuesIn(pool_scenarios), scenario_name);

} // namespace kernel_pool_test
} // namespace ktest
