// The USB download of the bootloader against the machine's built-in host: enumeration and the
// descriptor set, whole and short images, one that ends with a zero-length packet, a wrong CRC, a
// wrong signature, an upload back to the host, and downloads refused past their target area.
#include "src/bld/bld_usbdl.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/soc/regs.h"
#include "sim/soc/uart.h"
#include "sim/world/usb_host.h"
#include "src/bld/bld.h"
#include "src/bld/bld_test_console.h"
#include "src/prog/prog_plat.h"

namespace bld_usbdl_test {

// Collects what the bootloader prints so that tests can search it. It never offers input, and the
// text piles up across runs, so a test that runs several cases clears it first.
struct console_peer : sim::serial_peer {
    std::string text;
    void transmit(uint8_t b) override
    {
        text.push_back(char(b));
        // With USBDL_TRACE set in the environment, each console byte is echoed to stderr as it
        // arrives, which shows how far a hanging session got.
        if (getenv("USBDL_TRACE"))
            fputc(b, stderr);
    }
    int receive() override { return RX_NONE; }
};

// Repeatable test data from a linear congruential generator. Bytes come from bits 16 to 23 because
// the low bits of such a generator repeat quickly. Seed 9, for example, gives x = 1341714958 and a
// first byte of 0xf8.
std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return v;
}

// Appends the least significant byte first on a host of either byte order: 0x55434d44 goes out as
// 44 4d 43 55.
void put_le(std::vector<uint8_t>& v, uint32_t w)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(w >> (8 * i)));
}
// Reads four bytes without a bounds check, so the caller must know that at + 4 is within the
// vector.
uint32_t get_le(const std::vector<uint8_t>& v, size_t at)
{
    return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

// Builds a 24-byte command block of six little-endian words. The magic is a parameter so that a
// test can send a wrong one.
std::vector<uint8_t> command(uint32_t cmd, uint32_t p2 = 0, uint32_t p3 = 0, uint32_t p4 = 0, uint32_t p5 = 0,
                             uint32_t magic = USBDL_CMD_MAGIC)
{
    std::vector<uint8_t> v;
    for (uint32_t w : {magic, cmd, p2, p3, p4, p5})
        put_le(v, w);
    return v;
}

// What a PC's download tool does, through the built-in host.
struct host_side {
    sim::usb_host host;
    sim::usb_device_info info;
    std::string failure;

    // Keeps only the first failure, since later ones tend to follow from it. Returns true for rc
    // >= 0, so that steps can be chained and stop at the first error.
    bool check(int rc, const char* what)
    {
        if (rc < 0 && failure.empty())
            failure = what;
        return rc >= 0;
    }
    // Must come before any transfer: enumeration fills info, which holds the endpoint addresses
    // the other methods use.
    bool attach()
    {
        if (!check(host.wait_connected(20000), "no device"))
            return false;
        return check(host.enumerate(info), "enumeration");
    }
    // No zero-length packet is asked for: 24 bytes is below both bulk packet sizes (64 and 512),
    // so the block already ends in a short packet.
    bool send(const std::vector<uint8_t>& block) { return check(host.bulk_out(info.bulk_out, block, false), "command"); }
    // Reads one 16-byte answer as magic, status and two words whose meaning depends on the
    // command. A failed or odd-sized read gives four zeros; since status 0 also means success, it
    // is the magic in word 0 that shows an answer came.
    std::array<uint32_t, 4> response()
    {
        std::vector<uint8_t> r;
        if (!check(host.bulk_in(info.bulk_in, r, 16), "response") || r.size() != 16)
            return {};
        return {get_le(r, 0), get_le(r, 4), get_le(r, 8), get_le(r, 12)};
    }
    // Command 1 and the image, ending with a short or zero-length packet.
    std::array<uint32_t, 4> download(const std::vector<uint8_t>& image, uint32_t crc)
    {
        // The CRC travels ahead of the data in the command. If the command fails, the image is not
        // sent.
        if (!send(command(1, crc)) || !check(host.bulk_out(info.bulk_out, image, true), "data"))
            return {};
        return response();
    }
};

struct usbdl_rig : ::testing::Test {
    console_peer console;
    // Starts at a value other than the expected 0, so a check of rc cannot pass unless the command
    // really returned.
    int rc = 99;

    // Runs a bootloader command line while host_body plays the PC.
    void run(const char* line, bool full_speed, const std::function<void(host_side&)>& host_body)
    {
        host_side pc;
        pc.host.plug(full_speed);
        std::atomic<bool> host_done{false};
        // The PC side blocks in its transfers while the bootloader has to keep running to answer
        // them, so it gets a thread of its own. The flag is atomic because both sides touch it.
        std::thread t([&] {
            host_body(pc);
            host_done = true;
        });
        bld_test::run_on_console(
            console,
            [&] {
                uart_init_prog();
                bld_cmd_list_init();
                // A writable copy, because a string literal must not be modified.
                std::string l = line;
                rc = bld_cmd_dispatch(l.data());
                // The camera stays powered while the PC finishes its side (the last response).
                while (!host_done)
                    delay_ms_prog(1);
            },
            /*allow_halt=*/false);
        // Joining comes before anything the host thread wrote is read: pc.failure here, and the
        // locals that host_body captured by reference in the test.
        t.join();
        pc.host.unplug();
        // Fails the test for any recorded host error, which is why the bodies can simply return
        // when a step fails.
        EXPECT_EQ(pc.failure, "") << console.text;
    }
    bool has(const std::string& s) const { return console.text.find(s) != std::string::npos; }
    static std::vector<uint8_t> dram(uint32_t a, size_t n)
    {
        const auto* p = static_cast<const uint8_t*>(dram_virt(a));
        return {p, p + n};
    }
};

TEST_F(usbdl_rig, enumerates_as_the_vendor_device_with_its_bulk_pair)
{
    struct Case {
        bool full_speed;
        uint16_t mps;
    };
    for (const Case c : {Case{false, 512}, Case{true, 64}}) {
        console.text.clear();
        sim::usb_device_info info;
        run("usbdl 0xc0200000", c.full_speed, [&](host_side& pc) {
            if (!pc.attach())
                return;
            info = pc.info;
            // A small download lets the command finish: given an address, it returns after the
            // image without a leave command.
            const auto image = pattern(100, 9);
            pc.download(image, crc32_prog(image.data(), image.size()));
        });
        // An ASSERT, because the lines below index into the descriptor. 18 bytes is the standard
        // device descriptor; vendor and product ids sit little-endian at bytes 8 and 10.
        ASSERT_EQ(info.device.size(), 18u) << c.mps;
        EXPECT_EQ(info.device[8] | info.device[9] << 8, 0x7a31);
        EXPECT_EQ(info.device[10] | info.device[11] << 8, 0x0001);
        // 9 bytes of configuration, 9 of interface and two endpoints of 7 make 32.
        EXPECT_EQ(info.config.size(), 32u);
        EXPECT_EQ(info.config[7], 0xc0);
        EXPECT_EQ(info.bulk_out, 0x01);
        // Bit 7 marks the IN direction, so both bulk endpoints have number 1.
        EXPECT_EQ(info.bulk_in, 0x81);
        EXPECT_EQ(info.bulk_out_mps, c.mps);
        EXPECT_EQ(info.high_speed, !c.full_speed);
        EXPECT_TRUE(has("init_usb_dev done")) << console.text;
    }
}

TEST_F(usbdl_rig, images_land_at_their_target_and_the_crc_decides_the_status)
{
    struct Case {
        const char* name;
        size_t size;
        bool good_crc;
        uint32_t status;
    };
    // Sizes are chosen by how they end in 512-byte packets: 700001 leaves 97 bytes after 1367 full
    // packets, 1000 is 512 + 488, and 1024 is two full packets, so only a zero-length packet can
    // mark its end.
    const Case cases[] = {
        {"whole image", 700001, true, 0},
        {"short: one packet", 100, true, 0},
        {"1000 bytes end with the 488-byte packet", 1000, true, 0},
        {"a multiple of the packet ends with a zero-length packet", 1024, true, 0},
        {"wrong crc", 5000, false, 1},
    };
    for (const Case& c : cases) {
        console.text.clear();
        const auto image = pattern(c.size, uint32_t(c.size));
        const uint32_t crc = crc32_prog(image.data(), image.size());
        std::array<uint32_t, 4> rsp{};
        run("usbdl 0xc0200000", false, [&](host_side& pc) {
            // Flipping one bit guarantees a mismatch whatever the image's CRC is.
            if (pc.attach())
                rsp = pc.download(image, c.good_crc ? crc : crc ^ 1);
        });
        EXPECT_EQ(rsp[0], USBDL_RSP_MAGIC) << c.name;
        EXPECT_EQ(rsp[1], c.status) << c.name;
        // Holds for the wrong CRC too: the data stays in memory and only the status reports the
        // mismatch.
        EXPECT_TRUE(dram(0xc0200000, c.size) == image) << c.name;
        // The spelling must match the bootloader's message exactly. The success line below counts
        // transferred bytes and is expected even when the CRC is wrong.
        EXPECT_TRUE(has("totoal rcv data length = " + std::to_string(c.size) + " bytes")) << c.name << console.text;
        EXPECT_TRUE(has("Successfully transferred " + std::to_string(c.size) + " bytes.")) << c.name;
    }
}

TEST_F(usbdl_rig, a_wrong_signature_is_printed_and_ignored)
{
    const auto image = pattern(3000, 4);
    std::array<uint32_t, 4> rsp{};
    run("usbdl 0xc0300000", false, [&](host_side& pc) {
        // No response is read for the bad block, because the device sends none; rsp belongs to the
        // valid download that follows.
        if (!pc.attach() || !pc.send(command(1, 0, 0, 0, 0, 0x12345678)))
            return;
        rsp = pc.download(image, crc32_prog(image.data(), image.size()));
    });
    EXPECT_TRUE(has("Wrong signature 0x12345678")) << console.text;
    EXPECT_EQ(rsp[1], 0u);
    EXPECT_TRUE(dram(0xc0300000, image.size()) == image);
}

TEST_F(usbdl_rig, a_request_the_device_does_not_answer_leaves_it_listening)
{
    // Each is ignored (no data stage, no answer); the download after it must still arrive.
    struct Case {
        const char* name;
        std::array<uint8_t, 8> setup;
    };
    // Each setup packet is request type, request, value, index and length, the last three
    // little-endian. In the last case the value 0x2100 asks for descriptor type 0x21, index 0,
    // with a length of 9.
    const Case cases[] = {
        {"a class request", {0x21, 0xfe, 0, 0, 0, 0, 0, 0}},
        {"a vendor request", {0x40, 0x01, 0, 0, 0, 0, 0, 0}},
        {"an unknown standard request", {0x00, 0x03, 1, 0, 0, 0, 0, 0}},
        {"a descriptor of an unknown type", {0x80, 6, 0, 0x21, 0, 0, 9, 0}},
    };
    for (const Case& c : cases) {
        console.text.clear();
        const auto image = pattern(1000, 3);
        // Every case sends the same image to the same address, so without clearing it an earlier
        // case's data could satisfy the comparison.
        std::memset(dram_virt(0xc0400000), 0, image.size());
        std::array<uint32_t, 4> rsp{};
        run("usbdl 0xc0400000", false, [&](host_side& pc) {
            if (!pc.attach())
                return;
            // The result of the request bypasses check(), since the expected failure would
            // otherwise be recorded and fail the run.
            std::vector<uint8_t> none;
            // The host gives up on the request (nothing answers it) and goes on.
            (void)pc.host.control(c.setup, none);
            rsp = pc.download(image, crc32_prog(image.data(), image.size()));
        });
        EXPECT_EQ(rsp[0], USBDL_RSP_MAGIC) << c.name << console.text;
        EXPECT_EQ(rsp[1], 0u) << c.name;
        EXPECT_TRUE(dram(0xc0400000, image.size()) == image) << c.name;
    }
}

TEST_F(usbdl_rig, a_descriptor_request_for_no_bytes_ends_at_its_status_stage)
{
    // No data stage: the status stage is taken at once, not after the device's second of waiting
    // for an IN token that never comes.
    const std::array<uint8_t, 8> setup = {0x80, 6, 0, 1, 0, 0, 0, 0};
    sim::sim_time took = 0;
    std::array<uint32_t, 4> rsp{};
    const auto image = pattern(600, 8);
    run("usbdl 0xc0400000", false, [&](host_side& pc) {
        if (!pc.attach())
            return;
        std::vector<uint8_t> none;
        // Measured on the machine's clock, not the wall clock, so a slow test computer does not
        // affect the limit.
        const sim::sim_time t0 = sim::clock_now();
        pc.check(pc.host.control(setup, none), "descriptor request");
        took = sim::clock_now() - t0;
        rsp = pc.download(image, crc32_prog(image.data(), image.size()));
    });
    EXPECT_LT(took, 100 * sim::MS);
    EXPECT_EQ(rsp[1], 0u);
}

TEST_F(usbdl_rig, host_driven_poke_peek_and_upload)
{
    const auto region = pattern(2600, 7);
    // Cleared so that the peeked value can only have come from the poke.
    std::memset(dram_virt(0xc2000000), 0, 4);
    std::array<uint32_t, 4> poke{}, peek{}, get{};
    std::vector<uint8_t> up;
    run("usbdl", false, [&](host_side& pc) {
        if (!pc.attach())
            return;
        pc.send(command(0, 0x08, 2, 0xc2000000, 0xfeedf00d));
        poke = pc.response();
        pc.send(command(0, 0x0a, 1, 0xc2000000));
        peek = pc.response();
        // The region to read back: the image just written by a download into the host's target.
        pc.send(command(0, 0x02, 0xc2100000));
        pc.response();
        pc.download(region, crc32_prog(region.data(), region.size()));
        // Upload takes two steps: command 2 names the address and length and is answered with the
        // length and CRC, then command 3 starts the data. The response after the data has to be
        // read as well, before the next command.
        pc.send(command(2, 0, 1, 0xc2100000, uint32_t(region.size())));
        get = pc.response();
        pc.send(command(3));
        pc.check(pc.host.bulk_in(pc.info.bulk_in, up, region.size()), "upload");
        pc.response();
        // Without an address on the command line the loop keeps taking commands, so the host has
        // to end it for run() to return.
        pc.send(command(0, 0x11));
        pc.response();
    });
    EXPECT_EQ(rc, 0) << console.text;
    EXPECT_EQ(poke[1], 0u);
    EXPECT_EQ(peek[2], 0xfeedf00du);
    EXPECT_EQ(get[1], 0u);
    EXPECT_EQ(get[2], region.size());
    EXPECT_EQ(get[3], crc32_prog(region.data(), region.size()));
    EXPECT_TRUE(up == region);
    EXPECT_TRUE(has("Send completed!"));
}

TEST_F(usbdl_rig, a_download_never_lands_past_its_target_area)
{
    // The host's target 4 KB below the end of the image area, and 16 KB sent.
    constexpr uint32_t END = BLD_IMAGE_HIGH, TARGET = END - 0x1000;
    const auto image = pattern(0x4000, 5);
    std::array<uint32_t, 4> rsp{}, out_of_dram{};
    run("usbdl", false, [&](host_side& pc) {
        if (!pc.attach())
            return;
        pc.send(command(0, 0x02, TARGET));
        pc.response();
        // The CRC is correct for the whole image, so status 1 can only come from the overrun.
        rsp = pc.download(image, crc32_prog(image.data(), image.size()));
        // A target outside the image area takes nothing at all.
        pc.send(command(0, 0x02, 0xc0000000));
        pc.response();
        // Sent in the same session, which shows that a refused download leaves the loop usable.
        // The message checked below tells this refusal from a plain CRC mismatch.
        out_of_dram = pc.download(pattern(600, 6), 0);
        pc.send(command(0, 0x11));
        pc.response();
    });
    EXPECT_EQ(rsp[1], 1u);
    EXPECT_EQ(out_of_dram[1], 1u);
    // 0x4000 bytes sent from 0x1000 below the end would spill exactly 0x3000 past it. The check
    // relies on that memory being zero beforehand.
    const auto after = dram(END, 0x3000);
    EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(has("download exceeds the target area!")) << console.text;
    EXPECT_TRUE(has("target address out of range!"));
    EXPECT_TRUE(has("transfer failed!"));
}

} // namespace bld_usbdl_test
