// What the DPS writer, parser and checks share inside the module: the element table's indexes.
#pragma once

#include "src/usb/dps_record.h"

enum dps_el_t : int {
    EL_INPUT,
    EL_OUTPUT,
    EL_OP_FIRST,  // configurePrintService; operation n is EL_OP_FIRST + n - 1
    EL_OP_LAST = EL_OP_FIRST + int(DPS_GET_THUMB) - 1,
    EL_RESULT,
    EL_PRINT_SERVICE_AVAILABLE,
    EL_DPS_VERSIONS,
    EL_VENDOR_NAME,
    EL_VENDOR_SPECIFIC_VERSION,
    EL_PRODUCT_NAME,
    EL_SERIAL_NO,
    EL_CAPABILITY,
    EL_ITEM_FIRST,  // qualities ... layouts, in dps_item_t order
    EL_ITEM_LAST = EL_ITEM_FIRST + int(DPS_ITEM_COUNT) - 1,
    EL_PRT_PID,
    EL_FILE_PATH,
    EL_COPY_ID,
    EL_PROGRESS,
    EL_IMAGES_PRINTED,
    EL_PRINT_SERVICE_STATUS,  // the seven device-status children, in record order
    EL_JOB_END_REASON,
    EL_ERROR_STATUS,
    EL_ERROR_REASON,
    EL_DISCONNECT_ENABLE,
    EL_CAPABILITY_CHANGED,
    EL_NEW_JOB_OK,
    EL_JOB_CONFIG,
    EL_PRINT_INFO,
    EL_JOB_FIRST,  // quality ... layout, in dps_item_t order
    EL_JOB_LAST = EL_JOB_FIRST + int(DPS_ITEM_COUNT) - 1,
    EL_CROPPING_AREA,
    EL_FILE_ID,
    EL_FILE_NAME,
    EL_DATE,
    EL_COPIES,
    EL_ABORT_STYLE,
    EL_BASE_PATH_ID,
    EL_COUNT,
};

inline constexpr std::string_view DPS_ATTR_PAPER_SIZE = "paperSize";

// The element of a name, or -1.
int dps_element_of(std::string_view name);
