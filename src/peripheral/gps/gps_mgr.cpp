/*
 * Holds one registered receiver driver record with its data callback, plus a list of the receivers
 * found by probing. Probing registers each driver in turn, copies its details to the list and
 * empties the slot again, so opening has to register the driver afresh before it powers it on and
 * opens it. From then on, calls with a valid index go through the function pointers in the slot,
 * and the driver passes received lines back through gps_mgr_deliver. Closing or clearing empties
 * both the slot and the callback.
 */
#include "src/peripheral/gps/gps_mgr.h"

#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"

namespace {

// Only one receiver can be registered.
struct gps_mgr_table_t {
    gps_list_node_t* head;
    gps_drv_t slot;
    gps_data_cb callback;
};

gps_mgr_table_t mgr;

bool index_ok(int index) { return index == 0; }

void slot_clear()
{
    // Zeroing the record nulls its operation pointers, which the null checks below and the
    // occupancy test in gps_mgr_register depend on.
    std::memset(&mgr.slot, 0, sizeof mgr.slot);
    mgr.callback = nullptr;
}

int list_append(const gps_drv_t& drv)
{
    VP block = nullptr;
    if (pget_mpl(MPL_CACHED, sizeof(gps_list_node_t), &block) != E_OK)
        return GPS_ERR_NO_MEMORY;
    auto* node = static_cast<gps_list_node_t*>(block);
    // The node needs its own copy because probing clears the slot straight afterwards.
    std::memcpy(node->name, drv.name, GPS_NAME_LEN);
    node->type = drv.type;
    node->period = drv.period;
    node->next = nullptr;
    if (mgr.head == nullptr) {
        mgr.head = node;
    } else {
        gps_list_node_t* n = mgr.head;
        while (n->next)
            n = n->next;
        n->next = node;
    }
    return 0;
}

} // namespace

int gps_mgr_init()
{
    mgr.head = nullptr;
    slot_clear();
    return gps_mgr_probe_all();
}

int gps_mgr_probe_all()
{
    for (const gps_register_fn* fn = gps_driver_list(); *fn; ++fn) {
        const int index = (*fn)();
        if (index_ok(index) && mgr.slot.probe && mgr.slot.probe(&mgr.slot) != 0) {
            if (list_append(mgr.slot) != 0)
                return GPS_ERR_NO_MEMORY;
        }
        // Drivers are registered afresh each time they are used.
        if (index_ok(index))
            gps_mgr_clear(index);
    }
    return 0;
}

gps_list_node_t* gps_mgr_get_list() { return mgr.head; }

int gps_mgr_open(const char* name)
{
    int opened = -1;
    for (const gps_register_fn* fn = gps_driver_list(); *fn; ++fn) {
        opened = (*fn)();
        // A prefix is enough: "GPS_PROGIN" matches "GPS_PROGIN_SR92_DRIVER".
        if (name && std::strncmp(name, mgr.slot.name, std::strlen(name)) == 0) {
            printk("Opened GPS %d", opened);
            break;
        }
    }
    // Registration returns -1 while the slot is occupied, so a second open without a close ends
    // here.
    if (!index_ok(opened))
        return GPS_ERR_NO_OP;
    if (mgr.slot.power_on == nullptr || mgr.slot.open == nullptr)
        return GPS_ERR_NO_OP;
    mgr.slot.power_on(&mgr.slot);
    return mgr.slot.open(&mgr.slot);
}

int gps_mgr_close(int index)
{
    if (index < 0)
        return GPS_ERR_INDEX;
    if (!index_ok(index) || mgr.slot.power_off == nullptr)
        return GPS_ERR_NO_OP;
    mgr.slot.power_off(&mgr.slot);
    // Clear last, since power_off still needs the record.
    slot_clear();
    return 0;
}

int gps_mgr_suspend(int index)
{
    if (!index_ok(index) || mgr.slot.suspend == nullptr)
        return GPS_ERR_NO_OP;
    return mgr.slot.suspend(&mgr.slot);
}

int gps_mgr_resume(int index)
{
    if (!index_ok(index) || mgr.slot.resume == nullptr)
        return GPS_ERR_NO_OP;
    return mgr.slot.resume(&mgr.slot);
}

int gps_mgr_set_update_rate(int index, int rate)
{
    if (!index_ok(index) || mgr.slot.set_update_rate == nullptr)
        return GPS_ERR_NO_OP;
    return mgr.slot.set_update_rate(&mgr.slot, rate);
}

int gps_mgr_get_raw_data(int index, char* buffer)
{
    if (!index_ok(index) || mgr.slot.get_data == nullptr || buffer == nullptr)
        return GPS_ERR_NO_OP;
    return mgr.slot.get_data(&mgr.slot, buffer);
}

int gps_mgr_get_data(int index, gps_data_t* out)
{
    nmea_state_t state;
    nmea_state_init(&state);
    // The extra byte keeps the text terminated even if the driver fills all 160 bytes.
    char raw[GPS_RAW_DATA_SIZE + 1] = {};
    if (gps_mgr_get_raw_data(index, raw) < 0)
        return GPS_ERR_NO_OP;
    raw[GPS_RAW_DATA_SIZE] = '\0';
    nmea_parse(raw, &state);
    // The parse mask is not returned, so a result of 0 says that raw data was read, not that it
    // held a fix.
    if (out)
        *out = state.data;
    return 0;
}

int gps_mgr_register(const gps_drv_t* drv)
{
    // A non-null get_data is what marks the slot as taken.
    if (drv == nullptr || mgr.slot.get_data != nullptr)
        return -1;
    mgr.slot = *drv;
    return 0;
}

int gps_mgr_set_callback(int index, gps_data_cb cb)
{
    if (!index_ok(index))
        return GPS_ERR_INDEX;
    // The new callback replaces the old one in either case; the error code only reports that there
    // was one.
    const bool was_set = mgr.callback != nullptr;
    mgr.callback = cb;
    return was_set ? GPS_ERR_CALLBACK_SET : 0;
}

int gps_mgr_clear_callback(int index)
{
    if (!index_ok(index))
        return GPS_ERR_INDEX;
    const bool was_set = mgr.callback != nullptr;
    mgr.callback = nullptr;
    return was_set ? 0 : GPS_ERR_CALLBACK_NONE;
}

int gps_mgr_deliver(int index, const char* line, int length)
{
    if (!index_ok(index) || mgr.callback == nullptr)
        return GPS_ERR_NO_CALLBACK;
    // The receiver driver calls this holding the semaphore its get_data also takes, so a callback
    // must not read data through the manager.
    mgr.callback(line, length);
    return 0;
}

int gps_mgr_clear(int index)
{
    if (index < 0)
        return GPS_ERR_INDEX;
    slot_clear();
    return 0;
}
