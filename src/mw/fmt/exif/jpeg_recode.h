// JPEG Huffman re-coding: the DSP's decoder takes baseline pictures coded with the standard
// (T.81 K.3) tables only, so a picture with its own tables is re-coded in place in the decoder's
// bitstream buffer before it is committed. Every Huffman symbol is decoded with the picture's
// tables and written again with the standard ones, the extra bits copied unchanged: the
// coefficients are not touched and the result decodes to the same pixels.
#pragma once

#include <cstdint>

// Where a picture's segments lie. Positions count from the picture's base (where its SOI is or
// would be) and name the byte after the segment's length field; each length is that field's value.
struct jpeg_seg_info_t {
    uint32_t dqt_count;
    uint32_t dqt_pos[3];
    uint16_t dqt_len[3];
    uint32_t dri_pos;
    uint16_t dri_len;
    uint32_t sof_pos;
    uint16_t sof_len;
    uint32_t sos_pos;
    uint16_t sos_len;
    uint32_t dht_count;
    uint32_t dht_pos[4];
    uint16_t dht_len[4];
};

// One picture's description: its size in bytes, its sizes in pixels, the first component's
// sampling and the restart interval.
struct jpeg_pic_info_t {
    uint32_t size;
    uint32_t width;
    uint32_t height;
    uint8_t h_samp;
    uint8_t v_samp;
    uint32_t restart_interval;
};

// The work block the demuxer lends the re-coder.
inline constexpr uint32_t JPEG_RECODE_WORK_SIZE = 786432;

// Builds the standard encoder tables; only the first call in the system does the work.
void jpeg_recode_build_std_tables();

// Re-codes the picture of pic.size bytes at start (FF D8, then the file's bytes from the first
// marker after its APP segments) in place; the output may grow up to room bytes from start.
// Returns the re-coded size, or -1 (the buffer then holds a partial picture nobody may commit).
// Not re-entrant: one picture at a time.
int32_t jpeg_recode(uint8_t* start, uint8_t* work, uint32_t work_size, uint32_t room,
                    const jpeg_pic_info_t& pic, const jpeg_seg_info_t& seg);

// The ring of the work block the coarser re-coding passes its output through.
inline constexpr uint32_t JPEG_COARSER_RING = 8192;

// Codes the baseline picture at start (pic.size bytes, laid out as for jpeg_recode, no restart
// intervals) again at a coarser quantisation: every table entry scaled by percent (at least 100,
// each at most 255) and every coefficient rounded to its new step, the Huffman codes the standard
// ones. The result, a whole picture from SOI to EOI, goes to dst; work holds at least
// JPEG_COARSER_RING bytes. Returns its size, or -1 when it needs more than room bytes or the
// picture cannot be read. Shares the re-coder's state: one picture at a time.
int32_t jpeg_recode_coarser(const uint8_t* start, const jpeg_pic_info_t& pic, const jpeg_seg_info_t& seg,
                            uint32_t percent, uint8_t* work, uint32_t work_size, uint8_t* dst, uint32_t room);

// The four standard tables as a DHT segment holds each (class/id byte, 16 counts, values), in the
// order luminance DC (0x00), chrominance DC (0x01), luminance AC (0x10), chrominance AC (0x11);
// the demuxer compares a picture's tables with them.
inline constexpr int JPEG_STD_TABLES = 4;
struct jpeg_std_table_t {
    const uint8_t* bytes;
    uint32_t size; // 29 for a DC table, 179 for an AC one
};
jpeg_std_table_t jpeg_std_table(int i);
