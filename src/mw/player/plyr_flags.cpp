// The player event flag: locks of the pipes and completion signals between callers and tasks.
#include "src/mw/player/plyr_core.h"

namespace {

ID flag_id() { return ID(mw_player_record().flag); }

// Several waiters can be released by one set: only the one that finds every bit still set under
// the dispatch lock takes them, the others wait again.
bool take(FLGPTN bits, TMO tmo = TMO_FEVR)
{
    for (;;) {
        FLGPTN got = 0;
        const ER er = tmo == TMO_FEVR ? wai_flg(flag_id(), bits, TWF_ANDW, &got)
                                      : twai_flg(flag_id(), bits, TWF_ANDW, &got, tmo);
        if (er != E_OK)
            return false;
        dis_dsp();
        T_RFLG r{};
        const bool all = ref_flg(flag_id(), &r) == E_OK && (r.flgptn & bits) == bits;
        if (all)
            clr_flg(flag_id(), ~bits);
        ena_dsp();
        if (all)
            return true;
    }
}

} // namespace

int plyr_wait_flg(FLGPTN bits)
{
    take(bits);
    return 0;
}

int plyr_wait_flg_tmo(FLGPTN bits, TMO ms) { return take(bits, ms) ? 0 : -1; }

int plyr_set_flg(FLGPTN bits)
{
    set_flg(flag_id(), bits);
    return 0;
}

int plyr_clr_wait_flg(FLGPTN bits)
{
    clr_flg(flag_id(), ~bits);
    take(bits);
    return 0;
}

uint32_t plyr_guarded_get(FLGPTN bit, const uint32_t& word)
{
    take(bit);
    const uint32_t v = word;
    plyr_set_flg(bit);
    return v;
}

void plyr_guarded_set(FLGPTN bit, uint32_t& word, uint32_t value)
{
    take(bit);
    word = value;
    plyr_set_flg(bit);
}

FLGPTN plyr_flg_now()
{
    T_RFLG r{};
    if (ref_flg(flag_id(), &r) != E_OK)
        return 0;
    return r.flgptn;
}
