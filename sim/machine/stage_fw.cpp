// The main firmware as the bootloader enters it: the whole camera on the machine, DRAM as the
// bootloader left it, with the boot registers (machine type, tag list) of its jump.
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
    sim::chain_report(out);
    return status;
}
