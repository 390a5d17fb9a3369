// The play-list module's one change to an existing clip information file: an ATC-delta entry
// naming the following clip. A file without one is rewritten beside itself (the character before
// the dot becomes 'A') with the entry inserted after ClipInfo, then takes the old name; a file
// that already has one gets its following-clip digits overwritten in place. Every read and write
// is checked, and a failed rewrite leaves the old file as it was.
#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/fmt/ts/avchd_clpi.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_stream.h"

namespace {

constexpr uint32_t HEADER_BYTES = 40;
constexpr uint32_t ATC_DELTA_BYTES = 16;
constexpr uint32_t PARAMS_AT = 220; // the recording-parameter block, after a plain ClipInfo
constexpr uint32_t COPY_PIECE = 256;
// The following clip's digits lie this far before SequenceInfo in a file with an entry.
constexpr uint32_t FOLLOWING_CLIP_BACK = 42;
static_assert(CLPI_SEQINFO_AT + ATC_DELTA_BYTES - FOLLOWING_CLIP_BACK == PARAMS_AT + 6);

const mw_stream_ops_t* file_ops()
{
    const mw_stream_ops_t* ops = nullptr;
    mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(mw_impl_ids().fio_stream_id)), reinterpret_cast<mw_arg_t>(&ops));
    return ops;
}

// One card file through the file stream, closed when it goes.
class clpi_file_t {
  public:
    clpi_file_t(const mw_stream_ops_t* ops, const char16_t* name, const char16_t* mode) : ops_(ops)
    {
        ctx_ = ops_ ? mw_stream_ctx_alloc() : nullptr;
        open_ = ctx_ && ops_->open(ctx_, name, mode) >= 0;
    }
    ~clpi_file_t() { close(); }
    clpi_file_t(const clpi_file_t&) = delete;
    clpi_file_t& operator=(const clpi_file_t&) = delete;
    bool ok() const { return open_; }
    bool read(void* buf, uint32_t n) { return open_ && ops_->read(ctx_, int32_t(n), buf) == int32_t(n); }
    int32_t read_some(void* buf, uint32_t n) { return open_ ? ops_->read(ctx_, int32_t(n), buf) : -1; }
    bool write(const void* buf, uint32_t n) { return open_ && ops_->write(ctx_, int32_t(n), buf) == int32_t(n); }
    bool seek(uint32_t pos) { return open_ && ops_->seek(ctx_, pos, 0) >= 0; }
    bool close()
    {
        bool ok = true;
        if (open_)
            ok = ops_->close(ctx_) >= 0;
        open_ = false;
        if (ctx_)
            mw_stream_ctx_free(ctx_);
        ctx_ = nullptr;
        return ok;
    }

  private:
    const mw_stream_ops_t* ops_;
    mw_stream_t* ctx_ = nullptr;
    bool open_ = false;
};

uint32_t be32_at(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The companion's path, and where the old file's own name starts in it.
bool companion_of(const char16_t* path, std::array<char16_t, FMT_NAME_CHARS>& out, size_t& base)
{
    size_t n = 0, dot = 0;
    base = 0;
    for (; n < out.size() && path[n]; ++n) {
        if (path[n] == u'.')
            dot = n;
        if (path[n] == u'\\' || path[n] == u'/')
            base = n + 1, dot = 0;
    }
    if (n == out.size() || dot <= base)
        return false;
    std::copy(path, path + n + 1, out.begin());
    out[dot - 1] = u'A';
    return true;
}

// The file rewritten with the entry after ClipInfo; the old file is replaced only once the new
// one is complete.
int insert_entry(const mw_stream_ops_t* ops, clpi_file_t& old, const char16_t* path, const uint8_t* head)
{
    std::array<char16_t, FMT_NAME_CHARS> tmp{};
    size_t base = 0;
    if (!companion_of(path, tmp, base))
        return -1;
    clpi_file_t out(ops, tmp.data(), u"w");
    uint8_t h[HEADER_BYTES + 12] = {};
    std::memcpy(h, "HDMV0100", 8);
    fmt_ts_put_be32(h + 8, CLPI_SEQINFO_AT + ATC_DELTA_BYTES);
    for (uint32_t k = 1; k < 5; ++k)
        fmt_ts_put_be32(h + 8 + 4 * k, be32_at(head + 8 + 4 * k) + ATC_DELTA_BYTES);
    fmt_ts_put_be32(h + 40, 176 + ATC_DELTA_BYTES);
    fmt_ts_put_be32(h + 44, 0x101); // Clip_stream_type and application_type 1
    fmt_ts_put_be32(h + 48, 1);     // is_ATC_delta
    uint8_t entry[ATC_DELTA_BYTES] = {0, 1, 0, 0, 0, 0, '0', '0', '0', '0', '0', 'M', '2', 'T', 'S', 0};
    uint8_t piece[COPY_PIECE];
    bool ok = out.ok() && out.write(h, sizeof h) && old.seek(52) && old.read(piece, PARAMS_AT - 52) &&
              out.write(piece, PARAMS_AT - 52) && out.write(entry, sizeof entry);
    for (int32_t got = COPY_PIECE; ok && got == int32_t(COPY_PIECE);) {
        got = old.read_some(piece, COPY_PIECE);
        ok = got >= 0 && out.write(piece, uint32_t(got));
    }
    ok = out.close() && ok;
    old.close();
    if (!ok || ff_remove(path) < 0) {
        ff_remove(tmp.data());
        return -1;
    }
    return ff_rename(tmp.data(), path + base) < 0 ? -1 : 0;
}

} // namespace

int fmt_clpi_add_atc_delta(const char16_t* path)
{
    const mw_stream_ops_t* ops = file_ops();
    if (!ops || !path)
        return -1;
    int r = -1;
    {
        clpi_file_t old(ops, path, u"r");
        uint8_t head[HEADER_BYTES];
        if (!old.read(head, sizeof head) || std::memcmp(head, "HDMV", 4) != 0) {
            printk("fmt_clpi_add_atc_delta: not a clip information file");
        } else if (const uint32_t seq = be32_at(head + 8); seq == CLPI_SEQINFO_AT) {
            r = insert_entry(ops, old, path, head);
        } else if (seq == CLPI_SEQINFO_AT + ATC_DELTA_BYTES) {
            // The entry is there: only the following clip changes, written in place.
            old.close();
            dly_tsk(1);
            clpi_file_t f(ops, path, u"r+");
            const bool ok = f.seek(seq - FOLLOWING_CLIP_BACK) && f.write("00000", 5);
            r = f.close() && ok ? 0 : -1;
        } else {
            printk("fmt_clpi_add_atc_delta: SequenceInfo at %d", int(seq));
        }
    }
    const mw_stream_ops_t* given[2] = {ops, ops};
    for (const mw_stream_ops_t*& g : given)
        mw_stream_cmd(MW_STREAM_GIVE_UP, reinterpret_cast<mw_arg_t>(&g), 0);
    return r;
}
