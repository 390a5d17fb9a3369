// Media API: play lists. Each call forwards one command to the play-list front.
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_util.h"

using mwapi::arg;
using mwapi::words;

namespace {

// Every call but the registration in VMP_plist_init goes out as this base with a one-byte number
// or'ed in: VMP_plist_open's 0x27 is sent as 0xbd000027.
constexpr mw_cmd_t PL = 0xbd000000u;
// Empty until vmp_plist_set_impls fills it, and read only when VMP_plist_init registers one of its
// members.
vmp_plist_impls_t g_impls{};

int value(uint32_t n, mw_arg_t v) { return mw_playlist_cmd(PL | n, v, 0); }
int pair(uint32_t n, mw_arg_t a, mw_arg_t b) { return mw_playlist_cmd(PL | n, a, b); }
template <size_t N>
int record(uint32_t n, const words<N>& r)
{
    // The words are a temporary of the calling wrapper and die when this call returns, so the
    // record must not be kept past the command.
    return mw_playlist_cmd(PL | n, arg(r), 0);
}

} // namespace

// Has to run before VMP_plist_init; a later change takes effect only at the next init.
void vmp_plist_set_impls(const vmp_plist_impls_t& impls) { g_impls = impls; }

// Mode 0 takes the caller's directory, name and extension. Mode 1 ignores all three and uses the
// fixed AVCHD ones; only count is taken from the caller in both. Any other mode returns 0 with
// nothing registered or sent.
int VMP_plist_init(int mode, const char16_t* dir, const char16_t* name, const char16_t* ext, mw_arg_t count)
{
    vmp_plist_cfg_t cfg{};
    if (mode == 0) {
        // Registration comes before the configuration command, so that command finds the
        // implementation it is meant for. The answer of the registration itself is dropped.
        mw_playlist_cmd(MW_PLAYLIST_REGISTER, arg(g_impls.text), 0);
        cfg = {dir, name, ext, count};
    } else if (mode == 1) {
        mw_playlist_cmd(MW_PLAYLIST_REGISTER, arg(g_impls.avchd), 0);
        cfg = {u"PRIVATE\\AVCHD\\BDMV\\PLAYLIST", nullptr, u"MPL", count};
    } else {
        return 0;
    }
    // cfg is on this stack frame, and in mode 0 it holds the caller's own string pointers.
    return mw_playlist_cmd(0xbd000010u, arg(&cfg), 0);
}

int VMP_plist_cmd_12(mw_arg_t v) { return value(0x12, v); }
int VMP_plist_cmd_13(mw_arg_t v) { return value(0x13, v); }
int VMP_plist_cmd_14(mw_arg_t v) { return value(0x14, v); }
int VMP_plist_cmd_15(mw_arg_t v) { return value(0x15, v); }
int VMP_plist_cmd_16(mw_arg_t v) { return value(0x16, v); }
int VMP_plist_cmd_17(mw_arg_t v) { return value(0x17, v); }
int VMP_plist_cmd_18(mw_arg_t v) { return value(0x18, v); }
int VMP_plist_cmd_19(mw_arg_t a, mw_arg_t b, mw_arg_t c) { return record(0x19, words<3>{a, b, c}); }
// Both pointers travel inside the record, so name and entry must stay valid for the whole call.
int VMP_plist_get_file(char16_t* name, int len, int32_t* entry)
{
    return record(0x1a, words<3>{arg(name), mw_arg_t(len), arg(entry)});
}
int VMP_plist_cmd_1b(mw_arg_t a, mw_arg_t b, mw_arg_t c) { return record(0x1b, words<3>{a, b, c}); }
int VMP_plist_cmd_1c(mw_arg_t a, mw_arg_t b, mw_arg_t c) { return record(0x1c, words<3>{a, b, c}); }
int VMP_plist_cmd_1d(mw_arg_t v) { return value(0x1d, v); }
int VMP_plist_cmd_1e(mw_arg_t a, mw_arg_t b, mw_arg_t c) { return record(0x1e, words<3>{a, b, c}); }
int VMP_plist_cmd_1f(mw_arg_t a, mw_arg_t b, mw_arg_t c) { return record(0x1f, words<3>{a, b, c}); }
int VMP_plist_cmd_20(mw_arg_t v) { return value(0x20, v); }
int VMP_plist_cmd_21(mw_arg_t v) { return value(0x21, v); }
int VMP_plist_cmd_22(mw_arg_t v) { return value(0x22, v); }
int VMP_plist_cmd_23(mw_arg_t v) { return value(0x23, v); }
int VMP_plist_cmd_11() { return pair(0x11, 0, 0); }
int VMP_plist_cmd_24() { return pair(0x24, 0, 0); }
int VMP_plist_cmd_25() { return pair(0x25, 0, 0); }
int VMP_plist_cmd_2e() { return pair(0x2e, 0, 0); }
int VMP_plist_cmd_26(mw_arg_t a, mw_arg_t b) { return pair(0x26, a, b); }
int VMP_plist_cmd_29(mw_arg_t a, mw_arg_t b) { return pair(0x29, a, b); }
int VMP_plist_cmd_2a(mw_arg_t a, mw_arg_t b) { return pair(0x2a, a, b); }
int VMP_plist_cmd_2b(mw_arg_t a, mw_arg_t b) { return pair(0x2b, a, b); }
int VMP_plist_cmd_2d(mw_arg_t a, mw_arg_t b) { return pair(0x2d, a, b); }
int VMP_plist_cmd_31(mw_arg_t a, mw_arg_t b) { return pair(0x31, a, b); }
// The path goes as the command's first argument itself, not inside a record.
int VMP_plist_open(const char16_t* file) { return value(0x27, arg(file)); }
int VMP_plist_close(const char16_t* file, mw_arg_t flag) { return pair(0x28, arg(file), flag); }
int VMP_plist_cmd_2c(mw_arg_t a, mw_arg_t b, mw_arg_t c) { return record(0x2c, words<3>{a, b, c}); }
int VMP_plist_cmd_2f(mw_arg_t a, mw_arg_t b, mw_arg_t c, mw_arg_t d, mw_arg_t e)
{
    return record(0x2f, words<5>{a, b, c, d, e});
}
int VMP_plist_cmd_30(mw_arg_t a, mw_arg_t b, mw_arg_t c, mw_arg_t d) { return record(0x30, words<4>{a, b, c, d}); }
int VMP_plist_cmd_35(mw_arg_t a, mw_arg_t b, mw_arg_t c) { return record(0x35, words<3>{a, b, c}); }
