#include "sim/world/log_mirror.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/board/sd_board.h"
#include "sim/machine/clock.h"
#include "sim/machine/machine_kernel.h"
#include "sim/soc/regs.h"
#include "sim/world/scenario.h"

namespace log_mirror_test {

constexpr uint32_t CORE_LOG = 0xc00a0000u;
constexpr uint32_t SIZE = 0x20000u;
// The firmware's print record and the words of it a debugger reads.
constexpr uint32_t RECORD = 0xc0770000u;
constexpr uint32_t RECORD_SIZE = 4672;
constexpr uint32_t REC_CORE_BASE = 512;
constexpr uint32_t REC_CORE_SIZE = 516;
constexpr uint32_t REC_CORE_WR = 524;

void put_le32(uint32_t phys, uint32_t v)
{
    auto* p = static_cast<uint8_t*>(dram_virt(phys));
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// Captures what the mirror writes.
class capture {
public:
    capture() : f_(open_memstream(&buf_, &len_)) {}
    ~capture()
    {
        std::fclose(f_);
        std::free(buf_);
    }
    FILE* file() { return f_; }
    std::string text()
    {
        std::fflush(f_);
        return std::string(buf_, len_);
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    FILE* f_;
};

// The firmware's side: a writer appending to the ring and keeping its record as the print
// service does.
struct writer {
    uint32_t wr = 0;

    char* ring() { return static_cast<char*>(dram_virt(CORE_LOG)); }
    void record(uint32_t base, uint32_t size, uint32_t at)
    {
        put_le32(RECORD + REC_CORE_BASE, base);
        put_le32(RECORD + REC_CORE_SIZE, size);
        put_le32(RECORD + REC_CORE_WR, at);
    }
    void unset() { std::memset(dram_virt(RECORD), 0, RECORD_SIZE); }
    // The print service's start: the ring cleared, the write offset at its start.
    void clear()
    {
        std::memset(ring(), 0, SIZE);
        wr = 0;
        record(CORE_LOG, SIZE, wr);
    }
    // A line that ends exactly at the ring's end leaves wr at SIZE; the next starts at 0.
    void put(const std::string& text)
    {
        for (char c : text) {
            if (wr >= SIZE)
                wr = 0;
            ring()[wr++] = c;
        }
        record(CORE_LOG, SIZE, wr);
    }
};

// What the mirror shows of text the firmware stored.
std::string shown(const std::string& stored)
{
    std::string s;
    for (size_t i = 0; i < stored.size(); i++)
        if (!(stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n'))
            s.push_back(stored[i]);
    return s;
}

class LogMirror : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::clock_reset();
        fw.unset();
        fw.clear();
    }
    void TearDown() override { sim::log_mirror_stop(); }
    void look() { sim::clock_advance(10 * sim::MS); }

    capture out;
    writer fw;
};

TEST_F(LogMirror, NothingBeforeTheLogHoldsText)
{
    sim::log_mirror_start(out.file());
    for (int i = 0; i < 5; i++)
        look();
    EXPECT_EQ(out.text(), "");
}

TEST_F(LogMirror, AppendedTextAppearsAtTheNextLook)
{
    sim::log_mirror_start(out.file());
    fw.put("Branch: HEAD\r\n");
    EXPECT_EQ(out.text(), "") << "not before the look";
    look();
    EXPECT_EQ(out.text(), "Branch: HEAD\n");
    fw.put("Built: x\r\n\r\nhalf ");
    look();
    fw.put("line\r\n");
    look();
    look();
    EXPECT_EQ(out.text(), "Branch: HEAD\nBuilt: x\n\nhalf line\n");
}

TEST_F(LogMirror, CrLfSplitAcrossLooks)
{
    sim::log_mirror_start(out.file());
    fw.put("a\r");
    look();
    fw.put("\nb\rc\r\n");
    look();
    EXPECT_EQ(out.text(), "a\nb\rc\n");
}

// The ring wraps inside a line, and a line ends exactly at the ring's end.
TEST_F(LogMirror, RingWrap)
{
    sim::log_mirror_start(out.file());
    const std::string filler(1000, 'f');
    std::string expected;
    while (SIZE - fw.wr > 1002) {
        fw.put(filler + "\r\n");
        expected += filler + "\n";
    }
    look();
    const std::string last(SIZE - fw.wr - 2, 'L');
    fw.put(last + "\r\n");
    ASSERT_EQ(fw.wr % SIZE, 0u);
    look();
    fw.put("next\r\n");
    look();
    expected += last + "\nnext\n";
    EXPECT_EQ(out.text(), expected);
    // Old text overwritten by new text that partly equals it is still shown whole.
    fw.put(std::string(1000, 'f') + "g\r\n");
    look();
    EXPECT_EQ(out.text(), expected + std::string(1000, 'f') + "g\n");
}

TEST_F(LogMirror, LineCrossingTheEnd)
{
    sim::log_mirror_start(out.file());
    const std::string filler(1000, 'f');
    while (SIZE - fw.wr > 1002)
        fw.put(filler + "\r\n");
    look();
    const size_t before = out.text().size();
    const std::string crossing = std::string(1500, 'c') + "\r\n";
    fw.put(crossing);
    ASSERT_LT(fw.wr, 1502u);
    fw.put("after\r\n");
    look();
    EXPECT_EQ(out.text().substr(before), std::string(1500, 'c') + "\nafter\n");
}

// The print service clears the log when it starts; its writer begins again at the ring's start.
TEST_F(LogMirror, ClearedLogStartsOver)
{
    sim::log_mirror_start(out.file());
    fw.put("first boot\r\n");
    look();
    fw.clear();
    look();
    fw.put("second\r\n");
    look();
    EXPECT_EQ(out.text(), "first boot\nsecond\n");
}

TEST_F(LogMirror, OldTextInDramIsNotShown)
{
    fw.put("left from before\r\n");
    sim::log_mirror_start(out.file());
    look();
    EXPECT_EQ(out.text(), "");
    fw.clear();
    fw.put("fresh\r\n");
    look();
    EXPECT_EQ(out.text(), "fresh\n");
}

TEST_F(LogMirror, StopDrainsWithoutWaiting)
{
    sim::log_mirror_start(out.file());
    fw.put("at the end\r\n");
    sim::log_mirror_stop();
    EXPECT_EQ(out.text(), "at the end\n");
    fw.put("after stop\r\n");
    look();
    EXPECT_EQ(out.text(), "at the end\n");
    EXPECT_FALSE(sim::clock_next().has_value()) << "no look left on the clock";
}

TEST_F(LogMirror, LooksDoNotKeepTheMachineAlive)
{
    sim::log_mirror_start(out.file());
    EXPECT_TRUE(sim::clock_next().has_value());
    EXPECT_FALSE(sim::clock_has_live_events());
}

// A line whose length divides the ring's size, printed until the ring has wrapped several times:
// after the first turn every copy lands on bytes that already hold the same text. Each copy
// appears exactly once, however the copies fall between looks (up to one byte short of a whole
// ring per look).
TEST_F(LogMirror, RepeatedLineAcrossWraps)
{
    const std::string line = "0123456789abcd\r\n";
    static_assert(SIZE % 16 == 0);
    const uint32_t per_ring = SIZE / uint32_t(line.size());
    const std::vector<uint32_t> batches = {1000, per_ring - 1000, 1, 1, per_ring - 1, 5000, 0, 3333, 1};
    sim::log_mirror_start(out.file());
    uint32_t total = 0;
    for (uint32_t n : batches) {
        for (uint32_t i = 0; i < n; i++)
            fw.put(line);
        total += n;
        look();
        ASSERT_EQ(out.text().size(), size_t(total) * (line.size() - 1)) << "after " << total << " copies";
    }
    std::string expected;
    for (uint32_t i = 0; i < total; i++)
        expected += shown(line);
    EXPECT_EQ(out.text(), expected);
}

// A record that describes no log shows nothing, whatever the ring holds; once the service sets
// it up, its log is followed from the start.
TEST_F(LogMirror, NothingUntilTheRecordIsSetUp)
{
    struct Case {
        const char* name;
        uint32_t base;
        uint32_t size;
        uint32_t wr;
    };
    const Case cases[] = {
        {"all zero", 0, 0, 0},
        {"no size", CORE_LOG, 0, 0},
        {"write offset past the end", CORE_LOG, SIZE, SIZE + 1},
        {"ring outside DRAM", 0x10000000u, SIZE, 5},
        {"ring crossing the end of DRAM", 0xc7fff000u, SIZE, 5},
    };
    fw.unset();
    std::memcpy(fw.ring(), "stale\r\n", 7);
    sim::log_mirror_start(out.file());
    for (const Case& c : cases) {
        fw.record(c.base, c.size, c.wr);
        look();
        EXPECT_EQ(out.text(), "") << c.name;
    }
    fw.clear();
    fw.put("up\r\n");
    look();
    EXPECT_EQ(out.text(), "up\n");
    // Gone again (the machine's memory cleared), then set up anew.
    fw.unset();
    look();
    fw.clear();
    fw.put("again\r\n");
    look();
    EXPECT_EQ(out.text(), "up\nagain\n");
}

// The service starts its log afresh between two looks: the ring cleared, the write offset back
// at its start, and new text already written, ending before, at or past where the old text did.
TEST_F(LogMirror, RestartedLogIsShownFromItsStart)
{
    struct Case {
        const char* name;
        std::vector<std::string> before;  // one look after each
        std::string after;
    };
    const Case cases[] = {
        {"shorter", {std::string(100, 'o') + "\r\n"}, "new\r\n"},
        {"same length", {"aaaa\r\n"}, "bbbb\r\n"},
        {"past the old end", {"old\r\n"}, std::string(300, 'n') + "\r\nmore\r\n"},
        {"old text wrapped", {std::string(SIZE - 10, 'w') + "\r\n", std::string(50, 'x') + "\r\n"}, "boot\r\n"},
    };
    for (const Case& c : cases) {
        capture cap;
        fw.clear();
        sim::log_mirror_start(cap.file());
        std::string stored;
        for (const std::string& text : c.before) {
            fw.put(text);
            look();
            stored += text;
        }
        fw.clear();
        fw.put(c.after);
        look();
        fw.put("then\r\n");
        look();
        sim::log_mirror_stop();
        EXPECT_EQ(cap.text(), shown(stored + c.after + "then\r\n")) << c.name;
    }
}

// The writer gets more than a whole ring ahead between two looks: the mirror says how much it
// lost and goes on from the oldest whole line the ring still holds.
TEST_F(LogMirror, WholeRingBehindIsReported)
{
    sim::log_mirror_start(out.file());
    fw.put("head\r\npartial");
    look();
    ASSERT_EQ(out.text(), "head\npartial");
    std::string stream = "\r\n";
    char buf[32];
    for (int i = 0; stream.size() < SIZE + SIZE / 3; i++) {
        std::snprintf(buf, sizeof(buf), "line %06d\r\n", i);
        stream += buf;
    }
    fw.put(stream);
    look();
    // What is left is the last ring's worth of the stream, from its first whole line.
    const size_t oldest = stream.size() - SIZE;
    const size_t first_line = stream.find('\n', oldest) + 1;
    const std::string expected = "head\npartial\n[log mirror: " + std::to_string(first_line) + " bytes lost]\n" +
                                 shown(stream.substr(first_line));
    EXPECT_EQ(out.text(), expected);
    fw.put("after\r\n");
    look();
    EXPECT_EQ(out.text(), expected + "after\n");
}

// A stop unwinds the tasks' stacks, and the firmware's destructors on them print the refusals of
// a kernel that no longer runs: the chip stopped before that, so the log ends where it stopped.
TEST_F(LogMirror, TextStoredAfterTheStopBeganIsNotShown)
{
    sim::log_mirror_start(out.file());
    fw.put("format d\r\nhalf");
    sim::machine_request_stop(9, "a strict model's refusal");
    fw.put(" line\r\nrel_mpl() failed in rel_align_buf\r\n");
    sim::log_mirror_stop();
    sim::machine_begin();
    EXPECT_EQ(out.text(), "format d\nhalf");
    // The next run's mirror looks again.
    capture next;
    sim::log_mirror_start(next.file());
    fw.put("next run\r\n");
    look();
    sim::log_mirror_stop();
    EXPECT_EQ(next.text(), "next run\n");
}

// A script's "when" step: what it takes, and what it refuses.
TEST(ScenarioWhen, ParsesTheTextTheDelayAndTheAction)
{
    std::vector<sim::scenario_step> steps;
    std::string error;
    ASSERT_TRUE(sim::scenario_parse("5 when \"program pri to\" +0.25 power cut\n"
                                    "6 when \"a \\\"quoted\\\" line\\n\" card eject\n",
                                    "s", steps, error))
        << error;
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].at, 5 * sim::SEC);
    EXPECT_EQ(steps[0].watch, "program pri to");
    EXPECT_EQ(steps[0].after, 250 * sim::MS);
    EXPECT_EQ(steps[0].action.what, sim::world_action::kind::power_cut);
    EXPECT_EQ(steps[1].watch, "a \"quoted\" line\n");
    EXPECT_EQ(steps[1].after, 0);
    EXPECT_EQ(steps[1].action.what, sim::world_action::kind::card_eject);

    struct bad {
        const char* line;
        const char* why;
    };
    for (const bad& b : {bad{"1 when program power cut", "usage: when"},
                         bad{"1 when \"program\"", "no action after the text"},
                         bad{"1 when \"program power cut", "in double quotes"},
                         bad{"1 when \"\" power cut", "in double quotes"},
                         bad{"1 when \"x\" +soon power cut", "bad delay '+soon'"},
                         bad{"1 when \"x\" +-1 power cut", "bad delay"},
                         bad{"1 when \"x\" power surge", "power"}}) {
        SCOPED_TRACE(b.line);
        steps.clear();
        error.clear();
        EXPECT_FALSE(sim::scenario_parse(b.line, "s", steps, error));
        EXPECT_NE(error.find(b.why), std::string::npos) << error;
        EXPECT_EQ(error.rfind("s:1: ", 0), 0u) << error;
    }
}

// The step waits for its text from its own time on, finds it though the looks cut it in pieces,
// and runs its action the delay after the look that completed it, once.
TEST_F(LogMirror, WhenStepRunsItsActionAfterTheTextAppears)
{
    const std::string card = testing::TempDir() + "when_step_card_" + std::to_string(getpid()) + ".img";
    std::vector<sim::scenario_step> steps;
    std::string error;
    ASSERT_TRUE(sim::scenario_parse("0.05 when \"program pri\\n\" +0.02 card insert " + card + "\n", "s", steps,
                                    error))
        << error;
    sim::log_mirror_start(out.file());
    sim::scenario_start(steps, nullptr);
    auto inserted = [] { return sim::sd_sockets()[0].card() != nullptr; };
    fw.put("program pri\r\n");  // before the step's time: not what it waits for
    look();
    for (int i = 0; i < 5; i++)
        look();
    EXPECT_FALSE(inserted());
    fw.put("keeping bak; program p");
    look();
    fw.put("ri");
    look();
    EXPECT_FALSE(inserted()) << "not before its line ended";
    fw.put("\r\n");
    look();
    const sim::sim_time seen = sim::clock_now();
    sim::clock_advance(19 * sim::MS);
    EXPECT_FALSE(inserted()) << "not before its delay";
    sim::clock_advance(1 * sim::MS);
    EXPECT_TRUE(inserted()) << "at " << (sim::clock_now() - seen) / sim::MS << " ms";
    sim::sd_sockets()[0].eject();
    fw.put("program pri\r\n");
    look();
    look();
    look();
    EXPECT_FALSE(inserted()) << "once";
    sim::log_mirror_unwatch_all();
    std::filesystem::remove(card);
}

} // namespace log_mirror_test
