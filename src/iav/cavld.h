// The CAVLD library: H.264 Baseline CAVLC access units rewritten into the DSP's decode-side
// stream (parameter sets, the slice header, and one packed record per macroblock with its
// coefficients re-coded as JPEG run/size codes). One picture per call, in place over the access
// unit; all state in the context and in the work area the glue hands it.
#pragma once

#include <cstdint>

// Error flags of cavld_ctx_t::errors.
inline constexpr uint32_t CAVLD_ERR_START_CODE = 0x01; // no four-byte start code at the scan
inline constexpr uint32_t CAVLD_ERR_PARAM_SET = 0x02;  // unsupported sequence or picture parameter set
inline constexpr uint32_t CAVLD_ERR_SUBSET = 0x04;     // slice or macroblock outside the subset
inline constexpr uint32_t CAVLD_ERR_REFS = 0x08;       // more than two active references (decoded)
inline constexpr uint32_t CAVLD_ERR_ROOM = 0x10;       // output or linear buffer too small
inline constexpr uint32_t CAVLD_ERR_SYNTAX = 0x20;     // truncated unit, out-of-range value

// The picture limit of the 40 KB work area (720 x 480).
inline constexpr uint32_t CAVLD_MAX_MBS = 1350;
inline constexpr uint32_t CAVLD_WORK_SIZE = 0xa000;

struct cavld_ctx_t {
    uint8_t* src_start;  // the source ring (glue)
    uint8_t* src_limit;
    uint8_t* dst_start;  // the ring the output copy writes into (glue)
    uint8_t* dst_limit;
    uint8_t* au_start;   // first and last byte of the access unit (glue)
    uint8_t* au_end;
    uint8_t* read;       // where the access-unit scan continues
    uint8_t* copy_dst;
    uint8_t* copy_end;
    uint32_t* out;       // next output word; after a picture, the end of the output
    uint8_t* linear_buf;
    uint32_t* out_buf;
    uint8_t* work;
    uint32_t errors;
    uint32_t last_slice_type;
    uint32_t pictures;
    uint32_t consumed;
    uint32_t out_size;
    char version[8 + 128];
    // Sizes of the buffers above: the decoder never writes past them.
    uint32_t linear_size;
    uint32_t out_buf_size;   // bytes
    uint32_t work_size;      // bytes
    uint32_t max_mbs;        // picture limit; 0 takes CAVLD_MAX_MBS
};

// Bytes of work area a picture limit needs.
uint32_t cavld_work_need(uint32_t max_mbs);

void cavld_setup_work(cavld_ctx_t& ctx);
void cavld_init(cavld_ctx_t& ctx);
// Decodes the access unit [au_start, au_end] from `read` into the output at `out`; -1 when it is
// refused (the flags of `errors` say why), else 0.
int cavld_decode(cavld_ctx_t& ctx);
void cavld_close(cavld_ctx_t& ctx);
