// The shutter-timing profile (debug toggle 0xfffeff07): the loop stamps the steps of a photo or
// a mode change as their messages pass and prints the intervals when the camera is back in
// preview.
#include <cstdint>
#include <initializer_list>

#include "src/app/app_msg.h"
#include "src/app/app_task.h"
#include "src/comsvc/printk.h"

namespace {

// Indexes into the profile's time array; STAMPS comes last and sizes that array, so a new stamp
// goes before it.
enum stamp_t : uint32_t { SNAP1, SNAP2, FLOCK, EXPOSURE, CAPTURE, CAPTURED, QV_START, QV_DONE, FLUSH, MODE_CHANGE, STAMPS };

struct profile_t {
    // Zero stands for "not stamped", which the tests in the report and in the preview handling
    // rely on.
    uint32_t at[STAMPS];
    // Time of the message being handled, refreshed on each call even when the message matches
    // nothing.
    uint32_t now;
};

profile_t prof{};

constexpr hmsg_t NEW_STATE_FLOCK = 0x00000003u;
constexpr hmsg_t NEW_STATE_FILE_FLUSH = 0x00000012u;
constexpr hmsg_t NEW_STATE_PREVIEW = 0x00000001u;
constexpr hmsg_t NEW_STATE_PREVIEW2 = 0x00000008u;

struct stamp_code_t {
    hmsg_t code;
    stamp_t stamp;
};

// Looked up by code, so row order is free; a repeated code would only reach its first row.
constexpr stamp_code_t STAMP_CODES[] = {
    {HMSG_USER_SNAP1_BUTTON, SNAP1}, {HMSG_USER_SNAP2_BUTTON, SNAP2}, {NEW_STATE_FLOCK, FLOCK},
    {0x40080009u, EXPOSURE},         {0x40030004u, CAPTURE},          {0x40030005u, CAPTURED},
    {0x40030006u, QV_START},         {0x40030007u, QV_DONE},          {NEW_STATE_FILE_FLUSH, FLUSH},
};

// Unsigned subtraction stays right across one counter wrap: 0xfffffff0 to 0x10 gives 0x20.
uint32_t since(stamp_t later, stamp_t earlier) { return prof.at[later] - prof.at[earlier]; }

// The stamps from EXPOSURE to FLUSH are left alone and hold their values until their next message
// overwrites them.
void clear_photo_stamps()
{
    for (stamp_t s : {SNAP1, SNAP2, FLOCK, MODE_CHANGE})
        prof.at[s] = 0;
}

void report_photo()
{
    const uint32_t* at = prof.at;
    printk("[TIME %d] : HMSG_USER_SNAP1_BUTTON received", int(at[SNAP1]));
    if (at[FLOCK])
        printk("[TIME %d] : HMSG_NEW_MW_STATE_FLOCK received, Still 3A %d", int(at[FLOCK]), int(since(FLOCK, SNAP1)));
    printk("[TIME %d] : HMSG_USER_SNAP2_BUTTON received", int(at[SNAP2]));
    if (at[EXPOSURE] && at[SNAP2] && at[FLOCK]) {
        // The lag counts from whichever came last, the full press or the lock: SNAP2 at 1000,
        // FLOCK at 1200 and EXPOSURE at 1250 give 50.
        const uint32_t from = at[SNAP2] > at[FLOCK] ? at[SNAP2] : at[FLOCK];
        printk("[TIME %d] : HMSG_PHOTO_EXPOSURE_START received, Shutter Lag %d", int(at[EXPOSURE]),
               int(at[EXPOSURE] - from));
    }
    printk("[TIME %d] : HMSG_PHOTO_CAPTURE_START received, Exposure %d", int(at[CAPTURE]), int(since(CAPTURE, EXPOSURE)));
    printk("[TIME %d] : HMSG_PHOTO_CAPTURE_COMPLETE received, ReadOut %d", int(at[CAPTURED]),
           int(since(CAPTURED, CAPTURE)));
    printk("[TIME %d] : HMSG_PHOTO_QUICKVIEW_START received, RAWtoYUV %d", int(at[QV_START]),
           int(since(QV_START, CAPTURED)));
    printk("[TIME %d] : HMSG_PHOTO_QUICKVIEW_COMPLETE received", int(at[QV_DONE]));
    printk("[TIME %d] : HMSG_NEW_MW_STATE_FILE_FLUSH received, YUVtoJPEG %d", int(at[FLUSH]), int(since(FLUSH, QV_DONE)));
    printk("[TIME %d] : HMSG_NEW_MW_STATE_PREVIEW received, toPreview %d", int(prof.now), int(prof.now - at[FLUSH]));
    printk("[RESULT] snapshot time %d", int(prof.now - at[SNAP1]));
}

} // namespace

// Zeroes every stamp, including the capture and quickview ones that clear_photo_stamps keeps.
void app_shutter_profile_clear() { prof = profile_t{}; }

void app_shutter_profile(hmsg_t m)
{
    SYSTIM t{};
    get_tim(&t);
    prof.now = uint32_t(t.ltime);
    for (const stamp_code_t& c : STAMP_CODES) {
        if (c.code == m) {
            prof.at[c.stamp] = prof.now;
            return;
        }
    }
    if (m == HMSG_USER_MODE_BUTTON || m == HMSG_DBG_MODE_VIDEO || m == HMSG_DBG_MODE_PHOTO || m == HMSG_DBG_MODE_PLAYBACK) {
        prof.at[MODE_CHANGE] = prof.now;
        // Drops a lock seen before the mode change, so that it can't enter a later photo's report.
        prof.at[FLOCK] = 0;
        return;
    }
    if (m != NEW_STATE_PREVIEW && m != NEW_STATE_PREVIEW2)
        return;
    // A pending mode change takes this preview message for itself; the photo report is printed
    // only when none is pending.
    if (prof.at[MODE_CHANGE]) {
        printk("[RESULT] : mode change time %d", int(prof.now - prof.at[MODE_CHANGE]));
        prof.at[MODE_CHANGE] = 0;
        return;
    }
    report_photo();
    // Must follow the report, which still reads these stamps.
    clear_photo_stamps();
}
