#include "src/mw/fmt/testutil/fmt_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <fstream>
#include <iterator>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/iav/ucld.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_stream_test_util.h"

namespace fmt_fixture {

namespace {

std::string g_image;

void ignore_events(hmsg_t) {}

void start_dsp_interface()
{
    ucld_set_flash_ops(&iav_fixture::partition_flash);
    ucld_init();
    iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE);
}

} // namespace

std::string sh(const std::string& cmd) { return fstest::run(cmd); }

std::string temp_path(const std::string& name)
{
    return testing::TempDir() + "fmt_" + std::to_string(getpid()) + "_" + name;
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

std::string card_image() { return g_image; }
std::string card_file(const std::string& name) { return mwst::card_file(g_image, name); }

std::u16string card_path(const std::string& name)
{
    std::u16string p = u"d:\\";
    for (char c : name)
        p += char16_t(static_cast<unsigned char>(c));
    return p;
}

void run(const std::string& name, const std::function<void()>& body, const options& opt)
{
    g_image = fstest::make_fat_image("fmt_" + name, "", opt.card_sectors);
    ASSERT_FALSE(g_image.empty());
    for (const auto& [file, bytes] : opt.files) {
        const std::string host = temp_path(file);
        {
            std::ofstream f(host, std::ios::binary);
            f.write(bytes.data(), std::streamsize(bytes.size()));
        }
        const std::string out = fstest::mtools("mcopy", g_image, host + " ::" + file);
        std::filesystem::remove(host);
        ASSERT_TRUE(fstest::ok(out)) << out;
    }
    fstest::insert(g_image);
    iav_fixture::load_partition();
    sim::run_in_task([&] {
        mwst::boot_streams(ignore_events);
        mw_impl_ids_reset();
        start_dsp_interface();
        ASSERT_EQ(fmt_register_all(), 0);
        ASSERT_EQ(iavobj_set_desc_bitsbuf_size(1, opt.audio_piece), 0);
        if (opt.boot_dsp) {
            ASSERT_EQ(dsp_boot(1), 0);
            dly_tsk(100);
        }
        body();
    });
    fstest::eject();
}

stream::stream(const std::u16string& path, const char16_t* mode)
{
    ops_ = mwst::ops_of(mw_impl_ids().fio_stream_id);
    ctx_ = ops_ ? mw_stream_ctx_alloc() : nullptr;
    opened_ = ctx_ && ops_->open(ctx_, path.c_str(), mode) >= 0;
}

stream::~stream()
{
    if (opened_)
        ops_->close(ctx_);
    if (ctx_)
        mw_stream_ctx_free(ctx_);
    if (ops_)
        mw_stream_cmd(MW_STREAM_GIVE_UP, reinterpret_cast<mw_arg_t>(&ops_), 0);
}

namespace {
int new_object(int role, uint32_t bits_size, uint32_t descriptors)
{
    const int obj = iavobj_create(bits_size, descriptors * uint32_t(sizeof(bits_info_t)));
    EXPECT_GT(obj, 0);
    EXPECT_EQ(iavobj_set_role(role, obj), 0);
    return obj;
}
} // namespace

int decoder_object(int role, uint32_t bits_size, uint32_t descriptors) { return new_object(role, bits_size, descriptors); }
int encoder_object(int role, uint32_t bits_size, uint32_t descriptors) { return new_object(role, bits_size, descriptors); }

void attach_video(fmt_movie_t& movie, int obj)
{
    movie.vbits = uint32_t(obj);
    movie.vring_base = iavobj_get_bits_start(obj);
    movie.vring_limit = iavobj_get_bits_limit(obj) + 1; // the object keeps its last byte
}

void attach_audio(fmt_sound_t& sound, int obj)
{
    sound.abits = uint32_t(obj);
    sound.aring_base = iavobj_get_bits_start(obj);
    sound.aring_limit = iavobj_get_bits_limit(obj) + 1;
}

void attach_misc(fmt_movie_t& movie, uint32_t i, int obj, uint32_t fourcc)
{
    fmt_misc_track_t& t = movie.misc[i];
    t.fourcc = fourcc;
    t.bits = uint32_t(obj);
    t.ring_base = iavobj_get_bits_start(obj);
    t.ring_limit = iavobj_get_bits_limit(obj) + 1;
    if (movie.misc_n <= i)
        movie.misc_n = uint8_t(i + 1);
}

std::vector<uint8_t> ring_bytes(int obj, uint32_t addr, uint32_t n)
{
    const iavobj_t* o = iavobj_get(obj);
    std::vector<uint8_t> out;
    if (!o || addr < o->bits_start || addr >= o->bits_limit)
        return out;
    const auto* ring = static_cast<const uint8_t*>(dram_virt(o->bits_start));
    const uint32_t off = addr - o->bits_start;
    for (uint32_t i = 0; i < n; ++i)
        out.push_back(ring[(off + i) % o->bits_size]);
    return out;
}

std::vector<fed_block> take_fed(int obj)
{
    std::vector<fed_block> out;
    while (const bits_info_t* d = iavobj_get_desc_rp(obj)) {
        fed_block b;
        b.number = d->frame_num;
        b.pts = d->pts;
        b.type = d->len_type & 0xff;
        b.bytes = ring_bytes(obj, d->start_addr, bits_info_len(*d));
        out.push_back(std::move(b));
        EXPECT_EQ(iavobj_update_desc_rp(obj), 0);
    }
    return out;
}

void put_frames(int obj, const std::vector<frame>& frames)
{
    const iavobj_t* o = iavobj_get(obj);
    ASSERT_NE(o, nullptr);
    // The DSP's write position in an encoder ring: the object's own write pointer moves only for
    // the decoder roles, so the fixture keeps it (from the ring's start) as the DSP does.
    static std::map<std::pair<int, uint32_t>, uint32_t> next_at;
    uint32_t& at_next = next_at.try_emplace({obj, o->bits_start}, o->bits_start).first->second;
    for (const frame& f : frames) {
        const uint32_t at = at_next;
        auto* ring = static_cast<uint8_t*>(dram_virt(o->bits_start));
        for (size_t i = 0; i < f.bytes.size(); ++i)
            ring[(at - o->bits_start + i) % o->bits_size] = f.bytes[i];
        at_next = o->bits_start + uint32_t((at - o->bits_start + f.bytes.size()) % o->bits_size);
        const bits_info_t d{0, f.pts, at, uint32_t(f.bytes.size()) << 8 | (f.type & 0xff)};
        iavobj_put_frame_desc(obj, &d);
    }
}

int run_format(const mw_format_impl_t* fmt, void* rec, uint32_t cmd, mw_arg_t a, mw_arg_t b,
               const std::function<bool(int)>& again)
{
    ctx_format_t* ctx = fmt_ctx_get();
    if (!ctx)
        return -1;
    ctx->ctx_type = *static_cast<const uint32_t*>(rec);
    ctx->rec = rec;
    int r = fmt->open(ctx);
    if (r == 0) {
        do
            r = fmt->process(ctx, cmd, a, b);
        while (again && again(r));
        const int c = fmt->close(ctx);
        if (c != 0)
            r = c;
    }
    fmt_ctx_release(ctx);
    return r;
}

} // namespace fmt_fixture
