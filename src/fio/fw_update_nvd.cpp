// The update's view of the non-volatile stores: its store operations on the stores' locked API.
#include "src/fio/fw_update.h"
#include "src/fio/nvd.h"

namespace {

int nvd_info(int store, flprog_store_info_t* out)
{
    nvd_info_t info{};
    if (const int r = nvd_api_get_info(store, &info); r < 0)
        return r;
    *out = {};
    out->count = info.objects < FLPROG_MAX_OBJECTS ? info.objects : FLPROG_MAX_OBJECTS;
    for (uint32_t i = 0; i < out->count; ++i) {
        out->size[i] = info.obj[i].size;
        out->crc[i] = info.obj[i].size ? info.obj[i].crc : 0;
    }
    return 0;
}

// The store refuses a size other than the one it records, so a buffer sized from the information
// is never overrun.
int nvd_load_object(int store, int object, uint8_t* buf, uint32_t size)
{
    return nvd_api_load(store, object, buf, size);
}

int nvd_save_object(int store, int object, const uint8_t* buf, uint32_t size)
{
    const int r = nvd_api_save(store, object, buf, size);
    return r < 0 ? r : 0;
}

} // namespace

const flprog_store_ops_t flprog_nvd_ops = {
    .get_info = nvd_info,
    .load = nvd_load_object,
    .save = nvd_save_object,
    .init = nvd_api_init,
    .deinit = nvd_api_deinit,
};

void flprog_use_nvd() { flprog_set_store_ops(&flprog_nvd_ops); }
