// The preference record: defaults, stored form, load with the version rule, and the "app nvd"
// test hooks.
#include "src/app/app_pref.h"

#include <array>
#include <cstring>
#include <type_traits>

#include "src/comsvc/printk.h"
#include "src/fio/le_bytes.h"
#include "src/fio/nvd.h"

namespace {

// The two records: [0] the defaults of app_init_pref, [1] the live record.
app_pref_t g_pref[2];

// Every member of the record with its stored offset, in stored order. Encode and decode walk this
// one list, so a member cannot be written at one offset and read at another.
template <class Pref, class Fn>
void for_each_field(Pref& p, Fn&& f)
{
    // The offsets leave no gap from 0x00 to 0x1ff, and the reserved members are listed too, so
    // encoding and decoding carry each of the 512 bytes through. A member dropped from this list
    // would be stored as 0 and lost at the next load.
    f(0x00, p.version);
    f(0x02, p.video_system);
    f(0x03, p.app_type);
    f(0x04, p.language);
    f(0x05, p.mode);
    f(0x06, p.start_clear_06);
    f(0x07, p.byte_07);
    f(0x08, p.byte_08);
    f(0x09, p.byte_09);
    f(0x0a, p.tv_type);
    f(0x0b, p.audpower);
    f(0x0c, p.video_resolution);
    f(0x10, p.pre_record);
    f(0x11, p.time_lapse);
    f(0x12, p.dual_stream);
    f(0x13, p.video_quality_manual);
    f(0x14, p.video_quality);
    f(0x15, p.enc_tune_15);
    f(0x16, p.enc_rate);
    f(0x18, p.enc_tune_18);
    f(0x1d, p.gop_simple);
    f(0x1e, p.enc_tune_1e);
    f(0x36, p.split);
    f(0x37, p.start_clear_37);
    f(0x38, p.reserved_38);
    f(0x3b, p.flicker);
    f(0x3c, p.image_adj);
    f(0x42, p.auto_exposure);
    f(0x43, p.white_balance);
    f(0x44, p.digital_effect);
    f(0x45, p.contrast);
    f(0x46, p.sharpness);
    f(0x47, p.ae_meter);
    f(0x48, p.ae_iso);
    f(0x49, p.aeb);
    f(0x4a, p.face_detect);
    f(0x4b, p.start_clear_4b);
    f(0x4c, p.volume);
    f(0x4d, p.fs_type);
    f(0x4e, p.usb_function);
    f(0x4f, p.photo_quality);
    f(0x50, p.photo_size);
    f(0x54, p.capture_count);
    f(0x55, p.auto_off);
    f(0x56, p.auto_off_lock);
    f(0x58, p.dc_state);
    f(0x5a, p.battery_level);
    f(0x5c, p.movie_play);
    f(0x5d, p.flash_state);
    f(0x5e, p.datetime_display);
    f(0x5f, p.display_flip);
    f(0x60, p.lcd_adj1);
    f(0x61, p.lcd_adj2);
    f(0x62, p.lcd_adj3);
    f(0x63, p.file_numbering);
    f(0x64, p.stamp_mode);
    f(0x65, p.digital_zoom);
    f(0x66, p.day_ae);
    f(0x68, p.dcf_kept_ids);
    f(0x74, p.format_pending);
    f(0x78, p.audio_type);
    f(0x79, p.audio_freq);
    f(0x7a, p.player_option);
    f(0x7b, p.mode_menu_on);
    f(0x7c, p.photo_remaining);
    f(0x80, p.photo_fit);
    f(0x84, p.photo_kb);
    f(0x86, p.usb_all_folders);
    f(0x87, p.flashlight);
    f(0x88, p.saved_resolution);
    f(0x8c, p.lcd_auto_off);
    f(0x8e, p.dc_off_delay);
    f(0x90, p.audio_record);
    f(0x91, p.gps_on);
    f(0x92, p.gps_location_display);
    f(0x93, p.reserved_93);
    f(0x94, p.gps_speed_display);
    f(0x96, p.reserved_96);
    f(0x97, p.motion_detect);
    f(0x98, p.time_zone);
    f(0x99, p.usb_restart_clear);
    f(0x9a, p.gsensor_level);
    f(0x9b, p.temp_threshold);
    f(0x9c, p.night_ae);
    f(0x9e, p.rec_led);
    f(0x9f, p.reserved_9f);
}

// The width comes from the member's type: 1 and 2 bytes have their own branch and anything else is
// written as 4, so an 8-byte member would lose its upper half. Signed values go through the
// unsigned type of the same width: a day_ae of -1 is stored as ff ff.
template <class T>
void put_scalar(uint8_t* p, T v)
{
    if constexpr (sizeof(T) == 1)
        p[0] = uint8_t(v);
    else if constexpr (sizeof(T) == 2)
        put_le16(p, uint16_t(v));
    else
        put_le32(p, uint32_t(v));
}

// The cast back to T restores the sign that put_scalar stored as plain bits: 0xfb read for the
// int8_t time_zone gives -5.
template <class T>
T get_scalar(const uint8_t* p)
{
    if constexpr (sizeof(T) == 1)
        return T(p[0]);
    else if constexpr (sizeof(T) == 2)
        return T(get_le16(p));
    else
        return T(get_le32(p));
}

template <class T>
void put_field(uint8_t* base, uint32_t off, const T& v)
{
    if constexpr (std::is_array_v<T>) {
        using E = std::remove_extent_t<T>;
        // Elements are packed by their own size: image_adj starts at 0x3c, so its element 2 goes
        // to 0x3c + 2 * 2 = 0x40.
        for (size_t i = 0; i < std::extent_v<T>; ++i)
            put_scalar<E>(base + off + i * sizeof(E), v[i]);
    } else {
        put_scalar<T>(base + off, v);
    }
}

template <class T>
void get_field(const uint8_t* base, uint32_t off, T& v)
{
    if constexpr (std::is_array_v<T>) {
        using E = std::remove_extent_t<T>;
        for (size_t i = 0; i < std::extent_v<T>; ++i)
            v[i] = get_scalar<E>(base + off + i * sizeof(E));
    } else {
        v = get_scalar<T>(base + off);
    }
}

// Any number other than 0 or 1 gives null, which the byte hooks and the dump test before they use
// the record.
app_pref_t* pref_of(int which)
{
    return which == 0 || which == 1 ? &g_pref[which] : nullptr;
}

// The restore path: the defaults become the stored record and are read back from it. Should the
// store fail either way, the live record still gets the defaults rather than a half-read image.
void restore_defaults()
{
    printk("Save default preference");
    // The image is built from g_pref[0], so app_init_pref must have filled that record first;
    // otherwise an all-zero record would be stored here.
    std::array<uint8_t, APP_PREF_SIZE> img{};
    app_pref_encode(g_pref[0], img);
    const int saved = nvd_api_save(APP_PREF_NVD_STORE, APP_PREF_NVD_ID, img.data(), APP_PREF_SIZE);
    printk("Re-load default preference");
    // The load is tried only after a successful save. The live record is not touched until both
    // have worked, because a failed load may leave img partly filled.
    if (saved != 0 || nvd_api_load(APP_PREF_NVD_STORE, APP_PREF_NVD_ID, img.data(), APP_PREF_SIZE) != 0) {
        printk("app_pref_load(): preference store failed, defaults kept in memory");
        g_pref[1] = g_pref[0];
        return;
    }
    app_pref_decode(img, g_pref[1]);
}

} // namespace

void app_pref_encode(const app_pref_t& pref, std::span<uint8_t, APP_PREF_SIZE> out)
{
    // The field list already covers the whole image; the clearing keeps the bytes defined should a
    // member ever be missing from it.
    std::memset(out.data(), 0, out.size());
    for_each_field(pref, [&](uint32_t off, const auto& v) { put_field(out.data(), off, v); });
}

void app_pref_decode(std::span<const uint8_t, APP_PREF_SIZE> in, app_pref_t& pref)
{
    for_each_field(pref, [&](uint32_t off, auto& v) { get_field(in.data(), off, v); });
}

app_pref_t app_pref_defaults()
{
    // Value-initialisation zeroes the members not set below, among them format_pending, which has
    // to be 0 or app_pref_load would reject the defaults it had just stored.
    app_pref_t p{};
    p.version = APP_PREF_VERSION;
    p.app_type = 2;
    p.language = 2;
    p.byte_07 = 1;
    p.tv_type = 1;
    p.enc_tune_15 = 1;
    p.enc_rate = 0x96;
    constexpr uint8_t tune_18[] = {0x32, 0x32, 0x32, 0x60, 0x32};
    std::memcpy(p.enc_tune_18, tune_18, sizeof tune_18);
    p.gop_simple = 1;
    constexpr uint8_t tune_1e[] = {4,    0x20, 0x80, 0,    0,    2,    0x40, 0x6e, 0xaa, 0xd2, 6,    6,
                                   8,    8,    0x32, 0x32, 0x2d, 0x28, 8,    0x20, 0x27, 0x2e, 0x36, 0};
    // The copy below takes its length from the table, so a table of another size would overrun the
    // member or leave its tail at 0.
    static_assert(sizeof tune_1e == sizeof p.enc_tune_1e);
    std::memcpy(p.enc_tune_1e, tune_1e, sizeof tune_1e);
    p.split = 0xf2;
    p.flicker = 2;
    p.volume = 7;
    p.photo_quality = 3;
    p.photo_size = 4;
    p.dc_state = 1;
    p.datetime_display = 3;
    p.lcd_adj1 = 0x3c;
    p.lcd_adj2 = 0x41;
    p.lcd_adj3 = 0x82;
    p.file_numbering = 1;
    p.stamp_mode = 3;
    p.digital_zoom = 1;
    p.day_ae = 6;
    p.lcd_auto_off = 3;
    p.dc_off_delay = 10;
    p.audio_record = 1;
    p.time_zone = 3;
    p.gsensor_level = 1;
    p.night_ae = 13;
    p.rec_led = 1;
    return p;
}

// Loading and resetting assign into this same object, so a pointer kept by a caller stays valid
// and sees the new values.
app_pref_t* app_pref_live() { return &g_pref[1]; }
app_pref_t* app_pref_default() { return &g_pref[0]; }

// Has to run before app_pref_load, which takes the expected version from the default record.
// Without it that version would be 0, and a good stored record with 0x47 would be replaced by
// zeros.
int app_init_pref()
{
    g_pref[1] = app_pref_defaults();
    printk("app_init_pref(): generate new preference settings data. (version = 0x%02X)", APP_PREF_VERSION);
    g_pref[0] = g_pref[1];
    return 0;
}

int app_pref_load()
{
    const int size = nvd_api_get_size(APP_PREF_NVD_STORE, APP_PREF_NVD_ID);
    if (size == 0) {
        printk("User preference didn't exist");
        restore_defaults();
        return 0;
    }
    // A negative size from the store also ends here and is handled like a wrong one.
    if (size != int(APP_PREF_SIZE)) {
        printk("User preference sizes didn't match");
        restore_defaults();
        return 0;
    }
    std::array<uint8_t, APP_PREF_SIZE> img{};
    if (nvd_api_load(APP_PREF_NVD_STORE, APP_PREF_NVD_ID, img.data(), APP_PREF_SIZE) != 0) {
        // A record the store cannot read back (a CRC error) is as good as none.
        printk("User preference couldn't be read");
        restore_defaults();
        return 0;
    }
    std::array<uint8_t, APP_PREF_SIZE> def{};
    app_pref_encode(g_pref[0], def);
    // Only the first two bytes are compared, 47 00 for version 0x47. There is no conversion
    // between versions: raising APP_PREF_VERSION discards the user's settings at the next start.
    if (get_le16(img.data()) != get_le16(def.data())) {
        printk("User preference didn't match version definition");
        restore_defaults();
        return 0;
    }
    // Decoded into a local copy, so the live record takes stored values only once the
    // format-pending mark has been checked.
    app_pref_t stored{};
    app_pref_decode(img, stored);
    if (stored.format_pending != 0) {
        restore_defaults();
        return 0;
    }
    g_pref[1] = stored;
    return 0;
}

// Writes whether or not the object exists. Callers that must not create it, such as app_pref_save,
// check the stored size first.
int app_pref_store_live()
{
    std::array<uint8_t, APP_PREF_SIZE> img{};
    app_pref_encode(g_pref[1], img);
    return nvd_api_save(APP_PREF_NVD_STORE, APP_PREF_NVD_ID, img.data(), APP_PREF_SIZE);
}

// The byte hooks take their offset from the shell: one outside the record reads 0 and writes
// nothing.
uint8_t app_pref_get_byte(int which, uint32_t offset)
{
    const app_pref_t* p = pref_of(which);
    if (p == nullptr || offset >= APP_PREF_SIZE)
        return 0;
    std::array<uint8_t, APP_PREF_SIZE> img{};
    app_pref_encode(*p, img);
    return img[offset];
}

void app_pref_set_byte(int which, uint32_t offset, uint8_t value)
{
    app_pref_t* p = pref_of(which);
    if (p == nullptr || offset >= APP_PREF_SIZE)
        return;
    // Going through the stored form makes the offset mean the same byte as in the flash. Setting
    // offset 0x17 to 1 turns an enc_rate of 0x0096 into 0x0196. The change stays in memory until
    // the record is saved.
    std::array<uint8_t, APP_PREF_SIZE> img{};
    app_pref_encode(*p, img);
    img[offset] = value;
    app_pref_decode(img, *p);
}

void app_pref_apply(int which) { (void)which; }

void app_pref_reload_default(int which, uint32_t offset, uint32_t length)
{
    // The offset is tested first so that the subtraction cannot wrap. Adding instead could: offset
    // 0x10 with length 0xfffffff8 would sum to 8 and pass.
    if (which != 1 || offset >= APP_PREF_SIZE || length > APP_PREF_SIZE - offset)
        return;
    std::array<uint8_t, APP_PREF_SIZE> def{};
    std::array<uint8_t, APP_PREF_SIZE> live{};
    app_pref_encode(g_pref[0], def);
    app_pref_encode(g_pref[1], live);
    // Offset 0x4c with length 1 puts only the volume back to 7; a length of 0 changes nothing.
    std::memcpy(live.data() + offset, def.data() + offset, length);
    app_pref_decode(live, g_pref[1]);
}

void app_pref_save(int which)
{
    if (which != 1)
        return;
    // Replaces an existing object only, and the store's result is dropped, so the caller does not
    // learn of a failed save.
    if (nvd_api_get_size(APP_PREF_NVD_STORE, APP_PREF_NVD_ID) > 0)
        app_pref_store_live();
}

void app_pref_dump(int which)
{
    const app_pref_t* p = pref_of(which);
    if (p == nullptr)
        return;
    printk(which == 0 ? "\n*** default_pref_arr ***" : "\n*** pref_arr ***");
    std::array<uint8_t, APP_PREF_SIZE> img{};
    app_pref_encode(*p, img);
    // Prints 64 rows of 8 bytes, the last starting at 0x1f8. The record size must stay a multiple
    // of 8, or the last row would read past the image.
    for (uint32_t off = 0; off < APP_PREF_SIZE; off += 8) {
        const uint8_t* b = img.data() + off;
        printk("/*0x%03X*/ 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X,", off, b[0], b[1],
               b[2], b[3], b[4], b[5], b[6], b[7]);
    }
}
