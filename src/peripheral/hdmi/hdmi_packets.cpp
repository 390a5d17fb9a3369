// InfoFrames and the audio path: the packet store and banks, AV mute, audio clock regeneration
// (N and CTS), the I2S input and the audio configuration; and the display data channel.
#include <cstdio>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/hdmi/hdmi.h"
#include "src/peripheral/i2c/idc.h"

namespace {

enum : uint32_t {
    R_CLOCK = 0x00c,
    R_MODE = 0x008,
    R_AUDIO_OSR = 0x100,
    R_ACR_CTRL = 0x104,
    R_ACR_N = 0x108,
    R_ACR_CTS = 0x10c,
    R_I2S_CHANNELS = 0x110,
    R_CH_STATUS = 0x114,
    R_LAYOUT = 0x12c,
    R_PACKET_CTRL = 0x130,
    R_GCP = 0x134,
    R_I2S_FMT0 = 0x258,
    R_I2S_FMT3 = 0x25c,
    R_I2S_FMT1 = 0x260,
    R_I2S_FMT2 = 0x264,
    R_I2S_FMT4 = 0x270,
    R_AUDIO_RESET = 0x274,
};
// Read here only: the transmitter's audio input copies its format from this controller.
constexpr uint32_t I2S_BASE = 0x6000a000u;

// One stored InfoFrame: its type byte, the bank it is sent from, and the record last built for it.
// Storing changes only the record; the registers follow in hdmi_send_packets().
struct slot {
    uint32_t kind;
    uint32_t bank; // header word offset
    hdmi_packet_t record;
};
// In the order the packets are sent: audio, AVI, SPD, vendor-specific.
slot store[4] = {{0x84, 0x1ec, {}}, {0x82, 0x1a4, {}}, {0x83, 0x1c8, {}}, {0x81, 0x210, {}}};

// Created by hdmi_ddc_init(), which therefore has to run before the divider is set.
ID ddc_lock = 0;

// Returns null for a kind without a slot, such as 0x85, though hdmi_packet_ctrl() has a field for
// that one.
slot* find_slot(uint32_t kind)
{
    for (slot& s : store)
        if (s.kind == kind)
            return &s;
    return nullptr;
}

// The value that makes header, payload and checksum add up to 0 modulo 256. For 720p60 at 16:9 in
// RGB: 0x82 + 2 + 13 + 0x11 + 0xa8 + 4 = 0x14e, low byte 0x4e, checksum 0xb2. The outer mask turns
// 0x100 into 0 when the sum is already a multiple of 256.
uint8_t packet_checksum(const hdmi_packet_t& p, unsigned last_pb)
{
    unsigned sum = (p.hb[0] + p.hb[1] + p.hb[2]) & 0xff;
    for (unsigned i = 1; i <= last_pb; ++i)
        sum += p.pb[i] & 0xff;
    return uint8_t((0x100 - (sum & 0xff)) & 0xff);
}

// A bank is a header word and four pairs of words; each pair carries 7 payload bytes, 4 in the
// first word and 3 in the second. For the bank at 0x1a4, PB7 to PB13 (k = 1) land at 0x1b0 and
// 0x1b4. The whole bank is 36 bytes, exactly the distance to the next one.
void write_bank(uint32_t bank, const hdmi_packet_t& p)
{
    hdmi_reg_write(bank, (p.hb[0] & 0xffu) | (p.hb[1] & 0xffu) << 8 | (p.hb[2] & 0xffu) << 16);
    for (unsigned k = 0; k < 4; ++k) {
        const uint16_t* b = &p.pb[7 * k];
        hdmi_reg_write(bank + 4 + 8 * k,
                       (b[0] & 0xffu) | (b[1] & 0xffu) << 8 | (b[2] & 0xffu) << 16 | (b[3] & 0xffu) << 24);
        hdmi_reg_write(bank + 8 + 8 * k, (b[4] & 0xffu) | (b[5] & 0xffu) << 8 | (b[6] & 0xffu) << 16);
    }
}

// Audio clock regeneration: rows 0-9 N, rows 10-19 CTS, for the pixel clocks below; columns 32,
// 44.1, 48, 88.2, 96, 176.4, 192 kHz.
constexpr uint32_t ACR[20][8] = {
    {2517, 4576, 7007, 6864, 14014, 13728, 28028, 27456},
    {2520, 4096, 6272, 6144, 12544, 12288, 25088, 24576},
    {2700, 4096, 6272, 6144, 12544, 12288, 25088, 24576},
    {2702, 4096, 6272, 6144, 12544, 12288, 25088, 24576},
    {5400, 4096, 6272, 6144, 12544, 12288, 25088, 24576},
    {5405, 4096, 6272, 6144, 12544, 12288, 25088, 24576},
    {7417, 11648, 17836, 11648, 35672, 23296, 71344, 46592},
    {7425, 4096, 6272, 6144, 12544, 12288, 25088, 24576},
    {14835, 11648, 8918, 5824, 17836, 11648, 35672, 23296},
    {14850, 4096, 6272, 6144, 12544, 12288, 25088, 24576},
    {2517, 28125, 31250, 28125, 31250, 28125, 31250, 28125},
    {2520, 25200, 28000, 25200, 28000, 25200, 28000, 25200},
    {2700, 27000, 30000, 27000, 30000, 27000, 30000, 27000},
    {2702, 27027, 30030, 27027, 30030, 27027, 30030, 27027},
    {5400, 54000, 60000, 54000, 60000, 54000, 60000, 54000},
    {5405, 54054, 60060, 54054, 60060, 54054, 60060, 54054},
    {7417, 210937, 234375, 140625, 234375, 140625, 234375, 140625},
    {7425, 74250, 82500, 74250, 82500, 74250, 82500, 74250},
    {14835, 421875, 234375, 140625, 234375, 140625, 234375, 140625},
    {14850, 148500, 165000, 148500, 165000, 148500, 165000, 148500},
};

// Column 0 of the table holds the pixel clock, so the rates start at 1. An unlisted rate is
// treated as 48 kHz.
int rate_column(uint32_t rate)
{
    switch (rate) {
    case 32000: return 1;
    case 44100: return 2;
    case 48000: return 3;
    case 88200: return 4;
    case 96000: return 5;
    case 176400: return 6;
    case 192000: return 7;
    default: return 3;
    }
}

// Speaker count by channel allocation code, 0 to 31; code 0 is plain stereo.
constexpr uint8_t CHANNELS[32] = {2, 3, 3, 4, 3, 4, 4, 5, 4, 5, 5, 6, 5, 6, 6, 7,
                                  6, 7, 7, 8, 4, 5, 5, 6, 5, 6, 6, 7, 6, 7, 7, 8};

} // namespace

// The record is copied, so callers can build it on the stack. Nothing reaches the hardware until
// hdmi_send_packets().
int hdmi_store_packet(uint32_t kind, const hdmi_packet_t* record)
{
    slot* s = find_slot(kind);
    if (s == nullptr) {
        printk("Unknow packet type");
        return -1;
    }
    std::memcpy(&s->record, record, sizeof s->record);
    return 0;
}

// Points into the store itself: the next store of the same kind changes what the caller sees.
const hdmi_packet_t* hdmi_stored_packet(uint32_t kind)
{
    slot* s = find_slot(kind);
    return s ? &s->record : nullptr;
}

// Each kind owns a two-bit field, and some kinds share one (5 with 6, 0x81 with 0x85). An unknown
// kind leaves the register alone.
void hdmi_packet_ctrl(uint32_t kind, uint32_t value)
{
    int shift = -1;
    switch (kind) {
    case 3: shift = 0; break;
    case 4: shift = 2; break;
    case 5:
    case 6: shift = 4; break;
    case 0x82: shift = 6; break;
    case 0x83: shift = 8; break;
    case 0x84: shift = 10; break;
    case 0x81:
    case 0x85: shift = 12; break;
    default: return;
    }
    // 0 switches the packet off, 1 writes 1 and any other value writes 3. Kind 0x82 with value 2
    // thus sets 0xc0.
    const uint32_t bits = value == 0 ? 0 : value == 1 ? 1 : 3;
    hdmi_reg_write(R_PACKET_CTRL, (hdmi_reg_read(R_PACKET_CTRL) & ~(3u << shift)) | bits << shift);
}

void hdmi_send_packets()
{
    for (const slot& s : store) {
        // The packet is off while its bank is rewritten, so the words of an old and a new record
        // are not mixed in an enabled packet.
        hdmi_packet_ctrl(s.kind, 0);
        write_bank(s.bank, s.record);
        hdmi_packet_ctrl(s.kind, 2);
    }
}

void hdmi_set_avmute(int on)
{
    // The general control packet has separate set and clear flags, so unmuting means sending 0x10,
    // not 0.
    hdmi_reg_write(R_GCP, on ? 0x01 : 0x10);
    hdmi_packet_ctrl(3, 2);
}

void hdmi_build_avi(int aspect, int m, int repetition, uint32_t c)
{
    hdmi_packet_t p{};
    p.hb[0] = 0x82;
    p.hb[1] = 2;
    p.hb[2] = 13;
    // The upper bits carry the pixel encoding: 1 gives YCbCr 4:4:4, 2 gives 4:2:2, anything else
    // RGB.
    p.pb[1] = c == 1 ? 0x51 : c == 2 ? 0x31 : 0x11;
    const bool hd = m == 1 || m == 3 || m == 7 || m == 8 || m == 11 || m == 12;
    // The top two bits name the colorimetry, BT.709 for the HD modes and BT.601 for the others;
    // the next two the picture aspect, 16:9 for aspect 2 and 4:3 otherwise.
    p.pb[2] = hd ? (aspect == 2 ? 0xa8 : 0x98) : (aspect == 2 ? 0x68 : 0x58);
    p.pb[4] = hdmi_mode_to_vic(m, aspect) & 0xff;
    p.pb[5] = uint16_t(repetition);
    // 13 is the length given in the header; the sum must cover exactly the bytes the sink will
    // check.
    p.pb[0] = packet_checksum(p, 13);
    hdmi_store_packet(0x82, &p);
}

void hdmi_build_vsi(uint32_t format, uint32_t vic_or_struct, uint32_t ext)
{
    hdmi_packet_t p{};
    p.hb[0] = 0x81;
    p.hb[1] = 1;
    // The HDMI vendor identifier 00-0C-03, lowest byte first.
    p.pb[1] = 0x03;
    p.pb[2] = 0x0c;
    p.pb[3] = 0x00;
    if (format == 0x20) {
        p.hb[2] = 6;
        p.pb[4] = 0x20;
        p.pb[5] = uint16_t(vic_or_struct & 0xff);
    } else if (format == 0x40) {
        p.hb[2] = 7;
        p.pb[4] = 0x40;
        p.pb[5] = uint16_t((vic_or_struct << 4) & 0xff);
        // Structure 8 always sends 0 here, whatever ext holds; other structures carry ext in the
        // high nibble.
        p.pb[6] = vic_or_struct == 8 ? 0 : uint16_t((ext << 4) & 0xff);
    } else {
        p.hb[2] = 5;
        p.pb[4] = 0;
    }
    // 0x82 is type 0x81 plus version 1. The loop stops one short of the length because the last
    // payload byte is never set and stays 0. Format 0x40 with structure 8 sums to 0x158, which
    // gives the checksum 0xa8.
    unsigned sum = 0x82 + p.hb[2];
    for (unsigned i = 1; i < p.hb[2]; ++i)
        sum += p.pb[i];
    // Can be 0x100 when the sum's low byte is 0; write_bank() sends only the low byte, so 0 goes
    // out.
    p.pb[0] = uint16_t(0x100 - (sum & 0xff));
    for (unsigned i = 1; i < p.hb[2]; ++i)
        printk("vs_info_frame.data[%d] = 0x%08x", int(i), unsigned(p.pb[i]));
    hdmi_store_packet(0x81, &p);
}

// A clock class outside 0 to 9 falls back to row 2, the 27 MHz clock.
uint32_t hdmi_audio_n(uint32_t rate, uint32_t cls) { return ACR[cls < 10 ? cls : 2][rate_column(rate)]; }
// CTS sits ten rows below its N and both must come from the same row: the sink rebuilds 128 * rate
// as pixel clock * N / CTS. For 74.25 MHz and 48 kHz, 74250000 * 6144 / 74250 = 6144000 = 128 *
// 48000.
uint32_t hdmi_audio_cts(uint32_t rate, uint32_t cls) { return ACR[10 + (cls < 10 ? cls : 2)][rate_column(rate)]; }

// Looks the row up by pixel clock in units of 10 kHz: 7425 with 48 gives 6144. An unlisted clock
// uses the 27 MHz row, and an unlisted rate the 32 kHz column, unlike rate_column(), which falls
// back to 48 kHz.
uint32_t hdmi_audio_n_by_clock(uint32_t pclk, uint32_t khz)
{
    unsigned row = 2;
    for (unsigned r = 0; r < 10; ++r)
        if (ACR[r][0] == pclk)
            row = r;
    int col = 1;
    switch (khz) {
    case 44: col = 2; break;
    case 48: col = 3; break;
    case 88: col = 4; break;
    case 96: col = 5; break;
    case 176: col = 6; break;
    case 192: col = 7; break;
    default: col = 1; break;
    }
    return ACR[row][col];
}

// 0 for a code beyond the table; the audio set-up takes that as no channels.
uint32_t hdmi_channel_count(uint32_t alloc) { return alloc < 32 ? CHANNELS[alloc] : 0; }

void hdmi_op_config_audio(vout_hdmi_dev_t* dev, uint32_t alloc, uint32_t rate) { hdmi_config_audio(dev, alloc, rate); }

// Works under AV mute from start to end: clock regeneration, I2S input, channel status, then the
// InfoFrames and the transmitter enable. Anything but an HDMI cable state returns -1 before a
// register is touched.
int hdmi_config_audio(vout_hdmi_dev_t*, uint32_t a, uint32_t rate)
{
    hdmi_sink_t* sink = hdmi_sink();
    if (sink->cable_state != CABLE_HDMI)
        return -1;
    hdmi_set_avmute(1);
    const uint32_t cls = hdmi_status()->audio_clock_class;
    if (rate != 32000 && rate != 44100 && rate != 48000)
        printk("Q3 support 32kHz, 44.1kHz, 48kHz sample freq only !");
    const uint32_t n = hdmi_audio_n(rate, cls), cts = hdmi_audio_cts(rate, cls);
    const uint32_t channels = hdmi_channel_count(a);
    // Bit 1 is cleared before N and CTS change and set again only when both are written.
    hdmi_reg_clear(R_ACR_CTRL, 2);
    hdmi_reg_write(R_ACR_N, n);
    hdmi_reg_set(R_ACR_CTRL, 1);
    // CTS is a 20-bit field; the largest table value, 421875, fits.
    hdmi_reg_write(R_ACR_CTS, cts & 0xfffff);
    hdmi_reg_set(R_ACR_CTRL, 2);

    const int ratio = aucodec_get_mclk_ratio(rate);
    int osr = -1;
    switch (ratio) {
    case 128: osr = 0; break;
    case 256: osr = 1; break;
    case 384: osr = 2; break;
    case 512: osr = 3; break;
    case 768: osr = 4; break;
    default: break;
    }
    // A rate without a known clock ratio skips the whole I2S and channel-status set-up, but the
    // packets are still sent and the result is still 0.
    if (osr < 0) {
        printk("Unknown audio sample rate = %d", int(rate));
    } else {
        printk("audio over sample rate = %d", ratio);
        hdmi_reg_write(R_AUDIO_OSR, uint32_t(osr));
        hdmi_reg_write(R_LAYOUT, channels > 2 ? 1 : 0);
        // The input format is copied from the I2S controller so that both ends agree; the
        // controller must already be set up for the stream.
        hdmi_reg_write(R_I2S_FMT0, (hdmi_reg_read(R_I2S_FMT0) & ~7u) | (readl(I2S_BASE + 0x00) & 7));
        hdmi_reg_write(R_I2S_FMT1, (hdmi_reg_read(R_I2S_FMT1) & ~0x1fu) | (readl(I2S_BASE + 0x0c) & 0x1f));
        hdmi_reg_write(R_I2S_FMT2, (hdmi_reg_read(R_I2S_FMT2) & ~0x1fu) | (readl(I2S_BASE + 0x10) & 0x1f));
        const uint32_t r8 = readl(I2S_BASE + 0x08), r20 = readl(I2S_BASE + 0x20);
        uint32_t f3 = hdmi_reg_read(R_I2S_FMT3) & ~7u;
        // Bit 6 moves to bit 1 and bit 4 to bit 2: a source value of 0x50 gives 6.
        f3 |= ((r8 >> 6) & 1) << 1 | ((r8 >> 4) & 1) << 2;
        hdmi_reg_write(R_I2S_FMT3, f3);
        hdmi_reg_write(R_I2S_FMT4, (hdmi_reg_read(R_I2S_FMT4) & ~0x20u) | (((r20 >> 6) & 1) << 5));
        if (hdmi_reg_read(R_CLOCK) & 1) {
            hdmi_reg_write(R_AUDIO_RESET, 1);
            dly_tsk(1);
            hdmi_reg_write(R_AUDIO_RESET, 0);
            hdmi_reg_write(R_AUDIO_RESET, 2);
        }
        if (channels >= 2) {
            // One enable bit per pair of channels: 2 channels give 1, 3 or 4 give 3, more give 7.
            const uint32_t en = channels == 2 ? 1 : channels <= 4 ? 3 : 7;
            hdmi_reg_write(R_I2S_CHANNELS, (hdmi_reg_read(R_I2S_CHANNELS) & ~7u) | en);
            hdmi_reg_write(R_AUDIO_RESET, 2);
        } else {
            printk("No audio channel count, disable all I2S chans");
            hdmi_reg_clear(R_I2S_CHANNELS, 7);
            hdmi_reg_write(R_AUDIO_RESET, 0);
        }
        // Sampling-frequency codes of the IEC 60958 channel status. They go into bits 24 and up,
        // so 48 kHz writes 0x02000000.
        const uint32_t fs = rate == 32000 ? 3 : rate == 44100 ? 0 : rate == 48000 ? 2 : 0;
        for (uint32_t o = R_CH_STATUS; o <= R_CH_STATUS + 0x14; o += 4)
            hdmi_reg_write(o, 0);
        hdmi_reg_write(R_CH_STATUS, fs << 24);
        hdmi_reg_write(R_CH_STATUS + 4, 0);
    }

    hdmi_packet_t p{};
    p.hb[0] = 0x84;
    p.hb[1] = 1;
    p.hb[2] = 10;
    if (channels < 2) {
        printk("Audio channels support 2, 4, or 6 channels only!");
        printk("Set to 2 channels!");
        p.pb[1] = 1;
    } else if (channels <= 3) {
        // PB1 carries the channel count minus one. The allocation code is added only from 4
        // channels on: code 3 means 4 channels and sends PB1 = 3, PB4 = 3.
        p.pb[1] = 1;
    } else if (channels <= 5) {
        p.pb[1] = 3;
        p.pb[4] = uint16_t(a);
    } else {
        p.pb[1] = 5;
        p.pb[4] = uint16_t(a);
    }
    p.pb[0] = packet_checksum(p, 10);
    hdmi_store_packet(0x84, &p);

    // No vendor name or product description in this system: the SPD slot keeps its header and
    // a zero payload.
    hdmi_packet_t spd{};
    spd.hb[0] = 0x83;
    spd.hb[1] = 1;
    spd.hb[2] = 25;
    spd.pb[0] = packet_checksum(spd, 25);
    hdmi_store_packet(0x83, &spd);

    const hdmi_status_t* st = hdmi_status();
    // The low byte of word4 is the 3D structure and the next byte its extension: 0x0108 gives
    // structure 8, extension 1.
    hdmi_build_vsi(hdmi_check_state()->mode_3d == 1 ? 0x40 : 0, st->word4 & 0xff, (st->word4 >> 8) & 0xff);
    // Sends all four slots, including the AVI record from the last hdmi_build_avi(), so the mode
    // should be configured before the audio.
    hdmi_send_packets();
    hdmi_reg_set(R_PACKET_CTRL, 1u << 31);
    if (hdmi_reg_read(R_MODE) & 2) {
        printk("TX is already enable");
    } else {
        hdmi_reg_set(R_MODE, 2);
        printk("Enable TX");
    }
    hdmi_set_avmute(0);
    return 0;
}

void hdmi_ddc_init()
{
    T_CSEM c{TA_TFIFO, 1, 1};
    ddc_lock = acre_sem(&c);
    // Clears the records only; each slot keeps its kind and bank.
    for (slot& s : store)
        s.record = {};
    hdmi_ddc_set_clock(rct_get_core_freq() / 2);
}

// The display data channel is bus 1 of the I2C controller here, whose E-DDC read runs at its own
// 100 kHz: the divider is kept for the record and no separate DDC clock block is programmed.
uint32_t ddc_divider = 0;

void hdmi_ddc_set_clock(uint32_t f)
{
    wai_sem(ddc_lock);
    // Adding half the divisor rounds to the nearest whole number: 27 MHz / 400 kHz = 67.5 becomes
    // 68.
    ddc_divider = (f + 200000) / 400000;
    sig_sem(ddc_lock);
}

int hdmi_edid_read(uint8_t segment, uint8_t offset, uint8_t* buffer, int n)
{
    return idc_read_ddc(IDC_BUS_DDC, segment, offset, buffer, n);
}

// Reads one 128-byte EDID block, so buf needs room for 128 bytes.
int hdmi_op_dump_edid(vout_hdmi_dev_t*, uint32_t segment, uint32_t offset, uint8_t* buf)
{
    // Zeroed first, so bytes that a failed read leaves unwritten are printed as 00.
    std::memset(buf, 0, 128);
    hdmi_edid_read(uint8_t(segment), uint8_t(offset), buf, 128);
    printk("Segment = 0x%02x, Word Offset = 0x%02x", unsigned(segment), unsigned(offset));
    printk("All numbers are Hex, omitted the prefix 0x");
    char line[128];
    int n = std::snprintf(line, sizeof line, "H:L ");
    for (int i = 0; i < 16; ++i)
        n += std::snprintf(line + n, sizeof line - size_t(n), "%02x ", i);
    printk("%s", line);
    printk("---------------------------------------------------");
    for (int r = 0; r < 8; ++r) {
        // A row takes 4 + 16 * 3 = 52 characters, well inside the line buffer.
        n = std::snprintf(line, sizeof line, "%02x |", r * 16);
        for (int i = 0; i < 16; ++i)
            n += std::snprintf(line + n, sizeof line - size_t(n), "%02x ", buf[r * 16 + i]);
        printk("%s", line);
    }
    printk("%s", "");
    return hdmi_block_sum(buf);
}
