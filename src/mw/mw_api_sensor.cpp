// Media API: sensor image commands and the image, video decoder and stream calls beside them.
#include <cstring>

#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_api_util.h"
#include "src/mw/mw_stream.h"
#include "src/peripheral/vout/vout_dev.h"

using mwapi::arg;

namespace {

// Turns plain function calls into commands for the sensor image manager, the YUV manager, the
// video decoder and the streams. Most sensor calls are generated by a macro and share one sender,
// which looks the code up in a table to decide how the two arguments travel. Calls with small
// records skip that table: they pack their arguments into a local record and send its address.
// Nothing is kept here between calls.
constexpr mw_cmd_t SIMG = 0xb6000000u;

// For a call with (5, 6), a0 sends (5, 0), ab (5, 6), zero (0, 0), zero_one (0, 1) and b0 (6, 0).
// In copy_b and raise_a, the named argument is an address.
enum class form : uint8_t { a0, ab, zero, zero_one, b0, copy_b, raise_a };

struct form_entry_t {
    uint16_t code;
    form f;
};

// Commands whose argument form is not (a, 0).
constexpr form_entry_t FORMS[] = {
    {0x825, form::ab},       {0x826, form::ab},       {0x827, form::ab},   {0x829, form::ab},
    {0x82b, form::ab},       {0x82d, form::ab},       {0x844, form::ab},   {0x84a, form::ab},
    {0x850, form::ab},       {0x85a, form::ab},       {0x85e, form::ab},   {0x860, form::ab},
    {0x866, form::ab},       {0x867, form::ab},       {0x871, form::ab},   {0x87b, form::ab},
    {0x8a9, form::ab},       {0x8ad, form::ab},       {0x8b0, form::ab},   {0x8c3, form::ab},
    {0x8c7, form::ab},       {0x8d3, form::ab},       {0x891, form::zero}, {0x897, form::zero},
    {0x89e, form::zero},     {0x8a4, form::zero},     {0x8a6, form::zero}, {0x8b1, form::zero},
    {0x8b2, form::zero},     {0x813, form::zero_one}, {0x814, form::zero_one}, {0x88e, form::b0},
    {0x88f, form::b0},       {0x82c, form::copy_b},   {0x8b7, form::raise_a},
};

constexpr form form_of(uint16_t code)
{
    for (const form_entry_t& e : FORMS) {
        if (e.code == code)
            return e.f;
    }
    // A code absent from the table lands here, so its second argument is dropped; a command that
    // needs it must have an entry.
    return form::a0;
}

int simg(uint16_t code, mw_arg_t a, mw_arg_t b)
{
    const mw_cmd_t cmd = SIMG | code;
    switch (form_of(code)) {
    case form::a0:
        return mw_img_sensor_cmd(cmd, a, 0);
    case form::ab:
        return mw_img_sensor_cmd(cmd, a, b);
    case form::zero:
        return mw_img_sensor_cmd(cmd, 0, 0);
    case form::zero_one:
        return mw_img_sensor_cmd(cmd, 0, 1);
    case form::b0:
        return mw_img_sensor_cmd(cmd, b, 0);
    case form::copy_b: {
        // The manager gets a copy the caller cannot change under it.
        if (!b)
            return -1;
        // The source must hold at least 1540 readable bytes. The copy lives on this stack frame,
        // so its address is good only during the call.
        uint8_t copy[VMP_SIMG_82C_BYTES];
        std::memcpy(copy, reinterpret_cast<const void*>(b), sizeof copy);
        return mw_img_sensor_cmd(cmd, a, arg(copy));
    }
    case form::raise_a: {
        if (!a)
            return -1;
        auto* p = reinterpret_cast<uint8_t*>(a);
        uint16_t v;
        std::memcpy(&v, p, sizeof v);
        // The raised value goes back into the caller's own record, which must be writable: 640
        // becomes 1024, while 2000 stays.
        if (v < VMP_SIMG_8B7_MIN) {
            v = VMP_SIMG_8B7_MIN;
            std::memcpy(p, &v, sizeof v);
        }
        return mw_img_sensor_cmd(cmd, a, 0);
    }
    }
    return -1;
}

} // namespace

// The list holds bare hex digits because each is pasted twice: 810 yields both VMP_simg_cmd_810
// and 0x810.
#define VMP_SIMG_DEFINE(n)                                                                                  \
    int VMP_simg_cmd_##n(mw_arg_t a, mw_arg_t b) { return simg(0x##n, a, b); }
VMP_SIMG_CODES(VMP_SIMG_DEFINE)
#undef VMP_SIMG_DEFINE

int VMP_simg_cmd_877(uint8_t a, uint8_t b, uint8_t c)
{
    vmp_simg_877_t r{a, b, c};
    return mw_img_sensor_cmd(SIMG | 0x877, arg(&r), 0);
}
int VMP_simg_cmd_878(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e)
{
    vmp_simg_878_t r{a, b, c, d, e};
    return mw_img_sensor_cmd(SIMG | 0x878, arg(&r), 0);
}
int VMP_simg_cmd_88c(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    vmp_simg_88c_t r{a, b, c, d};
    return mw_img_sensor_cmd(SIMG | 0x88c, arg(&r), 0);
}
int VMP_simg_cmd_88d(mw_arg_t a, mw_arg_t b, mw_arg_t c)
{
    mwapi::words<3> r{a, b, c};
    return mw_img_sensor_cmd(SIMG | 0x88d, arg(r), 0);
}
int VMP_simg_cmd_890(uint32_t a, uint32_t b, uint16_t c)
{
    vmp_simg_890_t r{a, b, c};
    return mw_img_sensor_cmd(SIMG | 0x890, arg(&r), 0);
}

int VMP_yuv_cmd_015()
{
    // The command's result is dropped, so 0 is returned if it leaves the word unwritten.
    uint32_t word = 0;
    mw_img_yuv_cmd(0xb6000015u, arg(&word), 0);
    return int(word);
}

int VMP_vdec_detect_standard(uint8_t* a)
{
    uint32_t standard = 0;
    // The caller's byte seeds the detection; with null it starts from 0 and only the status comes
    // back.
    if (a)
        standard = *a;
    const int rval = vdec_detect_standard(&standard);
    if (a) {
        *a = uint8_t(standard);
        // Success adds 100 to the stored byte, so 2 reads back as 102.
        if (rval >= 0)
            *a = uint8_t(*a + 100);
    }
    return rval;
}

int VMP_lcd_query() { return vdec_get_lock_status(); }

int VMP_vdec_op(uintptr_t a, uintptr_t b) { return vdec_call_op4(a, b); }

int VMP_stream_wait_all()
{
    const mw_impl_ids_t& ids = mw_impl_ids();
    // Fetched in this order, waited on in the order below, FIO first and async IO last.
    const int32_t id[6] = {ids.fio_stream_id, ids.mem_stream_id, ids.aio_stream_id,
                           ids.usbmjpeg_stream_id, ids.pccam_stream_id, ids.buf_stream_id};
    // Slots start null, so a stream whose lookup fills nothing is skipped in the wait loop.
    const mw_stream_ops_t* ops[6] = {};
    for (int i = 0; i < 6; ++i)
        mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(id[i]), arg(&ops[i]));
    constexpr int ORDER[6] = {0, 1, 3, 4, 5, 2};
    for (int i : ORDER) {
        if (ops[i] && ops[i]->func)
            ops[i]->func(MW_STREAM_FN_WAIT_DONE, 0);
    }
    // Operations are given up only after every wait has returned, since the waits call through
    // them.
    for (auto& o : ops)
        mw_stream_cmd(MW_STREAM_GIVE_UP, arg(&o), 0);
    return 0;
}
