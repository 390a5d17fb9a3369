// The DCF's scan of a card holding 20 000 files in 200 folders (drive initialisation, waiting for
// the whole card) through the SD card model with no transfer time, beside mtools listing the same
// image (mdir -/ -b) in the same run, both in CPU time (the scan in this process, mtools as a child),
// so a loaded machine slows both alike. Prints one BENCH line.
#include <cstdio>
#include <string>

#include "sim/kernel/harness.h"
#include "sim/soc/sd_host.h"
#include "sim/soc/soc.h"
#include "sim/board/sd_card.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/storage_start.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_sys.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "tests/support/bench_cpu.h"

namespace {

constexpr int DIRS = 200;
constexpr int FILES = 100;
constexpr double TARGET = 3.0;

mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

} // namespace

int main()
{
    const std::string image = dmfcard::build("dcf_bench", dmfcard::dcf_tree(100, DIRS, 1, FILES, "JPG", 16), "-F 32", 524288);
    if (!dmfcard::insert_instant(image))
        return 1;
    double ours = 0;
    int objects = 0;
    sim::run_in_task([&] {
        comsvc_init();
        irq_manager_init();
        gpio_init();
        sim::harness_soc().sd().set_instant(true);
        storage_start();
        dly_tsk(3000);
        mw_registry_clear();
        mw_sys_reset();
        mw_async_op_init();
        dmf_front_reset();
        dcf_reset();
        for (mw_dmf_reg_t& w : dcf_id_word)
            mw_dmf_cmd(MW_DMF_REGISTER, A(&dcf_dmf_ops), A(&w));
        mw_set_active_drive(3);
        static const dcf_create_args_t args{nullptr, u"DCIM", u"MEDIA", u"TAVO"};
        const mw_dmf_inst_t inst{u'D', DMF_VR_MIXED, 0, &args};
        uint32_t index = 0;
        mw_dmf_cmd(DMF_CMD_CREATE_INST, A(&inst), A(&index));
        const double t0 = cpu_now();
        if (mw_dmf_cmd(DCF_INIT_DRIVE_WAIT, 0, A(u"D:")) != 0)
            return;
        ours = cpu_now() - t0;
        objects = mw_dmf_cmd(DCF_COUNT, 0, DCF_ROOT_MIXED);
    });
    sim::sd_sockets()[0].eject();
    const double c0 = children_cpu();
    const size_t listed = dmfcard::mdir_all(image).size();
    const double mdir = children_cpu() - c0;
    std::remove(image.c_str());
    if (objects != DIRS * FILES || listed < size_t(DIRS * FILES) || ours <= 0 || mdir <= 0) {
        std::printf("BENCH dcf_refresh: failed (%d objects, %zu listed): missed\n", objects, listed);
        return 1;
    }
    const double ratio = ours / mdir;
    std::printf("BENCH dcf_refresh: %.3f s vs mdir -/ -b %.3f s = ratio %.2f, target <= %.0f: %s\n", ours, mdir, ratio,
                TARGET, ratio <= TARGET ? "held" : "missed");
    return 0;
}
