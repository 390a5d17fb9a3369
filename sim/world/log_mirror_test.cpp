#include "sim/world/log_mirror.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "sim/machine/clock.h"
#include "sim/soc/regs.h"

namespace {

constexpr uint32_t CORE_LOG = 0xc00a0000u;
constexpr uint32_t SIZE = 0x20000u;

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

// The firmware's side: a writer appending to the ring as the print service does.
struct writer {
    uint32_t wr = 0;

    char* ring() { return static_cast<char*>(dram_virt(CORE_LOG)); }
    void clear()
    {
        std::memset(ring(), 0, SIZE);
        wr = 0;
    }
    // A line that ends exactly at the ring's end leaves wr at SIZE; the next starts at 0.
    void put(const std::string& text)
    {
        for (char c : text) {
            if (wr >= SIZE)
                wr = 0;
            ring()[wr++] = c;
        }
    }
};

class LogMirror : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::clock_reset();
        std::memset(dram_virt(CORE_LOG), 0, SIZE);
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

} // namespace
