// The DPS engine (task PD_DPS): the print protocol over the PTP responder. UI requests and PTP
// events arrive in slot 2; results and printer reports go to the UIW task in slot 1; the camera's
// files are offered to the printer through the PTP task in slot 3.
#pragma once

#include <cstdint>

#include "src/usb/dps_record.h"

// UI requests (UIW -> DPS); the body is a record where the request takes one.
inline constexpr uint32_t DPS_UI_IDLE = 0x10000000;
inline constexpr uint32_t DPS_UI_INITIALIZE = 0x10000001;
inline constexpr uint32_t DPS_UI_TERMINATE = 0x10000002;
inline constexpr uint32_t DPS_UI_CONFIGURE = 0x10000003;
inline constexpr uint32_t DPS_UI_GET_CAPABILITY = 0x10000004;
inline constexpr uint32_t DPS_UI_GET_DEVICE_STATUS = 0x10000005;
inline constexpr uint32_t DPS_UI_GET_JOB_STATUS = 0x10000006;
inline constexpr uint32_t DPS_UI_START_JOB = 0x10000007;
inline constexpr uint32_t DPS_UI_ABORT_JOB = 0x10000008;
inline constexpr uint32_t DPS_UI_CONTINUE_JOB = 0x10000009;
inline constexpr uint32_t DPS_UI_NOTIFY_DEVICE_STATUS = 0x1000000a;
inline constexpr uint32_t DPS_UI_NOTIFY_JOB_STATUS = 0x1000000b;
inline constexpr uint32_t DPS_UI_GET_FILE_ID = 0x1000000c;
inline constexpr uint32_t DPS_UI_NOTIFY_ERROR = 0x1000000d;
inline constexpr uint32_t DPS_UI_RESET = 0x1000000e;

// Reports to the UIW task.
inline constexpr uint32_t DPS_OPERATION_RESULT = 0x4201;
inline constexpr uint32_t DPS_DEVICE_STATUS = 0x4202;
inline constexpr uint32_t DPS_JOB_STATUS = 0x4203;
inline constexpr uint32_t DPS_PTP_INFO = 0x4204;
inline constexpr uint32_t DPS_OPERATION_ERROR = 0x4205;

// To the PTP task, each with a one-word cell holding a handle.
inline constexpr uint32_t DPS_OBJ_ADDED = 0x1001;
inline constexpr uint32_t DPS_OBJ_REMOVED = 0x1002;
inline constexpr uint32_t DPS_REQ_OBJ_TRANSFER = 0x1003;

// Engine errors.
inline constexpr int DPS_E_REFUSED = -1, DPS_E_TIMEOUT = -2, DPS_E_MEMORY = -3, DPS_E_BUSY = -4,
                     DPS_E_STATUS = -5, DPS_E_MISSING = -6, DPS_E_NO_SERVICE = -7, DPS_E_MISMATCH = -8,
                     DPS_E_WRITE = -9, DPS_E_PARSE = -10, DPS_E_DEVICE_PARSE = -11, DPS_E_JOB_PARSE = -12;

// Body of DPS_OPERATION_RESULT: the UI request and its answer record (the receiver's to release).
struct dps_op_result_t {
    uint32_t code;
    dps_record_t* rec;
};

// Body of DPS_OPERATION_ERROR. kind: 0 a request failed, 1 a notification failed, 2 while idle.
struct dps_op_error_t {
    uint32_t kind;
    uint32_t code;
    int32_t error;
};

// The DPS result a printer request is answered with for a parse status.
uint32_t dps_result_of_parse(int status, uint32_t result);

// The task body; returns after "Terminate".
uint32_t DPSM_Main();
