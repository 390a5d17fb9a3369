// The image tuning command's dispatch: the option table, the general usage, the number test and
// what every handler shares.
#include "src/mw/aaa/img_tune_cmd.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "src/comsvc/shell/tavsh.h"
#include "src/mw/aaa/img_tune_internal.h"

namespace {

// Finds the handler for an option word and gives the handlers their common tools. t_img() walks
// this table from the top to the closing row and calls the first match with the full argument
// list. Handlers then read their words through word(), is() and num(), which accept any position,
// and reach the image manager through simg(). The usage text goes to the shell by way of usage(),
// whose -1 a handler can return directly.
constexpr t_img_option_t OPTIONS[T_IMG_OPTIONS + 1] = {
    {"-3a", t_img_3a},         {"-iq", t_img_iq},       {"-ae", t_img_ae},
    {"-awb", t_img_awb},       {"-digitaleff", t_img_digitaleff},
    {"-af", t_img_af},         {"-adj", t_img_adj},     {"-agc", t_img_agc},
    {"-agcidx", t_img_agcidx}, {"-blc", t_img_blc},     {"-bpc", t_img_bpc},
    {"-dzoom", t_img_dzoom},   {"-fagc", t_img_fagc},   {"-f_tst", t_img_f_tst},
    {"-fr", t_img_fr},         {"-iris", t_img_iris},   {"-idsp", t_img_idsp},
    {"-lens", t_img_lens},     {"-eis", t_img_eis},     {"-raw", t_img_raw},
    {"-raw_enc", t_img_raw_enc}, {"-mepraw", t_img_mepraw}, {"-sht_cc", t_img_sht_cc},
    {"-vnc", t_img_vnc},       {"-flicker", t_img_flicker}, {"-wb_cal", t_img_wb_cal},
    {"-vin", t_img_vin},       {"-aeb", t_img_aeb},     {"-face", t_img_face},
    {"-bfd", t_img_bfd},       {"-mem", t_img_mem},     {"-exif", t_img_exif},
    {"-me", t_img_me},         {"-lcd", t_img_lcd},     {nullptr, nullptr},
};

constexpr const char* GENERAL_USAGE =
    "Usage: t %s [OPTION] VALUE...\n"
    "Supported options:\n"
    "\t-3a:        3A(AE/AWB/AF/ADJ) control\n"
    "\t-aeb:       AEB test function\n"
    "\t-agc:       agc control\n"
    "\t-agcidx:    agcidx control\n"
    "\t-bfd:       turn on/off ucode bad frame detection(BFD)\n"
    "\t-blc:       black level correction\n"
    "\t-bpc:       bad pixel correction\n"
    "\t-dzoom:     digital zoom control\n"
    "\t-eis:       electronic image stabilizer(EIS) test function\n"
    "\t-face:      Face Detect test function\n"
    "\t-fagc:      fine agc control\n"
    "\t-flicker:   antiflicker test function\n"
    "\t-f_tst:     strobe test\n"
    "\t-fr:        slow shutter control\n"
    "\t-iris:      iris control\n"
    "\t-idsp:      idsp information\n"
    "\t-lens:      lens calibration and test functions\n"
    "\t-mem:       profile of ucode's memory usage\n"
    "\t-raw:       still/video raw capture\n"
    "\t-raw_enc:   raw-encode function\n"
    "\t-sht_cc:    e-shutter change and capture\n"
    "\t-vnc:       vignette compensation\n"
    "\t-vin:       video input function\n"
    "\t-exif:      private exif info\n"
    "Try 't %s [OPTION] --help' for more information.\n";

constexpr uint32_t LIB_HASH = 0xfa2892fbu, LIB_DATE = 20091106u, LIB_EPOCH = 1257492195u;

} // namespace

std::span<const t_img_option_t, T_IMG_OPTIONS + 1> t_img_options() { return OPTIONS; }

int t_img(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // The name is settled before the argument count is tested, because the usage text needs one
    // even when argv is empty.
    const char* node = argc >= 1 ? argv[0] : "img";
    if (argc < 2)
        return img_tune::usage(ctx, GENERAL_USAGE, node);
    // The null handler of the closing row ends the search, so a row without a handler in mid-table
    // would hide those after it. The match is exact, case included.
    for (const t_img_option_t* row = OPTIONS; row->handler; ++row) {
        if (std::strcmp(argv[1], row->option) == 0) {
            row->handler(ctx, argc, argv);
            return 0;
        }
    }
    return img_tune::usage(ctx, GENERAL_USAGE, node);
}

int t_img_is_number(const char* text)
{
    // Skips a single sign, so "--1" fails on its second one. An empty text or a lone "-" passes,
    // and num() reads both as 0.
    if (*text == '-')
        ++text;
    for (; *text; ++text)
        if (*text < '0' || *text > '9')
            return 0;
    return 1;
}

int img_lib_version(uint32_t* hash, uint32_t* date, uint32_t* epoch)
{
    *hash = LIB_HASH;
    *date = LIB_DATE;
    *epoch = LIB_EPOCH;
    return int(LIB_EPOCH);
}

namespace img_tune {

// A missing word becomes an empty text instead of a null pointer, which lets is() and num() be
// asked about positions past argc.
const char* word(int argc, char** argv, int i) { return i >= 0 && i < argc && argv[i] ? argv[i] : ""; }

bool is(int argc, char** argv, int i, const char* text) { return std::strcmp(word(argc, argv, i), text) == 0; }

// The count is tested first, and --help is recognised only as the word right after the option.
bool wants_usage(int argc, char** argv, int need) { return argc < need || is(argc, argv, 2, "--help"); }

int num(int argc, char** argv, int i) { return std::atoi(word(argc, argv, i)); }

int usage(tavsh_ctx_t* ctx, const char* text, const char* node)
{
    std::string out;
    for (const char* p = text; *p; ++p) {
        // Only the pair %s is replaced; another percent sign is copied as it stands. The finished
        // text is then printed through "%s", so nothing in it is taken as a format.
        if (p[0] == '%' && p[1] == 's') {
            out += node;
            ++p;
        } else {
            out += *p;
        }
    }
    tavsh_printf(ctx, "%s", out.c_str());
    return -1;
}

int simg(uint32_t low, mw_arg_t first, mw_arg_t second) { return mw_img_sensor_cmd(0xb6000000u | low, first, second); }

void not_available(tavsh_ctx_t* ctx, const char* what) { tavsh_printf(ctx, "%s: not available on this board\n", what); }

int simg_or_missing(tavsh_ctx_t* ctx, const char* what, uint32_t low, mw_arg_t first, mw_arg_t second)
{
    // Any negative answer is reported as not available, and the code itself is still returned so
    // that the caller can stop.
    const int r = simg(low, first, second);
    if (r < 0)
        not_available(ctx, what);
    return r;
}

img_aaa_enables_t enables()
{
    // Starts zeroed, so the switches read as off if the request fills nothing in.
    img_aaa_enables_t e{};
    simg(0x885, arg(&e));
    return e;
}

int set_enables(const img_aaa_enables_t& e) { return simg(0x857, arg(&e)); }

const char* on_off(unsigned v)
{
    static constexpr const char* NAMES[2] = {"off", "on"};
    return NAMES[v ? 1 : 0];
}

} // namespace img_tune
