// Factory calibration: the store "calib" that keeps each calibration site's results across
// power cycles, and the card script that starts one calibration run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "src/mw/image/img_raw_cal.h"

// ---- Sites and the store ------------------------------------------------------------------------
inline constexpr unsigned CAL_SITES = 13;
inline constexpr uint8_t CAL_SITE_ALL = 0, CAL_SITE_AF = 1, CAL_SITE_GYRO = 2, CAL_SITE_MSHUTTER = 3,
                         CAL_SITE_IRIS = 4, CAL_SITE_LSC = 5, CAL_SITE_VIGNETTE = 6, CAL_SITE_BADPIXEL = 7,
                         CAL_SITE_WB = 8, CAL_SITE_ISO = 9, CAL_SITE_BLC = 10, CAL_SITE_FF = 11, CAL_SITE_TILT = 12;
inline constexpr int CAL_NVD_STORE = 1;

// One site's entry of the site table and of the status record (16 bytes, little-endian).
struct cal_site_entry_t {
    uint8_t device_id;
    uint8_t version;
    uint8_t status;
    uint8_t enable;
    uint32_t size;
    uint8_t reserved[8];
};
static_assert(sizeof(cal_site_entry_t) == 16);

// The store's objects by calib ID (object index = ID - 1) and their fixed sizes.
inline constexpr uint8_t CAL_ID_STATUS = 1, CAL_ID_LENS = 2, CAL_ID_IMAGE = 3, CAL_ID_COLOUR = 4, CAL_ID_SPARE = 5;
inline constexpr uint32_t CAL_STATUS_SIZE = 1024, CAL_LENS_SIZE = 4096, CAL_IMAGE_SIZE = 204800,
                          CAL_COLOUR_SIZE = 2048, CAL_SPARE_SIZE = 256;
// Offsets in the status record.
inline constexpr size_t CAL_STATUS_PARAMS_AT = 256; // 13 blocks of 16 u16 run parameters
inline constexpr size_t CAL_PARAMS_BLOCK = 32;

struct cal_obj_desc_t {
    uint8_t id;
    uint32_t size;
    uint8_t* image;
};

// Where a site's data lives: its object and the area in it (size 0: the site keeps no data).
struct cal_area_t {
    uint8_t calib_id;
    uint32_t offset;
    uint32_t size;
};
cal_area_t cal_site_area(unsigned site);
// The site's data area in the in-memory image (empty for sites without data).
std::span<uint8_t> cal_site_data(unsigned site);
// The site's name ("all", "af", ...); nullptr above 12.
const char* cal_site_name(unsigned site);

int cal_init();
int cal_set_site_table(const cal_site_entry_t table[CAL_SITES]);
int cal_load_object(uint8_t calib_id, cal_obj_desc_t* out);
int cal_save_site(unsigned site);
int cal_reset_site(unsigned site);
int cal_check_site(unsigned site);
int cal_init_site(unsigned site);
int cal_save_status_record();
int cal_set_site_result(unsigned site, uint8_t status, const uint16_t params[16]);
int cal_get_site(unsigned site, uint8_t* status, uint16_t params[16]);
int cal_reset_status_record();
int cal_get_status_record(void* dst);
// The site table in force and the status record's entry of a site (tests, the shell).
const cal_site_entry_t& cal_site_table_entry(unsigned site);
cal_site_entry_t cal_status_entry(unsigned site);
// The start-up sequence: the board's table, the store loaded and checked, each enabled site
// applied; the three object descriptors for the image pipeline.
int cal_start(const cal_site_entry_t table[CAL_SITES], cal_obj_desc_t out[3]);
// The built-in image tables as cal_init found them: 0 the colour table, 1 to 3 the video
// image-adjustment tables, 4 the still one (empty above 4).
std::span<const uint8_t> cal_default_table(unsigned i);
// A new machine in tests: the images, the table and the default copies as at power-on.
void cal_forget();

// ---- The card script and the run ---------------------------------------------------------------
inline constexpr uint8_t CAL_CMD_STATUS = 0xf0, CAL_CMD_RESET = 0xf1;
inline constexpr unsigned CAL_PARAMS = 16;

#pragma pack(push, 1)
struct cal_result_t {
    uint8_t flags;
    uint8_t reason;
    uint8_t count;
    uint32_t value[4];
};
#pragma pack(pop)
static_assert(sizeof(cal_result_t) == 19);

// The reasons a procedure gives (index into the reason texts).
inline constexpr uint8_t CAL_OK = 0, CAL_ERR_NORMAL = 1, CAL_ERR_PARAMS = 2, CAL_ERR_NOT_SUPPORTED = 3,
                         CAL_ERR_NO_GYRO = 4, CAL_REASONS = 21;
const char* cal_reason_text(uint8_t reason);
// Fills a result's reason and its values (at most four).
void cal_set_reason(cal_result_t* result, uint8_t reason, std::initializer_list<uint32_t> values);

// A calibration procedure: the script's parameters in, the result record filled; 0 or -1.
using cal_proc_fn = int (*)(const uint16_t params[CAL_PARAMS], cal_result_t* result);
// The procedure of each site (nullptr: the site has none in this build, answered "Not supported").
void cal_set_site_procedure(unsigned site, cal_proc_fn fn);

// The procedures of this build, registered with their sites (the store's start-up does it).
void cal_procedures_init();
int cal_proc_wb(const uint16_t params[CAL_PARAMS], cal_result_t* result);
int cal_proc_blc(const uint16_t params[CAL_PARAMS], cal_result_t* result);
int cal_proc_vignette(const uint16_t params[CAL_PARAMS], cal_result_t* result);
// The gyro site: a sensitivity step (0) and a zero-rate step (1) measured by the image pipeline
// into the site's record; the flags: 2 sensitivity, 4 zero rate, 8 and 0x10 one axis each by the
// shaker, 1 both done. What it asks of the pipeline, in a table a test can stand in for.
inline constexpr uint8_t CAL_GYRO_COMPLETE = 0x01, CAL_GYRO_SENSE = 0x02, CAL_GYRO_ZERO = 0x04,
                         CAL_GYRO_SENSE_X = 0x08, CAL_GYRO_SENSE_Y = 0x10, CAL_ERR_GYRO_ORDER = 20;
struct cal_gyro_ops_t {
    bool (*present)();                                         // a gyro is fitted
    int (*measure)(uint16_t step, std::span<uint8_t> record); // 0 within the limits, else -1
};
void cal_set_gyro_ops(const cal_gyro_ops_t* ops); // nullptr: the pipeline's own
int cal_proc_gyro(const uint16_t params[CAL_PARAMS], cal_result_t* result);
// The bad-pixel site: the request as checked (-1: "Invalid Parameter"), the count a map may hold,
// the flags after a success, and the area's map slots (offset and room in the area).
struct cal_bpc_request_t {
    uint8_t mode, limit_pct, clear, level, strength;
    uint16_t bright, dark, ae_target, gray_limit;
};
int cal_bpc_check(const uint16_t params[CAL_PARAMS], cal_bpc_request_t* out);
uint32_t cal_bpc_allowed(uint8_t limit_pct, uint32_t width, uint32_t height);
uint8_t cal_bpc_flags(uint8_t flags, uint8_t mode, uint8_t clear);
struct cal_bpc_slot_t {
    uint32_t offset, size;
};
cal_bpc_slot_t cal_bpc_slot(unsigned map);
uint32_t cal_bpc_header_at();
int cal_proc_badpixel(const uint16_t params[CAL_PARAMS], cal_result_t* result);
// The start-up application of the stored maps: the pipeline's packed-map table pointed at the
// area's slots with the stored lengths, and written back to the area's header.
void cal_bpc_apply_area(std::span<uint8_t> area);
// The exposure settled on a fixed AE target for five seconds (printing each second's indexes)
// and the override lifted; false (printed) when the light is too strong for the sensor.
struct ae_info_t;
bool cal_settle_ae(uint16_t target, ae_info_t* e);
// The fixed-focus monitor never returns; one reading of it shown.
int cal_proc_ff(const uint16_t params[CAL_PARAMS], cal_result_t* result);
int cal_ff_step();
// How the monitor waits between two readings; the application hands its own, which keeps the
// power key working while the monitor holds the application task (nullptr: a plain delay).
void cal_set_monitor_wait(void (*wait)(uint32_t ms));
// The lens sites: the first two parameters (the mechanical shutter's also the third's low byte)
// start the site's area, and the lens calibration of the matching type fills it; the area changes
// only on success.
int cal_proc_af(const uint16_t params[CAL_PARAMS], cal_result_t* result);
int cal_proc_iris(const uint16_t params[CAL_PARAMS], cal_result_t* result);
int cal_proc_mshutter(const uint16_t params[CAL_PARAMS], cal_result_t* result);
int cal_proc_lsc(const uint16_t params[CAL_PARAMS], cal_result_t* result);
int cal_proc_iso(const uint16_t params[CAL_PARAMS], cal_result_t* result);
// The pipeline's vignette calibration request (an internal record: pointers are host words).
struct ae_info_t;
// The image pipeline's vignette calibration record.
using cal_vig_request_t = img_vig_cal_params_t;
cal_vig_request_t cal_vig_request(const uint16_t params[CAL_PARAMS], const ae_info_t* exposure, uint8_t* table);
// The stored vignette tables: table `index` sent to the pipeline; the table a zoom position has
// reached; the area taken over at start-up.
int cal_apply_vignette_table(unsigned index);
unsigned cal_vignette_table_for_zoom(uint32_t zoom);
void cal_vignette_apply_area(std::span<uint8_t> area);
// What the application does before a black-level measurement (the display and the video input
// set up again); nullptr: nothing.
void cal_set_blc_prepare(void (*fn)());
// The black levels of the "blc" area (ten video, ten still, one a gain row) put in the rows of
// the image-adjustment tables; the built-in rows put back.
void cal_blc_apply_area(std::span<const uint8_t> area);
void cal_blc_apply_defaults();

int cal_run_script(const void* path);
int cal_stream_getc(int stream);
int cal_read_line_tokens(int stream);
int cal_parse_command(uint8_t* code, uint16_t params[CAL_PARAMS]);
int32_t cal_atoi(const char* text);
int cal_find_site(const char* name, uint8_t* site);
int cal_find_sys_command(const char* name, uint8_t* code);
int cal_run_command(uint8_t code, const uint16_t params[CAL_PARAMS], cal_result_t* result);
int cal_run_site(unsigned site, const uint16_t params[CAL_PARAMS], cal_result_t* result);
int cal_sys_command(uint8_t code, const uint16_t params[CAL_PARAMS], cal_result_t* result);
int cal_format_result(uint8_t code, cal_result_t* result, char* out);
void cal_show_text(int kind, const char* text);
void cal_show_processing();
// The script's command as read by the last accepted cal_run_script.
uint8_t cal_script_code();
const uint16_t* cal_script_params();
// Stream 4: reads a memory buffer over and over (tests, a script handed over in memory).
void cal_stream_attach_memory(const char* data, size_t size);
// The tokens of the line read last.
const char* cal_token(unsigned i);
// The countdown of the timer handler and one tick of it; `release` takes the handler off its
// timer when the run is over.
void calib_timer_tick(int32_t arg, void (*release)());

// Screen objects of the result and countdown.
inline constexpr uint32_t CAL_STRING_RESULT = 38;
inline constexpr uint32_t CAL_OBJ_COUNT_A = 349, CAL_OBJ_COUNT_B = 350, CAL_OBJ_COUNT_C = 351, CAL_OBJ_TEXT = 352,
                          CAL_OBJ_COUNT_FRAME = 353;
