// The PictBridge service API: start and stop, the status record the printer's reports keep up to
// date, the client's callbacks, the printer's information and capabilities, and the job settings.
#pragma once

#include <cstdint>

#include "src/usb/dps_record.h"
#include "src/usb/pd_print_files.h"

inline constexpr uint32_t PD_OUT_OF_MEMORY_API = 0x00100002;
inline constexpr uint32_t PD_NULL_OUT = 0x01000003;
inline constexpr uint32_t PD_BAD_KIND = 0x01000004;
inline constexpr uint32_t PD_BAD_STATE = 0x01000805;
inline constexpr uint32_t PD_NOT_LISTED = 0x01000806;
inline constexpr uint32_t PD_OUT_OF_MEMORY = 0x01100002;

struct pd_status_t {
    uint16_t state;
    uint16_t disconnect_enable;
    uint16_t service_available;
    uint16_t capability_state;
    uint16_t new_job_ok;
    uint16_t printable;
    uint16_t print_service_status;
    uint16_t error_status;
    uint32_t error_reason;
    uint16_t capability_change_count;
};

// What the DeviceStatus callback receives.
struct pd_device_status_t {
    uint32_t print_service_status;
    uint32_t error_status;
    uint32_t error_reason;
};

struct pd_callbacks_t {
    void (*device_status)(const pd_device_status_t*);
    void (*capability_change)();
    void (*printable)(int);
    void (*print_end)(uint32_t job_end_reason);
    void (*disconnect_enable)(int);
    void (*connected)();
    void (*disconnected)();
    void (*job_status)(const dps_job_status_t*);
    void (*error)(int32_t);
    void (*reset_done)();
};

struct pd_printer_info_t {
    uint32_t print_service_available;
    char* vendor_name;
    char* vendor_specific_version;
    char* product_name;
    char* serial_no;
    uint16_t version_count;
    char** versions;
};

struct pd_capability_list_t {
    uint32_t count;
    uint32_t kind;
    uint32_t* values;
    uint32_t paper_size;
};

// An asynchronous call's completion record: its first word is the function called with the result.
struct pd_completion_t {
    void (*done)(uint32_t result);
};

uint32_t PD_Initialize(pd_completion_t* ctx);
uint32_t PD_Terminate(pd_completion_t* ctx);
uint32_t PD_Cleanup();
const char* PD_GetVersionString();

uint32_t PD_GetPrinterInfo(pd_printer_info_t** out);
void PD_FreePrinterInfo(pd_printer_info_t** info);
void PD_FreeCapability(pd_capability_list_t** list);
uint32_t PD_ResetSettings();

// The ten kinds by capability item: list, current setting, set setting.
uint32_t PD_GetCapability_Qualities(pd_capability_list_t** out);
uint32_t PD_GetCapability_PaperSizes(pd_capability_list_t** out);
uint32_t PD_GetCapability_FileTypes(pd_capability_list_t** out);
uint32_t PD_GetCapability_DatePrints(pd_capability_list_t** out);
uint32_t PD_GetCapability_FileNamePrints(pd_capability_list_t** out);
uint32_t PD_GetCapability_ImageOptimizes(pd_capability_list_t** out);
uint32_t PD_GetCapability_FixedSizes(pd_capability_list_t** out);
uint32_t PD_GetCapability_Croppings(pd_capability_list_t** out);
uint32_t PD_GetCapability_PaperTypes(uint32_t paper_size, pd_capability_list_t** out);
uint32_t PD_GetCapability_Layouts(uint32_t paper_size, pd_capability_list_t** out);
uint32_t PD_GetSetting_Quality(uint32_t* out);
uint32_t PD_GetSetting_PaperSize(uint32_t* out);
uint32_t PD_GetSetting_FileType(uint32_t* out);
uint32_t PD_GetSetting_DatePrint(uint32_t* out);
uint32_t PD_GetSetting_FileNamePrint(uint32_t* out);
uint32_t PD_GetSetting_ImageOptimize(uint32_t* out);
uint32_t PD_GetSetting_FixedSize(uint32_t* out);
uint32_t PD_GetSetting_Cropping(uint32_t* out);
uint32_t PD_GetSetting_PaperType(uint32_t* out);
uint32_t PD_GetSetting_Layout(uint32_t* out);
uint32_t PD_SetSetting_Quality(uint32_t v);
uint32_t PD_SetSetting_PaperSize(uint32_t v);
uint32_t PD_SetSetting_FileType(uint32_t v);
uint32_t PD_SetSetting_DatePrint(uint32_t v);
uint32_t PD_SetSetting_FileNamePrint(uint32_t v);
uint32_t PD_SetSetting_ImageOptimize(uint32_t v);
uint32_t PD_SetSetting_FixedSize(uint32_t v);
uint32_t PD_SetSetting_Cropping(uint32_t v);
uint32_t PD_SetSetting_PaperType(uint32_t v);
uint32_t PD_SetSetting_Layout(uint32_t v);

void PD_SetCallback_DeviceStatus(void (*fn)(const pd_device_status_t*));
void PD_SetCallback_CapabilityChange(void (*fn)());
void PD_SetCallback_Printable(void (*fn)(int));
void PD_SetCallback_PrintEnd(void (*fn)(uint32_t));
void PD_SetCallback_DisconnectEnable(void (*fn)(int));
void PD_SetCallback_Connected(void (*fn)());
void PD_SetCallback_Disconnected(void (*fn)());
void PD_SetCallback_JobStatus(void (*fn)(const dps_job_status_t*));
void PD_SetCallback_Error(void (*fn)(int32_t));
void PD_SetCallback_ResetDone(void (*fn)());

// ---- what the UIW task shares with the API ----------------------------------------------------

inline constexpr uint32_t PD_INITIALIZE_UIW = 0x4101;
inline constexpr uint32_t PD_TERMINATE_UIW = 0x4102;
inline constexpr uint32_t PD_RESET_UIW = 0x4103;
inline constexpr uint32_t UIW_INITIALIZE_PTP = 0x4301;
inline constexpr uint32_t UIW_TERMINATE_PTP = 0x4302;
inline constexpr uint32_t UIW_RESET_PTP = 0x4303;

pd_status_t& pd_status();
const pd_callbacks_t& pd_callbacks();
void pd_status_reset();
// Updaters: store the field derived from the printer's value; 1 when it changed.
int pd_update_service_available(uint32_t psa);
int pd_update_print_service_status(uint32_t v);
int pd_update_error_status(uint32_t status, uint32_t reason);
int pd_update_disconnect_enable(uint32_t v);
int pd_update_new_job_ok(uint32_t v);
int pd_update_printable();

// The printer's configurePrintService answer and capabilities as stored (copies); 0 or
// PD_OUT_OF_MEMORY.
uint32_t pd_store_printer_info(const dps_config_rec_t* rec);
uint32_t pd_store_capabilities(const dps_capability_t* rec);
void pd_release_printer_data();
void pd_settings_default();
// The job configuration as a startJob carries it.
void pd_job_settings(uint32_t out[DPS_ITEM_COUNT]);

// The UIW task's body (slot 1), and the PTP task's body (slot 3).
uint32_t UIW_TaskMain();
uint32_t PTP_TaskMain();
// UI requests to the DPS engine: 0, or the port error with 0x01000000 set.
uint32_t UIW_PostRequest(uint32_t code, dps_record_t* body);
// The responder's reports to the DPS engine (the notify of its port).
void ptp_task_notify(void* ctx, uint32_t message, uint32_t value);
