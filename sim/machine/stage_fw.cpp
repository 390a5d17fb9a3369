// The main firmware as the bootloader enters it: the whole camera on the machine, DRAM as the
// bootloader left it, with the boot registers (machine type, tag list) of its jump. An image the
// firmware itself loads and jumps to is entered the same way.
#include "sim/cpu/cpu.h"
#include "sim/machine/session.h"
#include "sim/machine/stage_common.h"

int main(int argc, char** argv)
{
    sim::dashcam_options opt;
    sim::chain_handover in, out;
    if (const int rc = sim::stage_start("dashcam firmware", argc, argv, opt, in))
        return rc;
    const int status = sim::session_run(opt, sim::session_stage::firmware, in, out,
                                        [&in] { fw_reset_entry(in.r0, in.r1, in.r2); });
    // The firmware may end by starting another image it loaded (the shell's morph).
    if (const cpu_jump_record jump = cpu_jump_take(); status == 0 && jump.taken)
        return sim::chain_enter("dashcam firmware", jump.entry, jump.r0, jump.r1, jump.r2, argv, out);
    sim::chain_report(out);
    return status;
}
