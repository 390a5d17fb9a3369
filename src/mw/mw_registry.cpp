// The registry record and the routing of a code to its module's front.
#include <cstring>

#include "src/mw/mw_cmd.h"

namespace {

mw_registry_t g_registry{};

using front_fn = int (*)(mw_cmd_t, mw_arg_t, mw_arg_t);

struct front_entry_t {
    uint32_t module;
    front_fn front;
};

int image_front(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    // Sensor image codes are 0xb60008xx and 0xb6000900-0xb6000903 (the 16-bit range 0x800-0x9ff)
    // and 0xb6001601; every other image code is the YUV manager's.
    if ((code & 0x00fffe00u) == 0x000800u || code == 0xb6001601u)
        return mw_img_sensor_cmd(code, p1, p2);
    return mw_img_yuv_cmd(code, p1, p2);
}

constexpr front_entry_t FRONTS[] = {
    {MW_MOD_SYSTEM, VMP_system_cmd},    {MW_MOD_MONITOR, mw_monitor_cmd},
    {MW_MOD_STREAM, mw_stream_cmd},     {MW_MOD_FORMAT, mw_format_cmd},
    {MW_MOD_INDEX, mw_index_cmd},       {MW_MOD_GRAPHICS, mw_graphics_cmd},
    {MW_MOD_IMAGE, image_front},        {MW_MOD_DISPLAY, mw_display_cmd},
    {MW_MOD_RESOURCE, mw_resource_cmd}, {MW_MOD_RECORDER, mw_recorder_cmd},
    {MW_MOD_EDITOR, mw_editor_cmd},     {MW_MOD_DMF, mw_dmf_cmd},
    {MW_MOD_PLAYLIST, mw_playlist_cmd}, {MW_MOD_DPOF, mw_dpof_cmd},
    {MW_MOD_DBOS, mw_dbos_cmd},         {MW_MOD_PLAYER, mw_player_cmd},
    {MW_MOD_EXT, mw_ext_cmd},
};

} // namespace

mw_registry_t& mw_registry() { return g_registry; }

void mw_registry_clear() { g_registry = mw_registry_t{}; }

int mw_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    for (const front_entry_t& f : FRONTS) {
        if (f.module == mw_cmd_module(code))
            return f.front(code, p1, p2);
    }
    return -1;
}
