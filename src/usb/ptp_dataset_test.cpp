// PTP datasets written and read back, and the bulk-out containers rebuilt from the host's
// transfers: split, joined, oversized and malformed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/usb/pd_test_util.h"
#include "src/usb/ptp_dataset.h"
#include "src/usb/sic_rx.h"

namespace {

// Checks the PTP dataset code and the bulk-out receiver against bytes laid out by hand. The reader
// walks a buffer little-endian from its cursor, so a test reads a written dataset field by field
// in wire order, and bounds-checked access turns a short dataset into an exception. put_string and
// container build the opposite direction: input for the parser and the receiver, with counts or
// lengths that may disagree with the bytes that follow. The receiver test feeds each stream in
// transfers of a chosen size and compares what the callbacks collected.
struct reader {
    const std::vector<uint8_t>& b;
    size_t at = 0;
    uint16_t u16() { at += 2; return uint16_t(b.at(at - 2) | b.at(at - 1) << 8); }
    // The low half is read in a statement of its own because the operands of | have no fixed order
    // of evaluation, and each u16() moves the cursor.
    uint32_t u32() { const uint32_t lo = u16(); return lo | uint32_t(u16()) << 16; }
    uint64_t u64() { const uint64_t lo = u32(); return lo | uint64_t(u32()) << 32; }
    std::vector<uint16_t> u16s()
    {
        std::vector<uint16_t> v(u32());
        for (uint16_t& x : v)
            x = u16();
        return v;
    }
    // The count byte includes the terminator: PD is 3, then three 16-bit units, 7 bytes in all. An
    // empty string is the count 0 alone, with no terminator to read.
    std::string str()
    {
        const uint8_t n = b.at(at++);
        std::string s;
        for (int i = 0; i < n; i++) {
            const uint16_t c = u16();
            if (c)
                s += char(c);
            else
                EXPECT_EQ(i, n - 1) << "terminator inside the string";
        }
        return s;
    }
};

// The terminator is written whatever count_override says, so an override makes the count disagree
// with the units behind it. An empty s gives count 1 and a terminator, not the single 0 byte of an
// empty PTP string.
std::vector<uint8_t> put_string(const std::string& s, int count_override = -1)
{
    std::vector<uint8_t> b{uint8_t(count_override >= 0 ? count_override : int(s.size()) + 1)};
    for (char c : s)
        b.insert(b.end(), {uint8_t(c), 0});
    b.insert(b.end(), {0, 0});
    return b;
}

using pdtest::narrow;

TEST(ptp_dataset, device_and_storage_info)
{
    sim::run_in_task([] {
        comsvc_init();
        std::vector<uint8_t> b(4096);
        uint32_t len = 0;
        ASSERT_EQ(ptp_write_device_info(ptp_device_info(), b, &len), 0u);
        // Cut to the written length, so reading too far throws and the check of r.at at the end
        // proves nothing is left over.
        b.resize(len);
        reader r{b};
        EXPECT_EQ(r.u16(), 100);
        EXPECT_EQ(r.u32(), 0u);
        EXPECT_EQ(r.u16(), 0);
        EXPECT_EQ(r.str(), "");
        EXPECT_EQ(r.u16(), 0);
        EXPECT_EQ(r.u16s(), (std::vector<uint16_t>{0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008,
                                                    0x1009, 0x100A, 0x100C, 0x100D, 0x101B}));
        EXPECT_EQ(r.u16s(), (std::vector<uint16_t>{0x4001, 0x4002, 0x4003, 0x4004, 0x4005, 0x4007, 0x4009}));
        EXPECT_TRUE(r.u16s().empty());
        EXPECT_TRUE(r.u16s().empty());
        const std::vector<uint16_t> formats = r.u16s();
        ASSERT_EQ(formats.size(), 27u);
        EXPECT_EQ(formats.front(), 0x3801);
        EXPECT_EQ(formats[2], 0x3808);
        EXPECT_EQ(formats.back(), 0x300C);
        EXPECT_EQ(r.str(), "Tavrolinx");
        EXPECT_EQ(r.str(), "PictBridge");
        EXPECT_EQ(r.str(), "v1.0");
        EXPECT_EQ(r.str(), "012345678ABCDEF");
        EXPECT_EQ(r.at, b.size());

        // Too little room, and a string too long for its count.
        std::vector<uint8_t> small(40);
        // The 11 bytes before the first list and its 4 + 13 * 2 bytes already make 41, one more
        // than the 40 given.
        EXPECT_EQ(ptp_write_device_info(ptp_device_info(), small, &len), PTP_ERR_DATASET_SIZE);
        const std::string longname(300, 'x');
        ptp_device_info_t d = ptp_device_info();
        d.model = longname.c_str();
        b.assign(4096, 0);
        ASSERT_EQ(ptp_write_device_info(d, b, &len), 0u);
        b.resize(len);
        reader r2{b};
        // Skips the fields before the lists: 16, 32 and 16 bits, the one count byte of an empty
        // string, and 16 bits.
        r2.at = 2 + 4 + 2 + 1 + 2;
        for (int lists = 0; lists < 5; lists++)
            r2.u16s();
        EXPECT_EQ(r2.str(), "Tavrolinx");
        // 301 units do not fit the one-byte count; the model comes out empty and the strings after
        // it keep their places.
        EXPECT_EQ(r2.str(), "");
        EXPECT_EQ(r2.str(), "v1.0");

        pd_storage_info_t si{4, 3, 0, ~0ULL, ~0ULL, 0xFFFFFFFF, "Removable Device", "PD"};
        b.assign(4096, 0);
        ASSERT_EQ(ptp_write_storage_info(si, b, &len), 0u);
        // The fixed fields take 2 + 2 + 2 + 8 + 8 + 4 = 26 bytes; each string adds its count byte
        // and two bytes per character, terminator included, for 68 in all.
        EXPECT_EQ(len, 26u + 1 + 17 * 2 + 1 + 3 * 2);
        b.resize(len);
        reader s{b};
        EXPECT_EQ(s.u16(), 4);
        EXPECT_EQ(s.u16(), 3);
        EXPECT_EQ(s.u16(), 0);
        EXPECT_EQ(s.u64(), ~0ULL);
        EXPECT_EQ(s.u64(), ~0ULL);
        EXPECT_EQ(s.u32(), 0xFFFFFFFFu);
        EXPECT_EQ(s.str(), "Removable Device");
        EXPECT_EQ(s.str(), "PD");

        const uint32_t handles[] = {0x40000002, 2, 3};
        b.assign(16, 0);
        ASSERT_EQ(ptp_write_u32_array(handles, b, &len), 0u);
        EXPECT_EQ(len, 16u);
        EXPECT_EQ(b[0], 3);
        // Byte 7 is the top byte of the first handle, which sits little-endian in bytes 4 to 7
        // behind the count.
        EXPECT_EQ(b[7], 0x40);
        EXPECT_EQ(ptp_write_u32_array(handles, std::span<uint8_t>(b).first(15), &len), PTP_ERR_DATASET_SIZE);
    });
}

TEST(ptp_dataset, object_info_received_from_a_printer)
{
    std::vector<uint8_t> fixed(PTP_OBJINFO_FIXED, 0);
    fixed[4] = 0x02;  // format 0x3002
    fixed[5] = 0x30;
    fixed[8] = 0x34;  // compressed size 0x1234
    fixed[9] = 0x12;
    const auto with = [&fixed](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> v = fixed;
        for (const auto& p : parts)
            v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    const std::vector<uint8_t> name = put_string("HDISCVRY.DPS"), date = put_string("20101202T000000"),
                               empty{0};
    std::vector<uint8_t> cut = with({name});
    // Ten bytes hold the count 13 and four and a half characters, where the full name needs 27;
    // the parse still succeeds, with an empty name.
    cut.resize(PTP_OBJINFO_FIXED + 10);
    // With a count of 3 the third unit, C, stands where the terminator belongs, and the real
    // terminator's two zero bytes then read as two empty strings.
    std::vector<uint8_t> unterminated = with({put_string("ABC", 3), empty, empty, empty});
    unterminated[PTP_OBJINFO_FIXED + 1 + 4] = 'Z';  // where the terminator would be, a character
    struct objinfo_case {
        const char* what;
        std::vector<uint8_t> in;
        uint32_t rc;
        std::string filename, capture;
    };
    const objinfo_case cases[] = {
        {"whole", with({name, date, empty, empty}), 0, "HDISCVRY.DPS", "20101202T000000"},
        {"strings missing", fixed, 0, "", ""},
        {"ends inside the file name", cut, 0, "", ""},
        {"count 0 then a date", with({empty, date, empty, empty}), 0, "", "20101202T000000"},
        {"count past the end", with({put_string("A", 200)}), 0, "", ""},
        {"last character forced to end", unterminated, 0, "AB", ""},
        {"short of the fixed fields", std::vector<uint8_t>(fixed.begin(), fixed.begin() + 51), PTP_ERR_PARSE, "", ""},
        {"nothing", {}, PTP_ERR_PARSE, "", ""},
    };
    sim::run_in_task([&] {
        comsvc_init();
        for (const objinfo_case& c : cases) {
            pd_objinfo_t o{};
            ASSERT_EQ(ptp_parse_object_info(c.in, &o), c.rc) << c.what;
            if (c.rc == 0) {
                EXPECT_EQ(o.format, 0x3002) << c.what;
                EXPECT_EQ(o.compressed_size, 0x1234u) << c.what;
                EXPECT_EQ(narrow(o.filename), c.filename) << c.what;
                EXPECT_EQ(narrow(o.capture_date), c.capture) << c.what;
                EXPECT_EQ(narrow(o.keywords), "") << c.what;
            }
            // Runs for the refused inputs too, on an object that was zeroed before the parse.
            pd_objinfo_release(&o);
        }
        // What the responder writes reads back the same.
        pd_objinfo_t o{};
        ASSERT_EQ(ptp_parse_object_info(cases[0].in, &o), 0u);
        std::vector<uint8_t> b(2048);
        uint32_t len = 0;
        ASSERT_EQ(ptp_write_object_info(o, b, &len), 0u);
        // Equal byte for byte only because the input writes its empty strings as a single 0, the
        // form the writer uses.
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + len), cases[0].in);
        o.thumb_format = 0x3808;
        o.image_width = 4000;
        o.parent = 0x80000002;
        ASSERT_EQ(ptp_write_object_info(o, b, &len), 0u);
        b.resize(len);
        pd_objinfo_t back{};
        ASSERT_EQ(ptp_parse_object_info(b, &back), 0u);
        EXPECT_EQ(back.thumb_format, 0x3808);
        EXPECT_EQ(back.image_width, 4000u);
        EXPECT_EQ(back.parent, 0x80000002u);
        EXPECT_EQ(narrow(back.filename), "HDISCVRY.DPS");
        EXPECT_EQ(narrow(back.capture_date), "20101202T000000");
        pd_objinfo_release(&o);
        pd_objinfo_release(&back);
    });
}

// length goes into the header as given and payload_bytes decides what follows, so the two can
// disagree. The pattern i * 13 + 1 repeats only after 256 bytes, which makes a payload shifted by
// fewer bytes show up.
std::vector<uint8_t> container(uint32_t length, uint16_t type, uint16_t code, uint32_t payload_bytes)
{
    std::vector<uint8_t> c(SIC_HDR_BYTES + payload_bytes);
    sic_hdr_put({length, type, code, 7}, c.data());
    for (uint32_t i = 0; i < payload_bytes; i++)
        c[SIC_HDR_BYTES + i] = uint8_t(i * 13 + 1);
    return c;
}

TEST(sic_rx, containers_rebuilt_from_transfers)
{
    struct rx_case {
        const char* what;
        std::vector<uint8_t> stream;
        uint32_t split;                 // bytes per transfer (0: one transfer)
        std::vector<uint32_t> lengths;  // lengths of the containers completed
        std::vector<bool> overflow;
        std::vector<uint32_t> errors;
    };
    const auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // With a store of 1024 bytes and a 12-byte header, length 1036 just fits and 1037 overflows by
    // one payload byte. A container that overflows still completes with its full length.
    const rx_case cases[] = {
        {"command without parameters", container(12, 1, 0x1001, 0), 0, {12}, {false}, {}},
        {"command with three parameters", container(24, 1, 0x1007, 12), 0, {24}, {false}, {}},
        {"data of 2000 bytes in packets", container(2012, 2, 0x100D, 2000), 512, {2012}, {true}, {}},
        {"data of 1036 bytes", container(1036, 2, 0x100D, 1024), 0, {1036}, {false}, {}},
        {"data of 1037 bytes", container(1037, 2, 0x100D, 1025), 0, {1037}, {true}, {}},
        {"data of 65536 bytes", container(65536, 2, 0x100D, 65524), 1036, {65536}, {true}, {}},
        {"command then data in one transfer", join(container(16, 1, 0x100C, 4), container(20, 2, 0x100C, 8)),
         0, {16, 20}, {false, false}, {}},
        {"type 0", container(12, 0, 0x1001, 0), 0, {}, {}, {SIC_ERR_TYPE}},
        {"type 5", container(12, 5, 0x1001, 0), 0, {}, {}, {SIC_ERR_TYPE}},
        {"11 bytes", std::vector<uint8_t>(11, 0), 0, {}, {}, {SIC_ERR_EMPTY}},
        {"length below the header", container(11, 1, 0x1001, 0), 0, {}, {}, {SIC_ERR_TYPE}},
        {"command of six parameters", container(36, 1, 0x1001, 24), 0, {}, {}, {SIC_ERR_TYPE}},
        // Data of a larger container that the host sent as commands never reads as commands.
        {"data longer than its transfer", container(2012, 2, 0x100D, 1024), 0, {}, {}, {}},
    };
    for (const rx_case& c : cases) {
        // A new receiver for each case, so a container left unfinished cannot run into the next.
        std::vector<uint8_t> store(1024);
        sic_rx rx(store);
        std::vector<uint32_t> lengths, errors;
        std::vector<bool> overflow;
        const size_t step = c.split ? c.split : c.stream.size();
        for (size_t at = 0; at < c.stream.size(); at += step) {
            const std::span<const uint8_t> t(c.stream.data() + at, std::min(step, c.stream.size() - at));
            rx.feed(
                t,
                [&](const sic_container_t& k) {
                    lengths.push_back(k.hdr.length);
                    overflow.push_back(k.overflow);
                    // An overflowing container keeps its first 1024 payload bytes while the header
                    // still gives the full length: 2012 means 2000 of payload, 1024 kept.
                    const uint32_t kept = std::min<uint32_t>(k.hdr.length - SIC_HDR_BYTES, 1024);
                    ASSERT_EQ(k.payload.size(), kept) << c.what;
                    for (uint32_t i = 0; i < kept; i++)
                        ASSERT_EQ(k.payload[i], uint8_t(i * 13 + 1)) << c.what << " byte " << i;
                },
                [&](uint32_t e) { errors.push_back(e); });
        }
        EXPECT_EQ(lengths, c.lengths) << c.what;
        EXPECT_EQ(overflow, c.overflow) << c.what;
        EXPECT_EQ(errors, c.errors) << c.what;
        // Only that case ends midway: the header says 2012 and 1036 bytes came.
        EXPECT_EQ(rx.in_container(), std::string(c.what) == "data longer than its transfer") << c.what;
    }
}

} // namespace
