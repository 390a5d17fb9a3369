/*
 * Gives the format tests a simulated camera with a FAT card image, ring objects they can fill and
 * drain, and whole recordings encoded by the modelled DSP. run() makes or takes an image, inserts
 * it, sets up the services in a simulated task and calls the test's body there. Inside it a
 * recording creates its objects, start() sets the encoder and a feeder task going, the muxer reads
 * the rings through a filled-in movie record, release_taken() frees what it consumed, and stop()
 * waits for the feeder's end marks. The image path, write positions, text counters and feeding
 * recording are file-wide, so only one run and one started recording fit at a time.
 */
#include "src/mw/fmt/testutil/fmt_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <array>
#include <filesystem>
#include <span>
#include <map>
#include <fstream>
#include <sstream>
#include <iterator>
#include <tuple>

#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_api.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/iav/ucld.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/iso/msmp4mux.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_ext.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_geometry.h"
#include "src/mw/rec/rec_params.h"
#include "tests/support/core_log_lines.h"
#include "tests/support/file_bytes.h"

namespace fmt_fixture {

namespace {

// Path of the image of the latest run(). It outlives the run, so card_file() can still read the
// card after the machine has ended.
std::string g_image;
// The DSP's write position in each encoder ring: the object's own write pointer moves only for the
// decoder roles, so the fixture keeps it as the DSP does. A fresh machine starts every ring empty,
// so run() forgets them: a later machine's object of the same id and start may be smaller.
std::map<std::tuple<int, uint32_t, uint32_t>, uint32_t> g_write_at;
// The pts word a muxer leaves in a descriptor it has written out.
constexpr uint32_t TAKEN = 0xc0000001u;

void ignore_events(hmsg_t) {}

// Sets up the interface only. The DSP itself is booted later, by run() with boot_dsp or by a
// recording whose iav_gate_camera() test gives zero.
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
    // The process id keeps test processes running side by side from using the same file.
    return testing::TempDir() + "fmt_" + std::to_string(getpid()) + "_" + name;
}

std::string read_file(const std::string& path)
{
    return test_support::file_bytes<std::string>(path);
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    EXPECT_TRUE(out.good()) << path;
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

// Resets muxer, system and index state that would otherwise carry over from an earlier machine in
// the same process. Call it inside a run() body before using the index store; the store is
// registered last, after the resets, and the result tells whether that worked.
bool start_camera()
{
    fmt_msmp4mux_reset();
    mw_sys_reset();
    mw_set_active_drive(3);
    idx_temp_forget();
    mw_index_reset_contexts();
    int32_t id = -1;
    return mw_index_cmd(MW_INDEX_REGISTER, reinterpret_cast<mw_arg_t>(&idx_temp_ops), reinterpret_cast<mw_arg_t>(&id)) == 0;
}

void run(const std::string& name, const std::function<void()>& body, const options& opt)
{
    // A given image is used as it stands, so opt.files and opt.card_sectors count only for a new
    // one.
    g_image = opt.image.empty() ? fstest::make_fat_image("fmt_" + name, "", opt.card_sectors) : opt.image;
    ASSERT_FALSE(g_image.empty());
    // Both branches yield a temporary, a copy of the files or an empty list, which the loop keeps
    // alive until it ends.
    for (const auto& [file, bytes] : opt.image.empty() ? opt.files : decltype(opt.files){}) {
        const std::string host = temp_path(file);
        {
            // The inner scope closes the stream, so the bytes are all in the host file before
            // mcopy reads it.
            std::ofstream f(host, std::ios::binary);
            f.write(bytes.data(), std::streamsize(bytes.size()));
        }
        const std::string out = fstest::mtools("mcopy", g_image, host + " ::" + file);
        std::filesystem::remove(host);
        ASSERT_TRUE(fstest::ok(out)) << out;
    }
    // Inserted only after the host tools have finished with the image, so the machine starts from
    // a complete file system.
    fstest::insert(g_image);
    g_write_at.clear();
    iav_fixture::load_partition();
    // An ASSERT that fails in here leaves only the task's function: the body is skipped, but the
    // card is still ejected below.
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
    // Each step depends on the one before, so without operations there is no context and without a
    // context no open. opened_ is true only when all three worked.
    ops_ = mwst::ops_of(mw_impl_ids().fio_stream_id);
    ctx_ = ops_ ? mw_stream_ctx_alloc() : nullptr;
    opened_ = ctx_ && ops_->open(ctx_, path.c_str(), mode) >= 0;
}

stream::~stream()
{
    // Undone in reverse order: the close needs the context, and the operations are given up last
    // because the close goes through them.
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
    // The second size is in bytes, hence the descriptor count times the size of one descriptor.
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
    // The count only grows, so tracks may be attached in any order; attaching track 1 first gives
    // a count of 2 with track 0 still empty.
    if (movie.misc_n <= i)
        movie.misc_n = uint8_t(i + 1);
}

std::vector<uint8_t> ring_bytes(int obj, uint32_t addr, uint32_t n)
{
    const iavobj_t* o = iavobj_get(obj);
    std::vector<uint8_t> out;
    // An unknown object or an address outside its ring gives an empty result instead of a read out
    // of bounds.
    if (!o || addr < o->bits_start || addr >= o->bits_limit)
        return out;
    const auto* ring = static_cast<const uint8_t*>(dram_virt(o->bits_start));
    const uint32_t off = addr - o->bits_start;
    // Wraps at the ring's end: in a ring of 16 bytes, offset 14 and n = 4 read bytes 14, 15, 0 and
    // 1.
    for (uint32_t i = 0; i < n; ++i)
        out.push_back(ring[(off + i) % o->bits_size]);
    return out;
}

std::vector<fed_block> take_fed(int obj)
{
    std::vector<fed_block> out;
    // Takes blocks until no descriptor is left. The bytes are copied before the read pointer moves
    // on, because the space may be reused after that.
    while (const bits_info_t* d = iavobj_get_desc_rp(obj)) {
        fed_block b;
        b.number = d->frame_num;
        b.pts = d->pts;
        // The low byte of the word is the type and the 24 bits above it are the length.
        b.type = d->len_type & 0xff;
        b.bytes = ring_bytes(obj, d->start_addr, bits_info_len(*d));
        out.push_back(std::move(b));
        EXPECT_EQ(iavobj_update_desc_rp(obj), 0);
    }
    return out;
}

namespace {
// The producer's stamp on the descriptor it just put: the object keeps the pts word as it was.
void stamp_last(int obj, uint32_t pts)
{
    const iavobj_t* o = iavobj_get(obj);
    if (!o || o->filled <= 0)
        return;
    // Positions count from 1 at the oldest entry, so position filled is the newest, the one just
    // put.
    if (bits_info_t* d = iavobj_peek_next_frame(obj, uint32_t(o->filled)))
        d->pts = pts;
}
} // namespace

// Copies each frame into the ring, then publishes its descriptor, so a reader never sees a
// descriptor whose bytes are not there yet. Free room is not checked: the caller has to keep the
// ring drained, and a frame must fit in it.
void put_frames(int obj, const std::vector<frame>& frames)
{
    const iavobj_t* o = iavobj_get(obj);
    ASSERT_NE(o, nullptr);
    // The first use of an object starts at its ring's beginning. The reference stays valid during
    // the loop, as a std::map does not move its elements.
    uint32_t& at_next = g_write_at.try_emplace({obj, o->bits_start, o->bits_size}, o->bits_start).first->second;
    for (const frame& f : frames) {
        const uint32_t at = at_next;
        // The ring in at most two runs: the frame's head up to the ring's end, its rest from the start.
        const std::span<uint8_t> ring(static_cast<uint8_t*>(dram_virt(o->bits_start)), o->bits_size);
        size_t pos = at - o->bits_start, done = 0;
        // In a ring of 100 bytes with pos 90, a frame of 25 is copied as 10 bytes at the end and
        // 15 from the start, and the next frame begins at offset 15.
        while (done < f.bytes.size()) {
            const size_t run = std::min(f.bytes.size() - done, ring.size() - pos);
            std::copy_n(f.bytes.begin() + long(done), run, ring.begin() + long(pos));
            done += run;
            pos = (pos + run) % ring.size();
        }
        at_next = o->bits_start + uint32_t((at - o->bits_start + f.bytes.size()) % o->bits_size);
        // The length has 24 bits above the type byte, so a frame must stay below 16 MiB.
        const bits_info_t d{0, f.pts, at, uint32_t(f.bytes.size()) << 8 | (f.type & 0xff)};
        iavobj_put_frame_desc(obj, &d);
        stamp_last(obj, f.pts);
    }
}

void release_taken(fmt_movie_t& m, int video, int audio, std::span<const int> texts)
{
    // Removes entries from the oldest on and stops at the first one not marked, so a marked entry
    // behind an unmarked one waits for a later call.
    const auto drop_marked = [](int obj) {
        for (;;) {
            const iavobj_t* o = iavobj_get(obj);
            if (!o || o->filled <= 0)
                return;
            const bits_info_t* d = iavobj_peek_next_frame(obj, 1);
            if (!d || d->pts != TAKEN)
                return;
            iavobj_remove_next_frame(obj);
        }
    };
    if (video > 0)
        drop_marked(video);
    for (int t : texts)
        if (t > 0)
            drop_marked(t);
    // Sound descriptors carry no mark: the muxer counts the frames it has looked at in apeek. That
    // many are removed and the count returns to zero, so its next look starts at the oldest
    // remaining frame.
    if (audio > 0) {
        for (; m.apeek > 0; --m.apeek)
            iavobj_remove_next_frame(audio);
    }
}

// The end mark is a descriptor with all ones in its first word and in its length. It carries no
// bytes, so the kept write position stays where it is.
void put_end(int obj)
{
    const iavobj_t* o = iavobj_get(obj);
    ASSERT_NE(o, nullptr);
    const bits_info_t d{0xffffffffu, 0, o->bits_start, 0xffffffu << 8};
    iavobj_put_frame_desc(obj, &d);
}

// Takes a record through open, process and close. The close runs only after a successful open, its
// error replaces the result of process, and the context is released either way. Without again,
// process is called just once.
int run_format(const mw_format_impl_t* fmt, void* rec, uint32_t cmd, mw_arg_t a, mw_arg_t b,
               const std::function<bool(int)>& again)
{
    ctx_format_t* ctx = fmt_ctx_get();
    if (!ctx)
        return -1;
    // The kind is read from the record's first 32-bit word, so whatever rec points to must begin
    // with it.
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

// ---- Sound frames made by ffmpeg ----

namespace fmt_fixture {

namespace {

// The casts to uint8_t keep bytes from 0x80 up from being sign-extended. The bounds are the
// caller's to check.
uint32_t le16(const std::string& b, size_t at) { return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8; }
uint32_t le32(const std::string& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// ADTS frames without their headers.
std::vector<std::vector<uint8_t>> adts_payloads(const std::string& b)
{
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    // Seven bytes is the shortest header. The walk ends at the first place without a sync pattern
    // or with a frame cut short, and keeps the frames found before it.
    while (at + 7 <= b.size()) {
        const auto* h = reinterpret_cast<const uint8_t*>(b.data() + at);
        if (h[0] != 0xff || (h[1] & 0xf0) != 0xf0)
            break;
        // The lowest bit of the second byte says that no checksum follows; when it is clear, two
        // more header bytes do.
        const size_t head = (h[1] & 1) ? 7 : 9;
        // The 13-bit length includes the header: bytes of 0x00, 0x2E and 0x7F in these places give
        // 368 + 3 = 371. A length below the header's is refused next, which also keeps the walk
        // from standing still.
        const size_t len = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | size_t(h[5]) >> 5;
        if (len < head || at + len > b.size())
            break;
        out.emplace_back(h + head, h + len);
        at += len;
    }
    return out;
}

// The blocks of a WAV file's data chunk, and the samples per block of its format chunk.
sound_frames wav_blocks(const std::string& b)
{
    sound_frames s;
    // The chunks begin after the 12 bytes of the RIFF header.
    size_t at = 12;
    uint32_t align = 0;
    while (at + 8 <= b.size()) {
        const std::string id = b.substr(at, 4);
        const size_t len = le32(b, at + 4);
        const size_t body = at + 8;
        // Twenty bytes are needed because the samples per block are at offset 18 of the chunk. A
        // data chunk met before the format is skipped, as align is still zero.
        if (id == "fmt " && len >= 20) {
            align = le16(b, body + 12);
            s.samples_per_frame = le16(b, body + 18);
        } else if (id == "data" && align) {
            // Bounded by the real file size as well as the chunk's stated length; an incomplete
            // last block is dropped.
            for (size_t i = body; i + align <= std::min(b.size(), body + len); i += align)
                s.frames.emplace_back(b.begin() + long(i), b.begin() + long(i + align));
        }
        // Chunks are padded to an even length, so a chunk of 5 bytes takes up 6.
        at = body + len + (len & 1);
    }
    return s;
}

} // namespace

sound_frames make_sound(sound kind, uint32_t srate, uint32_t channels, uint32_t seconds)
{
    if (kind == sound::none)
        return {};
    const bool aac = kind == sound::aac;
    const char* ext = aac ? ".aac" : kind == sound::pcm ? ".pcm" : kind == sound::ac3 ? ".ac3" : ".wav";
    const char* codec = aac                  ? " -c:a aac -b:a 96k -f adts "
                        : kind == sound::pcm ? " -c:a pcm_s16le -f s16le "
                        : kind == sound::ac3 ? " -c:a ac3 -b:a 192k -f ac3 "
                                             : " -c:a adpcm_ima_wav -f wav ";
    const camtest::made_file tone = camtest::made_once(
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(srate) +
            ":duration=" + std::to_string(seconds) + " -ac " + std::to_string(channels) + codec + "$OUT",
        ext);
    EXPECT_TRUE(fstest::ok(tone.out)) << tone.out;
    const std::string bytes = read_file(tone.path);
    // An AAC frame stands for 1024 samples per channel.
    if (aac)
        return {adts_payloads(bytes), 1024};
    if (kind == sound::pcm || kind == sound::ac3) {
        // Fixed-size frames: 1024 samples of PCM, one AC-3 sync frame.
        const size_t n = kind == sound::pcm ? 1024u * channels * 2 : 192000u * 1536 / 8 / 48000;
        sound_frames s{{}, kind == sound::pcm ? 1024u : 1536u};
        // A remainder shorter than a frame is left out.
        for (size_t i = 0; i + n <= bytes.size(); i += n)
            s.frames.emplace_back(bytes.begin() + long(i), bytes.begin() + long(i + n));
        return s;
    }
    return wav_blocks(bytes);
}

// ---- A recording ----

namespace {

constexpr uint32_t TEXT_RING = 0x10000;
constexpr uint32_t TEXT_DESCS = 256;
constexpr PRI FEEDER_PRI = 12;

// The text a track's producer hands the service: the track and a running number.
std::array<uint32_t, 2> g_text_count{};
// Static storage, because the producer returns a pointer into it; the next call for the same track
// overwrites the text.
std::array<std::array<uint8_t, 32>, 2> g_text{};
template <int I>
void text_producer(uint32_t* size, const uint8_t** data)
{
    const int n = std::snprintf(reinterpret_cast<char*>(g_text[I].data()), g_text[I].size(), "track %d record %06u", I,
                                unsigned(g_text_count[I]++));
    *size = uint32_t(n);
    *data = g_text[I].data();
}
// The callback gets no argument that names its track, so each track needs a function of its own.
constexpr mw_ext_producer_t TEXT_PRODUCERS[2] = {text_producer<0>, text_producer<1>};

} // namespace

struct recording::impl {
    recording_options opt;
    int video = 0, audio = 0;
    std::array<int, 2> text{};
    // Below zero means no service object was created, and the start, stop and destroy loops pass
    // over it.
    std::array<int, 2> ext{-1, -1};
    // The service writes into these views; the feeder moves each record into its object.
    std::array<std::vector<uint8_t>, 2> text_ring;
    std::array<std::vector<mw_ext_desc_t>, 2> text_desc;
    std::array<mw_ext_obj_t, 2> view{};
    sound_frames sound;
    // audio_sent does double duty: its size is also the number of the next sound frame, from which
    // feed() works out due time and pts.
    std::vector<std::vector<uint8_t>> coded, audio_sent;
    std::array<std::vector<std::vector<uint8_t>>, 2> text_sent;
    ID feeder = 0;
    // The handshake between the two tasks: stop() sets the first, and the feeder answers with the
    // second when it will not touch this object again.
    bool stop_asked = false, feeder_done = false;
    UD started_ms = 0;

    void pump_text()
    {
        for (int i = 0; i < opt.text_tracks; ++i) {
            mw_ext_obj_t& v = view[size_t(i)];
            // Equal read and write positions mean an empty queue, so this takes every record the
            // service has left so far.
            while (v.desc_rd != v.desc_wr) {
                const mw_ext_desc_t d = v.desc[v.desc_rd];
                const uint32_t size = d.size_type >> 8;
                std::vector<uint8_t> b(size);
                for (uint32_t k = 0; k < size; ++k)
                    b[k] = v.ring[(d.offset + k) % v.ring_size];
                // A record takes up its size rounded up to 32 bytes: 21 bytes at offset 64 move
                // the read position to 96.
                v.data_rd = (d.offset + (size + 31) / 32 * 32) % v.ring_size;
                v.desc_rd = (v.desc_rd + 1) % v.desc_count;
                // The bytes are copied into the object first, since the next line moves them into
                // the list that tests compare with.
                put_frames(text[size_t(i)], {{b, d.pts, 0}});
                text_sent[size_t(i)].push_back(std::move(b));
            }
        }
    }

    // The sound encoder's and the text service's delivery, paced by the simulated clock.
    void feed()
    {
        const uint32_t spf = sound.samples_per_frame;
        for (;;) {
            SYSTIM now{};
            get_tim(&now);
            const UD elapsed = systim_to_ms(now) - started_ms;
            // Delivers all frames due by now, so a late wake-up catches up in one go.
            while (opt.audio != sound::none && !sound.frames.empty()) {
                const uint64_t k = audio_sent.size();
                // At 48 kHz with 1024 samples a frame, frame 47 is due after 47 * 1024 * 1000 /
                // 48000 = 1002 ms.
                const uint64_t due_ms = k * spf * 1000 / opt.srate;
                if (due_ms > elapsed)
                    break;
                // The sound starts over when the recording outlasts it, while the pts below runs
                // on from the frame count.
                const auto& f = sound.frames[k % sound.frames.size()];
                // The pts is in 90 kHz ticks, 1920 a frame at 48 kHz with 1024 samples, and is
                // kept to 30 bits.
                put_frames(audio, {{f, uint32_t(k * spf * 90000 / opt.srate) & 0x3fffffffu, 0}});
                audio_sent.push_back(f);
            }
            pump_text();
            // Tested after the deliveries, so what was due when the stop came still goes out
            // before the end marks.
            if (stop_asked)
                break;
            dly_tsk(opt.audio != sound::none ? 10 : 50);
        }
        if (opt.audio != sound::none)
            put_end(audio);
        for (int i = 0; i < opt.text_tracks; ++i)
            put_end(text[size_t(i)]);
        // Must come last, because stop() returns on it and the recording may then be destroyed.
        feeder_done = true;
    }
};

namespace {
recording::impl* g_feeding = nullptr;
// The task is created from a plain function, so the recording it serves is handed over through
// g_feeding.
void feeder_task(VP_INT) { g_feeding->feed(); }

// The frame rate is vrate / vscale: 60000/1001 gives 180000 / 3003 = 59.94, any other rate over
// 1001 gives 90000 / 3003 = 29.97, and a whole rate of 30 gives 90000 / 3000. A whole rate must be
// non-zero and should divide 90000, or vscale is rounded down.
void rate_of(const recording_options& o, uint32_t& vrate, uint32_t& vscale, uint16_t& vin, uint16_t& vout)
{
    if (o.rate_den == 1001 && o.rate_num == 60000) {
        vrate = 180000, vscale = 3003, vin = 1, vout = 2;
    } else if (o.rate_den == 1001) {
        vrate = 90000, vscale = 3003, vin = 0, vout = 0;
    } else {
        vrate = 90000, vscale = 90000 / o.rate_num, vin = uint16_t(o.rate_num), vout = uint16_t(o.rate_num);
    }
}
} // namespace

recording::recording(const recording_options& opt) : opt_(opt), p_(std::make_unique<impl>())
{
    impl& r = *p_;
    r.opt = opt;
    r.coded.reserve(8192);
    if (!iav_gate_camera()) {
        EXPECT_EQ(dsp_boot(0), 0);
        dly_tsk(100);
    }
    uint32_t vrate = 0, vscale = 0;
    uint16_t vin = 0, vout = 0;
    rate_of(opt, vrate, vscale, vin, vout);
    dsp_video_preproc_t pre{};
    pre.vin_frame_rate = vin;
    // Every stage has the same size, so the pictures are not scaled on their way to the encoder.
    pre.vidcap_w = pre.main_w = pre.encode_w = pre.preview_w = opt.width;
    pre.vidcap_h = pre.main_h = pre.encode_h = pre.preview_h = opt.height;
    EXPECT_EQ(set_video_preproc(&pre), 0);
    r.video = iavobj_create(opt.video_bits, opt.video_desc * uint32_t(sizeof(bits_info_t)));
    EXPECT_GT(r.video, 0);
    dsp_h264_encode_setup_t s{};
    s.M = uint8_t(opt.M);
    s.N = uint8_t(opt.N);
    s.average_bitrate = opt.bitrate;
    s.idr_interval = opt.idr_interval;
    s.vin_frame_rate = vin;
    s.vout_frame_rate = vout;
    s.h264_obj = uint32_t(r.video);
    EXPECT_EQ(iav_h264_encode_setup(&s, 1), 0);
    // Keeps a copy of each piece the encoder produces. The tap holds a reference to the
    // implementation, so the destructor has to replace it before that goes away.
    sim::harness_dsp().set_encode_tap([&r](std::span<const uint8_t> b) { r.coded.emplace_back(b.begin(), b.end()); });

    if (opt.audio != sound::none) {
        r.sound = make_sound(opt.audio, opt.srate, opt.channels, opt.sound_seconds);
        EXPECT_FALSE(r.sound.frames.empty());
        r.audio = encoder_object(IAVOBJ_AUD_ENC, 1u << 20, 1024);
    }
    if (opt.text_tracks > 0) {
        mw_ext_reset();
        EXPECT_EQ(mw_ext_cmd(MW_EXT_REGISTER, reinterpret_cast<mw_arg_t>(&mw_ext_ops), 0), 0);
    }
    for (int i = 0; i < opt.text_tracks && i < 2; ++i) {
        const auto k = size_t(i);
        r.text[k] = iavobj_create(TEXT_RING, TEXT_DESCS * uint32_t(sizeof(bits_info_t)));
        EXPECT_EQ(iavobj_set_ext_use_mode(r.text[k]), 0);
        r.text_ring[k].assign(TEXT_RING, 0);
        r.text_desc[k].assign(TEXT_DESCS, mw_ext_desc_t{});
        // The view points into the two vectors, so they must keep their size from here on.
        r.view[k] = {r.text_ring[k].data(), TEXT_RING, 0, 0, r.text_desc[k].data(), TEXT_DESCS, 0, 0, 0};
        g_text_count[k] = 0;
        r.ext[k] = mw_ext_invoke(MW_EXT_CREATE, 0, 0);
        EXPECT_GE(r.ext[k], 0);
        const auto e = mw_arg_t(r.ext[k]);
        EXPECT_EQ(mw_ext_invoke(MW_EXT_RECORDING, 0, e), 0);
        EXPECT_EQ(mw_ext_invoke(MW_EXT_SET_PRODUCER, reinterpret_cast<mw_arg_t>(TEXT_PRODUCERS[k]), e), 0);
        // The service object gets its producer and its view here, but is started only in start().
        EXPECT_EQ(mw_ext_invoke(MW_EXT_ATTACH, reinterpret_cast<mw_arg_t>(&r.view[k]), e), 0);
    }
}

recording::~recording()
{
    // The feeder works on this object, so a recording still running is stopped and waited for
    // before anything is taken down.
    if (p_->feeder > 0 && !p_->feeder_done)
        stop();
    sim::harness_dsp().set_encode_tap(std::function<void(std::span<const uint8_t>)>{});
    for (int e : p_->ext) {
        if (e >= 0)
            mw_ext_invoke(MW_EXT_DESTROY, 0, mw_arg_t(e));
    }
    // Cleared only if it still points here, so that a recording started later keeps its feeder.
    if (g_feeding == p_.get())
        g_feeding = nullptr;
}

dsp_h264_encode_t profile_mp4_encode(uint16_t w, uint16_t h)
{
    h264_enc_param_t e{};
    rec_vui_for(&e, 0, w, h, false);
    e.vui_flags = REC_VUI_ENABLE;
    rec_sony_avc(&e, 1);
    return e;
}

void recording::start()
{
    impl& r = *p_;
    // If the encoder refuses, the function returns before a feeder exists, and the destructor then
    // has nothing to stop.
    ASSERT_EQ(iav_h264_encode(&opt_.encode, 1), 0);
    SYSTIM now{};
    get_tim(&now);
    // The feeder measures its due times from here, so this has to be set before the task is
    // created.
    r.started_ms = systim_to_ms(now);
    for (int e : r.ext) {
        if (e >= 0) {
            EXPECT_EQ(mw_ext_invoke(MW_EXT_START, 0, mw_arg_t(e)), 0);
        }
    }
    // Set before the task is created, because the task reads it as soon as it runs.
    g_feeding = &r;
    r.feeder = sim::harness_task(FEEDER_PRI, feeder_task);
    ASSERT_GT(r.feeder, 0);
}

// Stops the encoder and the text service first, then the feeder, whose last pass moves the
// remaining text and puts the end marks. On return the rings may still be full: the muxer has to
// go on processing to reach the end.
void recording::stop()
{
    impl& r = *p_;
    const dsp_h264_encode_stop_t stop{0, 0, 1};
    EXPECT_EQ(iav_h264_encode_stop(&stop, 1), 0);
    for (int e : r.ext) {
        if (e >= 0) {
            EXPECT_EQ(mw_ext_invoke(MW_EXT_STOP, 0, mw_arg_t(e)), 0);
        }
    }
    r.stop_asked = true;
    while (r.feeder > 0 && !r.feeder_done)
        dly_tsk(10);
}

void recording::fill_card_movie(fmt_movie_t& m, const std::string& name, void* idx_buf) const
{
    fill(m);
    const std::u16string path = card_path(name);
    // The copy writes no terminator, so the record must come in zeroed and the path must be
    // shorter than the field.
    std::copy(path.begin(), path.end(), m.fname);
    std::copy(path.begin(), path.end(), m.idx_fname);
    // This context and the index context below are new on each call and belong to the caller, who
    // closes the stream and frees both after the muxer's close.
    m.p_source = {mwst::ops_of(mw_impl_ids().aio_stream_id), mw_stream_ctx_alloc()};
    m.idx_ops = &idx_temp_ops;
    m.idx = mw_index_alloc_context();
    m.idx_buf = reinterpret_cast<uintptr_t>(idx_buf);
    m.limit = 4000000;
}

// The context keeps a pointer to the movie, so the movie must outlive it. The result is null when
// no context is to be had; otherwise the caller releases it.
ctx_format_t* movie_context(fmt_movie_t& movie)
{
    ctx_format_t* ctx = fmt_ctx_get();
    if (ctx) {
        ctx->ctx_type = FMT_KIND_MOVIE;
        ctx->rec = &movie;
    }
    return ctx;
}

bool record_card_movie(const mw_format_impl_t* muxer, recording& rec, const std::string& file, uint32_t ms,
                       uint32_t idx_size, const std::function<void(fmt_movie_t&)>& tweak)
{
    void* idx_buf = nullptr;
    void* idx_raw = nullptr;
    // Two pointers come back: the muxer works in idx_buf, while idx_raw is the one needed to give
    // the memory back.
    if (mw_mpl_get(1, &idx_buf, &idx_raw, idx_size) != 0) {
        ADD_FAILURE() << "no index room";
        return false;
    }
    fmt_movie_t mv{};
    rec.fill_card_movie(mv, file, idx_buf);
    mv.cut_enable = 1;
    mv.max_sec = 60;
    // Runs after the defaults are set, so a test can change any of them.
    if (tweak)
        tweak(mv);
    ctx_format_t* ctx = movie_context(mv);
    bool ok = ctx && muxer->open(ctx) == 0;
    EXPECT_TRUE(ok) << "the muxer's open: " << testing::PrintToString(core_log_tail(20));
    int r = 0;
    if (ok) {
        const auto now = [] {
            SYSTIM t{};
            get_tim(&t);
            return systim_to_ms(t);
        };
        const UD start = now();
        rec.start();
        bool stopping = false;
        // A limit on passes, 60000 / 20 = 3000, so a muxer that never ends fails the test instead
        // of hanging it. Passes that do not sleep count too.
        for (int waited = 0; waited < 60000; waited += 20) {
            r = muxer->process(ctx, 5, 0, 0);
            rec.release_taken(mv);
            if (r == -6 || (r < 0 && r != -2))
                break;
            // The recording is stopped once, after ms of simulated time; the loop then goes on
            // until the muxer has drained the rings and reports -6.
            if (!stopping && now() - start >= ms) {
                rec.stop();
                stopping = true;
            }
            if (r == -2 || r == 0)
                dly_tsk(20);
        }
        EXPECT_EQ(r, -6) << "the muxer's end of the recording: " << testing::PrintToString(core_log_tail(20));
        const int closed = muxer->close(ctx);
        EXPECT_EQ(closed, 0);
        ok = r == -6 && closed == 0;
    }
    if (ctx)
        fmt_ctx_release(ctx);
    // These releases also run after a failed open, since fill_card_movie() had already made the
    // contexts.
    mv.p_source.ops->close(mv.p_source.ctx);
    mw_stream_ctx_free(mv.p_source.ctx);
    mw_index_free_context(static_cast<ctx_index_t*>(mv.idx));
    mw_mpl_rel(1, idx_raw);
    return ok;
}

void recording::fill(fmt_movie_t& m) const
{
    const impl& r = *p_;
    uint32_t vrate = 0, vscale = 0;
    uint16_t vin = 0, vout = 0;
    rate_of(opt_, vrate, vscale, vin, vout);
    attach_video(m, r.video);
    m.vtype = 1;
    m.width = opt_.width;
    m.height = opt_.height;
    m.vrate = vrate;
    m.vscale = vscale;
    m.vtimescale = 90000;
    m.M = opt_.M;
    m.N = opt_.N;
    m.idr_interval = opt_.idr_interval;
    m.mode = 1;
    m.speed = 1.0;
    // Sound counts as a flat 128000 bits a second whatever its kind, so video at 8000000 gives
    // 8128000.
    m.brate = m.est_brate = opt_.bitrate + (opt_.audio == sound::none ? 0 : 128000);
    m.atype = 0;
    if (opt_.audio != sound::none) {
        // attach_audio() fills a sound record, and the movie keeps the same values in fields of
        // its own, so they are carried over through a temporary.
        fmt_sound_t snd{};
        attach_audio(snd, r.audio);
        m.abits = snd.abits;
        m.aring_base = snd.aring_base;
        m.aring_limit = snd.aring_limit;
        m.atype = opt_.audio == sound::aac ? 0xffu : opt_.audio == sound::pcm ? 1u : opt_.audio == sound::ac3 ? 0x2000u : 0x11u;
        m.srate = opt_.srate;
        m.channels = opt_.channels;
        m.frmsz_a = uint16_t(r.sound.samples_per_frame);
        m.abits_per_sample = 16;
    }
    for (int i = 0; i < opt_.text_tracks && i < 2; ++i) {
        attach_misc(m, uint32_t(i), r.text[size_t(i)], FMT_FOURCC_TEXT);
        m.misc[i].mdelta = 9000; // one record every 100 ms
    }
}

void recording::release_taken(fmt_movie_t& m)
{
    const impl& r = *p_;
    fmt_fixture::release_taken(m, r.video, r.audio,
                               std::span<const int>(r.text.data(), size_t(std::clamp(opt_.text_tracks, 0, 2))));
}

// The reference lives as long as the recording, and the list still grows while the encoder runs.
const std::vector<std::vector<uint8_t>>& recording::coded() const { return p_->coded; }
const std::vector<std::vector<uint8_t>>& recording::audio_frames() const { return p_->audio_sent; }
// The mask keeps the index within the two tracks: 2 reads track 0 again.
const std::vector<std::vector<uint8_t>>& recording::text_records(int track) const { return p_->text_sent[size_t(track & 1)]; }
uint32_t recording::samples_per_audio_frame() const { return p_->sound.samples_per_frame; }
int recording::video_object() const { return p_->video; }
int recording::audio_object() const { return p_->audio; }
int recording::text_object(int track) const { return p_->text[size_t(track & 1)]; }

} // namespace fmt_fixture
