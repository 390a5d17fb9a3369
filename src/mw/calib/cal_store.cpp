// The calibration store: five fixed-size objects of the store "calib", each with one in-memory
// image that the procedures and the image pipeline read and write in place. A stored object of
// another size is a foreign layout: it is rebuilt whole from defaults, never saved over piecemeal.
#include <algorithm>
#include <array>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/le_bytes.h"
#include "src/fio/nvd.h"
#include "src/mw/aaa/adj.h"
#include "src/mw/calib/cal.h"
#include "src/mw/calib/cal_apply.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_api_sensor.h"

namespace {

// ---- Tables ------------------------------------------------------------------------------------
struct site_name_t {
    // The longest names have eight letters, so each fits with its terminating zero.
    char text[16];
};
constexpr site_name_t SITE_NAMES[CAL_SITES] = {{"all"},  {"af"},       {"gyro"},     {"mshutter"}, {"iris"},
                                              {"lsc"},  {"vignette"}, {"badpixel"}, {"wb"},       {"iso"},
                                              {"blc"},  {"ff"},       {"tilt"}};
static_assert(sizeof(SITE_NAMES) == CAL_SITES * 16);

// The image object is split here: vignette data runs from 512 up to this offset and the bad-pixel
// data fills the rest, 71680 + 133120 = 204800 bytes.
constexpr uint32_t BADPIXEL_AT = 71680;
// Indexed by site number: object, offset in it, and size. Size 0 marks a site without data.
// Loading compares whole object sizes only, so a layout change that keeps the size goes unnoticed
// there; the site's version in the table must change with it for cal_check_site() to reset the old
// data.
constexpr cal_area_t AREAS[CAL_SITES] = {
    {0, 0, 0},
    {CAL_ID_LENS, 0, 2048},
    {CAL_ID_LENS, 2048, 256},
    {CAL_ID_LENS, 2304, 256},
    {CAL_ID_LENS, 2560, 256},
    {CAL_ID_IMAGE, 0, 512},
    {CAL_ID_IMAGE, 512, BADPIXEL_AT - 512},
    {CAL_ID_IMAGE, BADPIXEL_AT, 133120},
    {CAL_ID_COLOUR, 0, 256},
    {CAL_ID_COLOUR, 256, 256},
    {CAL_ID_COLOUR, 512, 256},
    {0, 0, 0},
    {0, 0, 0},
};
static_assert(BADPIXEL_AT + 133120 == CAL_IMAGE_SIZE);

// Version and status start at 0 here; the table given to cal_start() brings the board's own
// versions.
constexpr cal_site_entry_t entry(uint8_t device, uint8_t enable, uint32_t size)
{
    return cal_site_entry_t{device, 0, 0, enable, size, {}};
}
constexpr std::array<cal_site_entry_t, CAL_SITES> BUILT_IN_TABLE = {
    entry(0, 0, 0),        entry(128, 1, 2048), entry(0, 1, 256), entry(0, 1, 256), entry(0, 1, 256),
    entry(0, 1, 512),      entry(0, 1, 71680),  entry(0, 1, 133120), entry(0, 1, 256), entry(0, 1, 256),
    entry(0, 1, 256),      entry(0, 0, 0),      entry(0, 0, 0),
};

// Indexed by object ID minus 1, the same shift as for the numbers in the flash store. A stored
// object is accepted only at exactly this size.
constexpr uint32_t OBJECT_SIZE[5] = {CAL_STATUS_SIZE, CAL_LENS_SIZE, CAL_IMAGE_SIZE, CAL_COLOUR_SIZE, CAL_SPARE_SIZE};

// The lens-shading record a sensor in mode 4 or 7 starts from: the sensor's own shading
// registers at their neutral gains (a flat correction that the "lsc" calibration would replace).
constexpr unsigned LSC_PAIRS = 67;
// The pairs cover consecutive registers, 0x40 to 0x82 for 67 of them.
constexpr uint8_t LSC_FIRST_REGISTER = 0x40;
constexpr uint16_t LSC_NEUTRAL = 0x0080;
// The white-balance gains put back when stored ones are out of range: daylight (R, G, B x 1024).
constexpr uint16_t WB_DEFAULT_TRIPLE[3] = {1750, 1024, 1400};
constexpr size_t WB_GAINS_AT = CB_WB_CAL, WB_GAINS_BYTES = CB_WB_CAL_BYTES;
constexpr size_t BLC_SETUP_BYTES = 40;

// ---- State -------------------------------------------------------------------------------------
struct cal_store_t {
    std::array<cal_site_entry_t, CAL_SITES> table = BUILT_IN_TABLE;
    std::array<uint8_t, CAL_STATUS_SIZE> status{};
    std::array<uint8_t, CAL_LENS_SIZE> lens{};
    std::array<uint8_t, CAL_IMAGE_SIZE> image{};
    std::array<uint8_t, CAL_COLOUR_SIZE> colour{};
    std::array<uint8_t, CAL_SPARE_SIZE> spare{};
    // The built-in image tables as they were before any calibration was applied.
    std::array<uint8_t, IMG_COLOR_BLOCK_SIZE> default_colour{};
    // The first three come from the adjustment block, the fourth from the second adjustment block.
    std::array<std::array<uint8_t, ADJ_TABLE_SIZE>, 4> default_adj{};
};
cal_store_t g;

// The image object in the camera's memory: the image pipeline packs the bad-pixel maps into it and
// finds them again by their addresses, which the program's own array does not have. The array
// stands in where the pool has no room (or no pool runs).
struct image_block_t {
    // The pointer the pool wants back; data is the aligned address inside the same block.
    void* raw = nullptr;
    uint8_t* data = nullptr;
};
image_block_t g_image_block;

// Takes the block once and keeps it until cal_forget(). If the pool gives nothing, data stays null
// and object_image() goes on using the array.
void image_block_take()
{
    if (g_image_block.data)
        return;
    void* aligned = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&aligned, &raw, CAL_IMAGE_SIZE, 32, 1) != 0 || !aligned)
        return;
    g_image_block = {raw, static_cast<uint8_t*>(aligned)};
    // The array's contents move along, and from here on object_image() hands out the block, so
    // g.image must no longer be read directly.
    std::memcpy(g_image_block.data, g.image.data(), CAL_IMAGE_SIZE);
}

// The one place that chooses between block and array, so that loading, saving and the sites' data
// agree on the same bytes. An unknown ID gives an empty span.
std::span<uint8_t> object_image(uint8_t id)
{
    switch (id) {
    case CAL_ID_STATUS: return g.status;
    case CAL_ID_LENS: return g.lens;
    case CAL_ID_IMAGE:
        return g_image_block.data ? std::span<uint8_t>(g_image_block.data, CAL_IMAGE_SIZE) : std::span<uint8_t>(g.image);
    case CAL_ID_COLOUR: return g.colour;
    case CAL_ID_SPARE: return g.spare;
    default: return {};
    }
}

int stored_size(uint8_t id) { return nvd_api_get_size(CAL_NVD_STORE, int(id) - 1); }

// Writes the whole object without looking at what is stored. Callers that must not create an
// object or replace one of another size check stored_size() first.
int save_object(uint8_t id)
{
    const std::span<uint8_t> img = object_image(id);
    return nvd_api_save(CAL_NVD_STORE, int(id) - 1, img.data(), uint32_t(img.size()));
}

// The entry of a site in the status record (bytes 16 x site).
std::span<uint8_t, 16> status_entry_bytes(unsigned site)
{
    return std::span<uint8_t, 16>(g.status.data() + 16 * site, 16);
}

// Bytes 0 to 3 are device, version, status and enable, bytes 4 to 7 the size with its low byte
// first, and the rest stay 0. cal_status_entry() reads the same layout back.
void put_status_entry(unsigned site, const cal_site_entry_t& e)
{
    const std::span<uint8_t, 16> b = status_entry_bytes(site);
    std::fill(b.begin(), b.end(), 0);
    b[0] = e.device_id, b[1] = e.version, b[2] = e.status, b[3] = e.enable;
    put_le32(b.data() + 4, e.size);
}

std::span<uint8_t, CAL_PARAMS_BLOCK> params_block(unsigned site)
{
    return std::span<uint8_t, CAL_PARAMS_BLOCK>(g.status.data() + CAL_STATUS_PARAMS_AT + CAL_PARAMS_BLOCK * site,
                                                CAL_PARAMS_BLOCK);
}

// Clears the parameter blocks along with the entries. Entry 0, the site "all", stays zero, and a
// status given in the table is ignored because no calibration has been done yet.
void fill_status_from_table()
{
    std::fill(g.status.begin(), g.status.end(), 0);
    for (unsigned s = 1; s < CAL_SITES; ++s) {
        cal_site_entry_t e = g.table[s];
        e.status = 0;
        put_status_entry(s, e);
    }
}

// The default shading record of a sensor mode that has one.
void write_default_lsc(std::span<uint8_t> area, uint8_t mode)
{
    area[0] = 0x43;
    // The byte length of the triples, 67 x 3 = 201. It is a single byte, so more than 85 pairs
    // would no longer fit.
    area[2] = uint8_t(LSC_PAIRS * 3);
    for (unsigned i = 0; i < LSC_PAIRS; ++i) {
        uint8_t* p = area.data() + 4 + 3 * i;
        p[0] = uint8_t(LSC_FIRST_REGISTER + i);
        put_le16(p + 1, LSC_NEUTRAL);
    }
    // The entry's device becomes the sensor mode, so this has to come after the reset has written
    // the table's device there.
    status_entry_bytes(CAL_SITE_LSC)[0] = mode;
}

// The cleared area as the pipeline's black-level set-up: its targets 0 clear the offsets.
void send_blc_setup() { VMP_simg_cmd_84f(reinterpret_cast<mw_arg_t>(cal_site_data(CAL_SITE_BLC).data())); }

// Clears a site's data area with the site's own defaults (no status change).
void clear_area(unsigned site)
{
    const std::span<uint8_t> area = cal_site_data(site);
    std::fill(area.begin(), area.end(), 0);
    switch (site) {
    case CAL_SITE_LSC: {
        uint8_t mode = 0;
        // If the mode can't be read, or is another one, the area stays all zero.
        if (img_get_sensor_mode_id(&mode) >= 0 && (mode == 4 || mode == 7))
            write_default_lsc(area, mode);
        break;
    }
    case CAL_SITE_WB:
        // Comes from the copy that cal_init() took before any calibration was applied, so
        // cal_init() must have run before a reset.
        std::copy_n(g.default_colour.begin() + WB_GAINS_AT, WB_GAINS_BYTES, area.begin());
        break;
    case CAL_SITE_BLC: {
        // Black level also drops its status and parameters and saves the record at once, then puts
        // the pipeline back to its defaults. The area is already zero by then, as the set-up call
        // hands over its address.
        status_entry_bytes(CAL_SITE_BLC)[2] = 0;
        const auto block = params_block(CAL_SITE_BLC);
        std::fill(block.begin(), block.end(), 0);
        cal_save_status_record();
        cal_blc_apply_defaults();
        send_blc_setup();
        break;
    }
    default: break;
    }
}

bool undefined_site(unsigned site, unsigned last)
{
    if (site <= last)
        return false;
    printk("Error: undefined cal_id");
    return true;
}

// The sites whose data lives in an object.
std::pair<unsigned, unsigned> sites_of(uint8_t id)
{
    // Both ends are inclusive and must match the object column of AREAS. The fallback {1, 0} is an
    // empty range, so a loop over it does nothing.
    switch (id) {
    case CAL_ID_LENS: return {1, 4};
    case CAL_ID_IMAGE: return {5, 7};
    case CAL_ID_COLOUR: return {8, 10};
    default: return {1, 0};
    }
}

void apply_wb()
{
    const std::span<uint8_t> area = cal_site_data(CAL_SITE_WB);
    const std::span<uint8_t> live = img_color_block().subspan(WB_GAINS_AT, WB_GAINS_BYTES);
    // The stored gains go into the live block first and are checked there; the stored copy is not
    // changed by a rejection.
    std::copy_n(area.begin(), WB_GAINS_BYTES, live.begin());
    for (unsigned i = 0; i < 6; ++i) {
        // Six gains come first and their six references follow 12 bytes later.
        const uint32_t gain = get_le16(live.data() + 2 * i), ref = get_le16(live.data() + 12 + 2 * i);
        // The ratio is scaled by 1024, so 512 to 2048 allows half to double the reference. With a
        // reference of 1000, a gain of 1500 gives 1536 and passes, while 2100 gives 2150 and is
        // rejected. The product of a 16-bit gain and 1024 fits in 32 bits.
        const uint32_t ratio = ref ? gain * 1024 / ref : 0;
        if (ref == 0 || ratio < 512 || ratio > 2048) {
            printk("wb compensation values has error, reset it");
            // One bad pair discards the whole set: the R, G, B triple is written four times, over
            // gains and references alike, so the two never come from different sources.
            for (unsigned w = 0; w < 12; ++w)
                put_le16(live.data() + 2 * w, WB_DEFAULT_TRIPLE[w % 3]);
            return;
        }
    }
}

// Pushes a site's data to the pipeline. The three lens sites pass the 16-bit value at byte 2 and
// the data from byte 4; note that their first argument does not follow the site order. Sites not
// listed have nothing to apply here.
void apply_site(unsigned site)
{
    const std::span<uint8_t> area = cal_site_data(site);
    switch (site) {
    case CAL_SITE_AF: cal_apply_lens(0, get_le16(area.data() + 2), area.subspan(4)); break;
    case CAL_SITE_MSHUTTER: cal_apply_lens(2, get_le16(area.data() + 2), area.subspan(4)); break;
    case CAL_SITE_IRIS: cal_apply_lens(1, get_le16(area.data() + 2), area.subspan(4)); break;
    case CAL_SITE_GYRO:
    case CAL_SITE_VIGNETTE:
    case CAL_SITE_BADPIXEL: cal_apply_image(site, area); break;
    case CAL_SITE_WB: apply_wb(); break;
    case CAL_SITE_BLC:
        // Black-level data is used only when its status is exactly 1; a cleared or reset site
        // leaves the pipeline as it is.
        if (status_entry_bytes(CAL_SITE_BLC)[2] == 1)
            cal_blc_apply_area(area);
        break;
    default: break;
    }
}

} // namespace

cal_area_t cal_site_area(unsigned site) { return site < CAL_SITES ? AREAS[site] : cal_area_t{}; }

// Returns a window on the object's image, not a copy: writes take effect in memory at once but
// reach the flash only when the object is saved. Spans of the image object must not be kept across
// cal_forget(), which gives its block back. A site without data gives an empty span.
std::span<uint8_t> cal_site_data(unsigned site)
{
    const cal_area_t a = cal_site_area(site);
    if (a.size == 0)
        return {};
    return object_image(a.calib_id).subspan(a.offset, a.size);
}

const char* cal_site_name(unsigned site) { return site < CAL_SITES ? SITE_NAMES[site].text : nullptr; }

// A site out of range gets the last entry instead of an error, as in cal_status_entry().
const cal_site_entry_t& cal_site_table_entry(unsigned site) { return g.table[std::min(site, CAL_SITES - 1)]; }

cal_site_entry_t cal_status_entry(unsigned site)
{
    const std::span<uint8_t, 16> b = status_entry_bytes(std::min(site, CAL_SITES - 1));
    return cal_site_entry_t{b[0], b[1], b[2], b[3], get_le32(b.data() + 4), {}};
}

// Returns 0 when a status record of the right size was loaded or a new one was saved. Otherwise
// the defaults built from the site table stay in use in memory.
int cal_init()
{
    image_block_take();
    const std::span<uint8_t, IMG_COLOR_BLOCK_SIZE> colour = img_color_block();
    // These copies must be taken before any site is applied, or calibrated values would later be
    // put back as defaults.
    std::copy(colour.begin(), colour.end(), g.default_colour.begin());
    const std::span<uint8_t, IMG_ADJ_BLOCK_SIZE> adj = img_adj_block();
    for (unsigned i = 0; i < 3; ++i)
        std::copy_n(adj.begin() + i * ADJ_TABLE_SIZE, ADJ_TABLE_SIZE, g.default_adj[i].begin());
    const std::span<uint8_t, IMG_ADJ2_BLOCK_SIZE> adj2 = img_adj2_block();
    std::copy(adj2.begin(), adj2.end(), g.default_adj[3].begin());
    std::fill(g.status.begin(), g.status.end(), 0);
    if (stored_size(CAL_ID_STATUS) == int(CAL_STATUS_SIZE) &&
        nvd_api_load(CAL_NVD_STORE, 0, g.status.data(), CAL_STATUS_SIZE) >= 0)
        return 0;
    fill_status_from_table();
    if (stored_size(CAL_ID_STATUS) > 0)
        nvd_api_erase(CAL_NVD_STORE, 0);
    // Asked again after the erase: if the old record is still there, nothing is saved over it.
    if (stored_size(CAL_ID_STATUS) > 0)
        return -1;
    return save_object(CAL_ID_STATUS);
}

int cal_set_site_table(const cal_site_entry_t table[CAL_SITES])
{
    std::copy_n(table, CAL_SITES, g.table.begin());
    return 0;
}

// Returns 0 if the object was loaded, or was absent and its defaults were saved. A foreign size is
// erased and returns -1: this start runs on defaults in memory, and the next one finds no object
// and stores new ones. A right-sized object that fails to load also gives defaults and -1, but
// stays in the flash.
int cal_load_object(uint8_t calib_id, cal_obj_desc_t* out)
{
    // The status record is refused here as well, since cal_init() loads it.
    if (calib_id < CAL_ID_LENS || calib_id > CAL_ID_SPARE) {
        printk("Error: unsupported calibration ID");
        return -1;
    }
    const uint32_t size = OBJECT_SIZE[calib_id - 1];
    const std::span<uint8_t> img = object_image(calib_id);
    const int stored = stored_size(calib_id);
    std::fill(img.begin(), img.end(), 0);
    int result = -1;
    const bool fits = stored == int(size);
    if (fits)
        result = nvd_api_load(CAL_NVD_STORE, int(calib_id) - 1, img.data(), size) >= 0 ? 0 : -1;
    if (!fits || result < 0) {
        if (calib_id == CAL_ID_SPARE) {
            std::fill(img.begin(), img.end(), 0);
        } else {
            const auto [first, last] = sites_of(calib_id);
            // Each reset also clears the site's status entry, so a lost object does not leave its
            // sites marked as calibrated.
            for (unsigned s = first; s <= last; ++s)
                cal_reset_site(s);
        }
        printk("[CAL]rebuild calib ID:%d size mismatched:%d/%d", int(calib_id), stored, int(size));
        if (stored <= 0) {
            result = save_object(calib_id);
        } else if (!fits) {
            nvd_api_erase(CAL_NVD_STORE, int(calib_id) - 1);
            result = -1;
        }
    }
    printk("[CAL]load calib ID:%d size:%d", int(calib_id), int(size));
    if (out)
        *out = cal_obj_desc_t{calib_id, size, img.data()};
    return result;
}

// Saves the whole object that holds the site, so saving "af" also writes the current gyro,
// mshutter and iris data. An object that is absent or of another size is not created or replaced:
// one site then returns -1, while "all" skips it and still returns 0.
int cal_save_site(unsigned site)
{
    if (site == CAL_SITE_ALL) {
        for (uint8_t id = CAL_ID_LENS; id <= CAL_ID_COLOUR; ++id)
            if (stored_size(id) == int(OBJECT_SIZE[id - 1]))
                save_object(id);
        printk("[CAL]save all calib ID");
        return 0;
    }
    if (undefined_site(site, CAL_SITE_BLC))
        return -1;
    const uint8_t id = AREAS[site].calib_id;
    const int rval = stored_size(id) == int(OBJECT_SIZE[id - 1]) ? save_object(id) : -1;
    printk("[CAL]save calib ID:%d size:%d", int(id), int(OBJECT_SIZE[id - 1]));
    return rval;
}

// Returns the sites to the table's device and version with status 0 and default data. The data
// changes in memory only; the caller saves it with cal_save_site(), whereas the status record is
// saved here.
int cal_reset_site(unsigned site)
{
    if (undefined_site(site, CAL_SITE_BLC))
        return -1;
    // For "all" the entries run through the last site, but the data loop below stops at blc, as
    // the sites after it have no area.
    const unsigned first = site == CAL_SITE_ALL ? 1 : site, last = site == CAL_SITE_ALL ? CAL_SITES - 1 : site;
    for (unsigned s = first; s <= last; ++s) {
        const std::span<uint8_t, 16> b = status_entry_bytes(s);
        b[0] = g.table[s].device_id, b[1] = g.table[s].version, b[2] = 0;
    }
    // The data after the entries: a default record may name its own device (the shading record
    // its sensor mode).
    for (unsigned s = std::max(first, 1u); s <= std::min(last, unsigned(CAL_SITE_BLC)); ++s)
        clear_area(s);
    return cal_save_status_record();
}

// Compares device and version, logs each difference and returns -1 for either. Size, enable and
// status are not compared.
int cal_check_site(unsigned site)
{
    if (site >= CAL_SITES)
        return -1;
    const cal_site_entry_t stored = cal_status_entry(site);
    const cal_site_entry_t& want = g.table[site];
    int rval = 0;
    if (stored.device_id != want.device_id) {
        printk("[CAL]check site %d: device ID mismatched:%d/%d (%s)", int(site), int(stored.device_id),
               int(want.device_id), SITE_NAMES[site].text);
        rval = -1;
    }
    if (stored.version != want.version) {
        printk("[CAL]check site %d: version mismatched:%d/%d (%s)", int(site), int(stored.version),
               int(want.version), SITE_NAMES[site].text);
        rval = -1;
    }
    return rval;
}

int cal_init_site(unsigned site)
{
    if (site == CAL_SITE_ALL || site > CAL_SITE_BLC) {
        printk("Error: undefined cal_id");
        return -1;
    }
    if (cal_check_site(site) != 0) {
        // The reset stores the status record and the save stores the site's data, which live in
        // two different objects.
        cal_reset_site(site);
        cal_save_site(site);
    }
    // Comes after the check, so the pipeline gets either matching data or fresh defaults, not data
    // of another device or version.
    apply_site(site);
    const cal_site_entry_t e = cal_status_entry(site);
    printk("[CAL]init site %02d: enable:%d status:0x%02x size:%d(%s)", int(site), int(e.enable), unsigned(e.status),
           int(e.size), SITE_NAMES[site].text);
    return 0;
}

// Overwrites an existing record of the right size only; creating one is left to cal_init().
int cal_save_status_record()
{
    if (stored_size(CAL_ID_STATUS) != int(CAL_STATUS_SIZE))
        return -1;
    return save_object(CAL_ID_STATUS);
}

// Changes memory only, so the result is lost unless cal_save_status_record() follows. All sixteen
// parameters are read, and the other fields of the entry stay as they are.
int cal_set_site_result(unsigned site, uint8_t status, const uint16_t params[16])
{
    if (site >= CAL_SITES)
        return -1;
    status_entry_bytes(site)[2] = status;
    const auto block = params_block(site);
    for (unsigned i = 0; i < 16; ++i)
        put_le16(block.data() + 2 * i, params[i]);
    return 0;
}

// Either output may be null when the caller wants just the other one.
int cal_get_site(unsigned site, uint8_t* status, uint16_t params[16])
{
    if (site >= CAL_SITES)
        return -1;
    if (status)
        *status = status_entry_bytes(site)[2];
    if (params) {
        const auto block = params_block(site);
        for (unsigned i = 0; i < 16; ++i)
            params[i] = get_le16(block.data() + 2 * i);
    }
    return 0;
}

// Clears the status and parameters of every site in memory; the stored record stays until the next
// save.
int cal_reset_status_record()
{
    fill_status_from_table();
    return 0;
}

// The destination needs room for CAL_STATUS_SIZE bytes.
int cal_get_status_record(void* dst)
{
    if (!dst)
        return -1;
    std::memcpy(dst, g.status.data(), CAL_STATUS_SIZE);
    return 0;
}

// Index 0 is the colour block, 1 to 4 are the adjustment tables, and anything higher gives an
// empty span.
std::span<const uint8_t> cal_default_table(unsigned i)
{
    if (i == 0)
        return g.default_colour;
    return i <= g.default_adj.size() ? std::span<const uint8_t>(g.default_adj[i - 1]) : std::span<const uint8_t>{};
}

// The order matters: the table comes first because cal_init() builds a missing status record from
// it, and cal_init() precedes the objects because rebuilding one needs the default gains and the
// status record. Sites are applied once their objects are loaded. Failures of single steps are not
// passed on; the result is 0.
int cal_start(const cal_site_entry_t table[CAL_SITES], cal_obj_desc_t out[3])
{
    cal_procedures_init();
    cal_set_site_table(table);
    cal_init();
    // A leftover spare object is erased at each start and is not loaded below.
    if (stored_size(CAL_ID_SPARE) > 0)
        nvd_api_erase(CAL_NVD_STORE, CAL_ID_SPARE - 1);
    cal_obj_desc_t desc[3]{};
    for (uint8_t id = CAL_ID_LENS; id <= CAL_ID_COLOUR; ++id)
        cal_load_object(id, &desc[id - CAL_ID_LENS]);
    // Enabled is decided by the table passed in, not by the enable byte in the stored record.
    for (unsigned s = 1; s < CAL_SITES; ++s)
        if (table[s].enable)
            cal_init_site(s);
    if (out)
        std::copy_n(desc, 3, out);
    return 0;
}

void cal_forget()
{
    // The block goes back before its pointer is cleared. Afterwards the built-in table and empty
    // images are in place, and nothing in the flash has changed.
    if (g_image_block.raw)
        rel_align_buf(g_image_block.raw, 1);
    g_image_block = {};
    g = cal_store_t{};
}
