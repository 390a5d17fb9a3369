// Every stream kind against one table of operations on a card image that mtools reads back;
// the stream front and the context pool.
#include "src/mw/mw_stream.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/fio/ff.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_test_util.h"

namespace mw_stream_test {

using mwst::arg;

// Events the streams raise, gathered by collect once boot_streams has been given it. The list is
// shared by the tests and nothing here empties it.
std::vector<hmsg_t> g_events;
void collect(hmsg_t e) { g_events.push_back(e); }

// Gives each card test a new FAT image of its own, inserted before the body runs, so file names
// and leftovers of one test can't affect another.
class mw_stream_card : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = fstest::make_fat_image("mwstream", "-F 32", 262144);
        ASSERT_FALSE(image.empty());
        fstest::insert(image);
    }
    void TearDown() override
    {
        // The card is ejected before its image file is deleted. Not every test leaves all of the
        // suffixed files behind; the result of remove is ignored for that reason.
        fstest::eject();
        for (const char* suffix : {"", ".big", ".small"})
            std::remove((image + suffix).c_str());
    }
    std::string image;
};

// The id is a pointer to member because stream ids are only known after registration: the table
// can be constexpr and the number is looked up when the test runs.
struct kind_t {
    const char* name;
    int32_t mw_stream_ids_t::*id;
    bool file_backed;
    bool pos_counts_pending; // get_pos includes data still in memory
};
constexpr kind_t KINDS[] = {
    {"file", &mw_stream_ids_t::fio, true, true},
    {"async", &mw_stream_ids_t::aio, true, true},
    {"buffer", &mw_stream_ids_t::bio, true, false},
    {"mem", &mw_stream_ids_t::mem, false, true},
};

// One step of the table: an operation and what it answers.
enum class op { open, write, read, seek, pos, length, eos, close };
// One row holds the arguments for all operations; the fields a step doesn't use are zero or null.
// Expect is compared for writes, reads, pos, length and eos, while open, seek and close have fixed
// checks of their own.
struct step_t {
    op what;
    const char16_t* mode; // open
    int64_t a;            // write/read: size; seek: offset
    int32_t origin;       // seek
    int64_t expect;       // answer (read: bytes; the data are compared with the model)
};

TEST_F(mw_stream_card, every_kind_runs_the_same_table)
{
    // The length is the sum of the table's first three writes, 1000 + 100000 + 200200 = 301200, so
    // the pos step can expect the total.
    const std::string data = fstest::pattern(301200, 7);
    sim::run_in_task([&] {
        mwst::boot_streams(collect);
        for (const kind_t& k : KINDS) {
            SCOPED_TRACE(k.name);
            const mw_stream_ops_t* ops = mwst::ops_of(mw_stream_ids.*k.id);
            ASSERT_NE(ops, nullptr);
            const std::string fname = std::string(k.name) + ".bin";
            std::u16string path = u"d:\\";
            for (char c : fname)
                path += char16_t(c);
            // The file as the model sees it.
            std::string model;
            // The position the stream should have, moved by the test itself and never read back
            // from the stream, so that a wrong position shows up as wrong data.
            int64_t pos = 0;
            const int64_t total = int64_t(data.size());
            // The read part walks 0 to 1000, back 500 and forward again, then to 200000 and
            // 201000. The request for 400000 there finds only 301200 - 201000 = 100200 bytes,
            // which makes it a short read that ends at the end of the stream. The last two opens
            // append 1000 bytes and overwrite 5 at offset 10.
            const step_t steps[] = {
                {op::open, u"w", 0, 0, 0},
                {op::write, nullptr, 1000, 0, 1000},
                {op::write, nullptr, 100000, 0, 100000},
                {op::write, nullptr, 200200, 0, 200200},
                {op::pos, nullptr, 0, 0, total},
                {op::close, nullptr, 0, 0, 0},
                {op::open, u"r", 0, 0, 0},
                {op::seek, nullptr, 0, 0, 0},
                {op::read, nullptr, 1000, 0, 1000},
                {op::seek, nullptr, -500, 1, 0},
                {op::read, nullptr, 500, 0, 500},
                {op::seek, nullptr, 200000, 0, 0},
                {op::read, nullptr, 1000, 0, 1000},
                {op::read, nullptr, 400000, 0, total - 201000},
                {op::eos, nullptr, 0, 0, 1},
                {op::close, nullptr, 0, 0, 0},
                {op::open, u"a+", 0, 0, 0},
                {op::length, nullptr, 0, 0, total},
                {op::write, nullptr, 1000, 0, 1000},
                {op::close, nullptr, 0, 0, 0},
                {op::open, u"r+", 0, 0, 0},
                {op::seek, nullptr, 10, 0, 0},
                {op::write, nullptr, 5, 0, 5},
                {op::close, nullptr, 0, 0, 0},
            };
            mw_stream_t* ctx = mw_stream_ctx_alloc();
            ASSERT_NE(ctx, nullptr);
            const char16_t* mode = u"";
            // One MiB is more than the largest request in the table, 400000 bytes.
            std::vector<char> buf(1 << 20);
            int n = 0;
            for (const step_t& s : steps) {
                SCOPED_TRACE("step " + std::to_string(n++));
                switch (s.what) {
                case op::open:
                    mode = s.mode;
                    // The empty model marks the first open, which the memory stream needs as well.
                    // Its later opens find data in the model and turn into seeks, to the end for
                    // append and to the start otherwise.
                    if (k.file_backed || model.empty()) {
                        ASSERT_EQ(ops->open(ctx, path.c_str(), s.mode), 0);
                    } else {
                        // Memory lives only while open: the later opens become seeks on one open.
                        ASSERT_GE(ops->seek(ctx, 0, mode[0] == u'a' ? 2 : 0), 0);
                    }
                    pos = mode[0] == u'a' ? int64_t(model.size()) : 0;
                    break;
                // The modulo wraps the appended write: its position 301200 is the pattern's
                // length, so it takes the first 1000 bytes. The write at offset 10 puts back the
                // five bytes already there, so the content only changes if the stream puts them in
                // the wrong place.
                case op::write: {
                    // Writes take the data at the model's position from the pattern.
                    const std::string piece = data.substr(size_t(pos) % data.size(), size_t(s.a));
                    ASSERT_EQ(ops->write(ctx, int32_t(piece.size()), piece.data()), s.expect);
                    // The model grows only when the piece passes its end; an overwrite in the
                    // middle keeps the tail, as the r+ open must on the card.
                    if (model.size() < size_t(pos) + piece.size())
                        model.resize(size_t(pos) + piece.size());
                    model.replace(size_t(pos), piece.size(), piece);
                    pos += int64_t(piece.size());
                    break;
                }
                case op::read: {
                    const int32_t got = ops->read(ctx, int32_t(s.a), buf.data());
                    // This has to stop the step on a mismatch: a -1 from read, converted to size_t
                    // below, would be a huge length.
                    ASSERT_EQ(got, s.expect);
                    EXPECT_EQ(std::string(buf.data(), size_t(got)), model.substr(size_t(pos), size_t(got)));
                    pos += got;
                    break;
                }
                case op::seek:
                    // Only a non-negative answer is required, because the kinds differ: the memory
                    // stream returns the position reached, the file stream the result of the file
                    // system's seek.
                    EXPECT_GE(ops->seek(ctx, s.a, s.origin), 0);
                    // Origins 0 and 1 are the ones the table uses; an end-relative step would need
                    // a case of its own here.
                    pos = (s.origin == 1 ? pos : 0) + s.a;
                    break;
                case op::pos:
                    // The buffer stream is left out, since its position doesn't include data still
                    // in memory.
                    if (k.pos_counts_pending) {
                        EXPECT_EQ(ops->get_pos(ctx), s.expect);
                    }
                    break;
                case op::length:
                    EXPECT_EQ(ops->get_length(ctx), s.expect);
                    break;
                case op::eos: EXPECT_EQ(ops->get_eos(ctx), s.expect); break;
                case op::close:
                    // The memory stream's data would be lost with the first close, so its early
                    // closes are skipped. The last step is recognised by its address, which works
                    // because the loop takes the steps by reference.
                    if (!k.file_backed && &s != &steps[std::size(steps) - 1])
                        break;
                    ASSERT_EQ(ops->close(ctx), 0);
                    if (k.file_backed) {
                        // The async stream closes in the background; wait for the file.
                        mw_stream_cmd(MW_STREAM_FN_WAIT_DONE, mw_arg_t(uint32_t(mw_stream_ids.*k.id)), 0);
                        // The card image is read from outside the streams, so the drives are
                        // flushed first; otherwise data still held back would look like a wrong
                        // file.
                        mw_flush_drives();
                        const std::string on_card = mwst::card_file(image, fname);
                        // The size gives a readable number on failure. The content is compared as
                        // a plain bool, which keeps gtest from printing some 300 KB of binary
                        // data.
                        EXPECT_EQ(on_card.size(), model.size());
                        EXPECT_TRUE(on_card == model) << "card content differs";
                    }
                    break;
                }
            }
            mw_stream_ctx_free(ctx);
        }
        // Checked once after all kinds have written to the same card, so damage done by any of
        // them is found here.
        EXPECT_TRUE(fstest::ok(mwst::fsck(image))) << mwst::fsck(image);
        // No kind may have reported a slow card during the run.
        EXPECT_TRUE(g_events.empty());
    });
}

// The file stream answers position queries from the position it moved. A table of opens, writes,
// reads and seeks (refused ones, short reads, append and truncating opens) runs once with that and
// once asking the file system at every query; every answer and the file left are the same.
TEST_F(mw_stream_card, the_file_stream_position_is_the_file_systems)
{
    // The additional handle_seek moves the file through its raw handle, past the stream, to check
    // that the stream gives up its own idea of the position.
    enum class po { open, write, read, seek, handle_seek, close };
    struct pstep {
        po what;
        const char16_t* mode; // open
        int64_t a;            // write/read: size; seek: offset
        int32_t origin;       // seek
    };
    // clang-format off
    const pstep steps[] = {
        {po::open, u"w", 0, 0},
        {po::write, nullptr, 1000, 0}, {po::write, nullptr, 70000, 0}, {po::write, nullptr, 0, 0},
        {po::seek, nullptr, 100, 0}, {po::write, nullptr, 10, 0},
        {po::seek, nullptr, 500, 1}, {po::seek, nullptr, -300, 1}, {po::write, nullptr, 40000, 0},
        {po::seek, nullptr, -20, 2}, {po::write, nullptr, 50, 0},
        {po::seek, nullptr, 1 << 20, 0},  // past the end: refused
        {po::write, nullptr, 7, 0},
        {po::seek, nullptr, -5000, 1}, {po::seek, nullptr, 4096, 1},
        {po::seek, nullptr, -1, 0},       // before the start: refused
        {po::read, nullptr, 10, 0},       // written-only: refused
        {po::close, nullptr, 0, 0},
        {po::open, u"r", 0, 0},
        {po::read, nullptr, 4000, 0}, {po::seek, nullptr, 60000, 0}, {po::read, nullptr, 100000, 0},
        {po::read, nullptr, 10, 0}, {po::seek, nullptr, -100, 2}, {po::read, nullptr, 10, 0},
        {po::write, nullptr, 10, 0},      // read-only: refused
        {po::close, nullptr, 0, 0},
        {po::open, u"r+", 0, 0},
        {po::seek, nullptr, 200, 0}, {po::read, nullptr, 100, 0}, {po::write, nullptr, 300, 0},
        {po::seek, nullptr, 0, 2}, {po::write, nullptr, 900, 0}, {po::seek, nullptr, -2000, 1},
        {po::handle_seek, nullptr, 77, 0}, {po::write, nullptr, 5, 0},
        {po::close, nullptr, 0, 0},
        {po::open, u"a+", 0, 0},
        {po::write, nullptr, 100, 0}, {po::seek, nullptr, 10, 0}, {po::read, nullptr, 20, 0},
        {po::write, nullptr, 30, 0}, {po::seek, nullptr, -40, 1},
        {po::close, nullptr, 0, 0},
        {po::open, u"w+", 0, 0},          // truncates
        {po::seek, nullptr, 1, 0}, {po::write, nullptr, 3000, 0}, {po::seek, nullptr, 0, 0},
        {po::read, nullptr, 3500, 0}, {po::seek, nullptr, 10, 1}, {po::write, nullptr, 20, 0},
        {po::close, nullptr, 0, 0},
    };
    // clang-format on
    const std::string data = fstest::pattern(70000, 3);
    // Indexed by the track flag: [0] has the answers when the file system is asked each time, [1]
    // those from the tracked position.
    std::vector<int64_t> answers[2];
    sim::run_in_task([&] {
        mwst::boot_streams(collect);
        const mw_stream_ops_t* ops = mwst::ops_of(mw_stream_ids.fio);
        ASSERT_NE(ops, nullptr);
        std::vector<char> buf(1 << 17);
        for (const bool track : {true, false}) {
            SCOPED_TRACE(track ? "tracked" : "asked");
            // Must come before the open, because fio_open copies the switch into the instance; a
            // later change would not reach a stream already open.
            mw_stream_fio_track_pos(track);
            // Each pass writes its own file, so both start from nothing and the two results can be
            // compared at the end.
            const std::u16string path = track ? u"d:\\tracked.bin" : u"d:\\asked.bin";
            mw_stream_t* ctx = mw_stream_ctx_alloc();
            ASSERT_NE(ctx, nullptr);
            std::vector<int64_t>& got = answers[track];
            for (const pstep& s : steps) {
                switch (s.what) {
                case po::open: ASSERT_EQ(ops->open(ctx, path.c_str(), s.mode), 0); break;
                // Every write takes its bytes from the start of the pattern, which is as long as
                // the largest one, 70000 bytes. Refusals are not failures here: the return value
                // is recorded and has to match in both passes.
                case po::write: got.push_back(ops->write(ctx, int32_t(s.a), data.data())); break;
                case po::read: got.push_back(ops->read(ctx, int32_t(s.a), buf.data())); break;
                case po::seek: got.push_back(ops->seek(ctx, s.a, s.origin)); break;
                case po::handle_seek: {
                    // Whoever holds the handle moves the position behind the stream's back.
                    mw_arg_t h = 0;
                    // Fetching the handle switches position tracking off for this instance until
                    // it is closed, so the following get_pos has to ask the file system and see
                    // the move to 77.
                    ASSERT_EQ(ops->get_param(ctx, MW_STREAM_FILE_HANDLE, &h), 0);
                    got.push_back(ff_fseek(reinterpret_cast<ff_file_t*>(h), int32_t(s.a), s.origin));
                    break;
                }
                case po::close: ASSERT_EQ(ops->close(ctx), 0); break;
                }
                // A query after every step finds the first operation at which the two ways part.
                // After a close there is no open file to ask about.
                if (s.what != po::close)
                    got.push_back(ops->get_pos(ctx));
            }
            mw_stream_ctx_free(ctx);
        }
        // The switch belongs to the module and outlives this test, so it goes back to its default.
        mw_stream_fio_track_pos(true);
    });
    // A failed ASSERT inside the lambda leaves only the lambda, so the lists can differ in length
    // here; stopping keeps the loop below within both.
    ASSERT_EQ(answers[0].size(), answers[1].size());
    for (size_t i = 0; i < answers[0].size(); ++i)
        EXPECT_EQ(answers[1][i], answers[0][i]) << "answer " << i;
    const std::string tracked = mwst::card_file(image, "tracked.bin");
    // The w+ open truncates what came before. The seek to 1 in the empty file is refused, 3000
    // bytes go in, the seek 10 past the end is refused too, and the last write appends 20: 3020.
    EXPECT_EQ(tracked.size(), 3020u);
    EXPECT_TRUE(tracked == mwst::card_file(image, "asked.bin"));
    EXPECT_TRUE(fstest::ok(mwst::fsck(image))) << mwst::fsck(image);
}

TEST(mw_stream_mem, seeks_and_bounds)
{
    sim::run_in_task([] {
        fstest::boot_storage();
        mw_registry_clear();
        mw_stream_register_all();
        const mw_stream_ops_t* ops = mwst::ops_of(mw_stream_ids.mem);
        ASSERT_NE(ops, nullptr);
        mw_stream_t* ctx = mw_stream_ctx_alloc();
        // The memory stream ignores the name, so a null path will do; the mode alone decides
        // whether it starts empty.
        ASSERT_EQ(ops->open(ctx, nullptr, u"w"), 0);
        EXPECT_EQ(ops->get_eos(ctx), 1);
        std::vector<char> big(600 << 10, 'x');
        // 600 << 10 is 614400 bytes, more than the default block of 524288, so the write is cut at
        // the capacity.
        EXPECT_EQ(ops->write(ctx, int32_t(big.size()), big.data()), 524288);
        struct Case {
            int64_t offset;
            int32_t origin;
            int expect;
        };
        // The order matters, as the relative case starts from where the one before it stopped. In
        // turn: clamped to the end, clamped to the start, 10 back from the end, 8 further back
        // (524278 - 8 = 524270), and an unknown origin, which goes to 0.
        const Case cases[] = {
            {1 << 20, 0, 524288}, {-5, 0, 0}, {10, 2, 524278}, {-8, 1, 524270}, {3, 7, 0},
        };
        for (const Case& c : cases)
            EXPECT_EQ(ops->seek(ctx, c.offset, c.origin), c.expect) << c.offset << "/" << c.origin;
        char b[4] = {};
        // The last seek left the position at 0, so this reads the first four bytes written.
        EXPECT_EQ(ops->read(ctx, 4, b), 4);
        EXPECT_EQ(std::string(b, 4), "xxxx");
        EXPECT_EQ(ops->close(ctx), 0);
        // Opened for reading, the whole block reads back.
        ASSERT_EQ(ops->open(ctx, nullptr, u"r"), 0);
        EXPECT_EQ(ops->get_length(ctx), 0x80000);
        EXPECT_EQ(ops->close(ctx), 0);
        // As many streams as the module has records by default. The first context was closed
        // above, so all four slots are free.
        mw_stream_t* more[4] = {};
        // The reference to the pointer is what stores each context in the array for the closes
        // below.
        for (auto*& m : more) {
            m = mw_stream_ctx_alloc();
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(ops->open(m, nullptr, u"w"), 0);
        }
        // With all records in use a further open has to fail, although the context itself is
        // valid.
        EXPECT_EQ(ops->open(ctx, nullptr, u"w"), -1);
        EXPECT_TRUE(mw_printed("TAVO MEM IO stream has too many instances", 4));
        for (auto* m : more)
            EXPECT_EQ(ops->close(m), 0);
    });
}

TEST(mw_stream_ext, a_sink_without_handlers)
{
    sim::run_in_task([] {
        fstest::boot_storage();
        mw_registry_clear();
        mw_stream_register_all();
        const mw_stream_ops_t* ops = mwst::ops_of(mw_stream_ids.ext);
        ASSERT_NE(ops, nullptr);
        // One context more than the four instances the module allows, so that the last open meets
        // a full instance pool.
        mw_stream_t* ctx[5] = {};
        for (int i = 0; i < 4; ++i) {
            ctx[i] = mw_stream_ctx_alloc();
            ASSERT_EQ(ops->open(ctx[i], u"x", u"w"), 0);
        }
        ctx[4] = mw_stream_ctx_alloc();
        EXPECT_EQ(ops->open(ctx[4], u"x", u"w"), -1);
        EXPECT_TRUE(mw_printed("STREAM_EXTERNAL: too many instances", 2));
        char data[1000] = {};
        // Without handlers a write claims the full size and a read delivers nothing, so the data
        // can't be read back.
        EXPECT_EQ(ops->write(ctx[0], 1000, data), 1000);
        EXPECT_EQ(ops->read(ctx[0], 1000, data), 0);
        mw_arg_t out = 0;
        // The external stream has no readable parameters; an id the memory stream knows is refused
        // here.
        EXPECT_EQ(ops->get_param(ctx[0], MW_STREAM_BUF_SIZE, &out), -1);
        // The stream reads seven mw_arg_t words from this address, so the array must have that
        // element type and at least that length.
        const mw_arg_t custom[7] = {1, 2, 3, 4, 5, 6, 7};
        EXPECT_EQ(ops->set_param(ctx[0], MW_STREAM_CUSTOM_PARAM, arg(custom)), 0);
        EXPECT_EQ(mw_stream_cmd(MW_STREAM_FN_GET_KIND, mw_arg_t(uint32_t(mw_stream_ids.ext)), 0), 0);
        for (auto* c : ctx) {
            // The context whose open was refused has no instance, and close would answer -1 for
            // it. It still has to be given back to the context pool.
            if (c->inst) {
                EXPECT_EQ(ops->close(c), 0);
            }
            mw_stream_ctx_free(c);
        }
    });
}

TEST(mw_stream_front, registry_and_context_pool)
{
    sim::run_in_task([] {
        fstest::boot_storage();
        mw_registry_clear();
        mw_stream_register_all();
        const int32_t count = mw_registry().stream_count;
        // The out-of-range case below depends on this number: its expected message ends in 8, the
        // first id past the registered streams.
        ASSERT_EQ(count, 8);
        struct Case {
            mw_cmd_t code;
            mw_arg_t id;
            mw_arg_t p2;
            int expect;
            const char* text;
        };
        // The kinds are asked through the front. An id past the table and the unassigned id -1
        // fail with different messages, and the last row shows that an unknown code for a valid id
        // reaches the file stream's own function, whose message is expected.
        const Case cases[] = {
            {MW_STREAM_FN_GET_KIND, mw_arg_t(uint32_t(mw_stream_ids.fio)), 0, 1, nullptr},
            {MW_STREAM_FN_GET_KIND, mw_arg_t(uint32_t(mw_stream_ids.mem)), 0, 2, nullptr},
            {MW_STREAM_FN_GET_KIND, mw_arg_t(uint32_t(mw_stream_ids.aio)), 0, 1, nullptr},
            {MW_STREAM_FN_GET_KIND, mw_arg_t(uint32_t(mw_stream_ids.bio)), 0, 1, nullptr},
            {MW_STREAM_FN_GET_KIND, mw_arg_t(uint32_t(mw_stream_ids.ext)), 0, 0, nullptr},
            {MW_STREAM_FN_GET_KIND, mw_arg_t(uint32_t(count)), 0, -1, "MW didn't have such stream implementation -- 8"},
            {MW_STREAM_FN_GET_KIND, mw_arg_t(uint32_t(-1)), 0, -1, "MW_STREAM id not yet assign -- -1"},
            {0xb2060077, mw_arg_t(uint32_t(mw_stream_ids.fio)), 0, -1, "TAVO FILE IO stream special function ID unknown"},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(mw_stream_cmd(c.code, c.id, c.p2), c.expect) << std::hex << c.code << " " << c.id;
            if (c.text) {
                EXPECT_TRUE(mw_printed(c.text, 3)) << c.text;
            }
        }
        // Parameters through the front: defaults with a null context.
        const mw_arg_t set[3] = {0, MW_STREAM_SYNC_BYTES, 4096};
        // The three words are context, parameter id and value; for the get below, the third is the
        // address that receives the value. A null context makes the file stream use its module
        // defaults.
        EXPECT_EQ(mw_stream_cmd(MW_STREAM_SET_PARAM, mw_arg_t(uint32_t(mw_stream_ids.fio)), arg(set)), 0);
        mw_arg_t got = 0;
        const mw_arg_t get[3] = {0, MW_STREAM_SYNC_BYTES, arg(&got)};
        EXPECT_EQ(mw_stream_cmd(MW_STREAM_GET_PARAM, mw_arg_t(uint32_t(mw_stream_ids.fio)), arg(get)), 0);
        EXPECT_EQ(got, 4096u);
        const mw_stream_ops_t* table = mwst::ops_of(0);
        // The front is given the address of the caller's table pointer and sets the pointer to
        // null.
        EXPECT_EQ(mw_stream_cmd(MW_STREAM_GIVE_UP, arg(&table), 0), 0);
        EXPECT_EQ(table, nullptr);

        // Six contexts, then none; a foreign pointer is refused.
        mw_stream_t* ctx[MW_STREAM_CTX_MAX];
        // The assignment sits inside the assertion, so the loop stops at the first context that
        // can't be had.
        for (auto*& c : ctx)
            ASSERT_NE(c = mw_stream_ctx_alloc(), nullptr);
        EXPECT_EQ(mw_stream_ctx_alloc(), nullptr);
        EXPECT_TRUE(mw_printed("OUT OF STREAM_CONTEXT", 2));
        // A context on the stack doesn't belong to the pool, and the release has to recognise
        // that.
        mw_stream_t foreign{};
        EXPECT_EQ(mw_stream_ctx_free(&foreign), -1);
        EXPECT_TRUE(mw_printed("stream context release fail", 2));
        for (auto* c : ctx)
            EXPECT_EQ(mw_stream_ctx_free(c), 0);
    });
}

// The write-sync and speed parameters of the file-backed streams' defaults: each written value
// reads back, the threshold lands above the stream's base rate, and a stream without a sync
// switch refuses it.
TEST(mw_stream_params, tuning_defaults_round_trip)
{
    sim::run_in_task([] {
        fstest::boot_storage();
        mw_registry_clear();
        mw_stream_register_all();
        // The two flags describe where the kinds differ: whether the threshold is stored above a
        // base rate, and whether there is a sync switch.
        struct kind {
            const char* name;
            int32_t mw_stream_ids_t::*id;
            bool has_min_rate, has_sync_enable;
        };
        const kind kinds[] = {
            {"fio", &mw_stream_ids_t::fio, true, true},
            {"aio", &mw_stream_ids_t::aio, true, false},
            {"bio", &mw_stream_ids_t::bio, false, true},
        };
        // The position in this list gives each parameter its test value, and the threshold has to
        // stay at index 5, where the restore at the end looks for it.
        const uint32_t ids[] = {MW_STREAM_SYNC_WRITE_SIZE, MW_STREAM_SYNC_WRITE_COUNT, MW_STREAM_SYNC_BYTES,
                                MW_STREAM_SPEED_CHECK,     MW_STREAM_SPEED_MIN_SIZE,   MW_STREAM_SPEED_THRESHOLD,
                                MW_STREAM_SYNC_ENABLE};
        for (const kind& k : kinds) {
            SCOPED_TRACE(k.name);
            const mw_stream_ops_t* ops = mwst::ops_of(mw_stream_ids.*k.id);
            ASSERT_NE(ops, nullptr);
            // Starts at zero because the async stream refuses MW_STREAM_SYNC_ENABLE, so that entry
            // is never filled in.
            mw_arg_t kept[std::size(ids)] = {};
            for (size_t i = 0; i < std::size(ids); ++i)
                ops->get_param(nullptr, ids[i], &kept[i]);
            uint32_t base = 0;
            if (k.has_min_rate) {
                // The rate is given in units an eighth the size of those kept: 8000 is stored as
                // 8000 / 8 = 1000, the base for the thresholds set below.
                ASSERT_EQ(ops->set_param(nullptr, MW_STREAM_SPEED_MIN_RATE, 8000), 0);
                base = 1000;
            }
            for (size_t i = 0; i < std::size(ids); ++i) {
                // The values 1 to 7 are all different, so two parameters sharing or swapping a
                // field would show, and they fit the fields kept in 8 bits.
                const uint32_t v = 1 + uint32_t(i);
                const bool known = ids[i] != MW_STREAM_SYNC_ENABLE || k.has_sync_enable;
                EXPECT_EQ(ops->set_param(nullptr, ids[i], v), known ? 0 : -1) << ids[i];
                mw_arg_t out = 0;
                EXPECT_EQ(ops->get_param(nullptr, ids[i], &out), known ? 0 : -1) << ids[i];
                if (known) {
                    // The threshold is value 6, so it reads back as 1006 above the base of 1000
                    // and as plain 6 for the buffer stream.
                    EXPECT_EQ(out, ids[i] == MW_STREAM_SPEED_THRESHOLD ? base + v : v) << ids[i];
                }
            }
            // Put the defaults back for the tests after this one.
            for (size_t i = 0; i < std::size(ids); ++i)
                if (ids[i] != MW_STREAM_SPEED_THRESHOLD)
                    ops->set_param(nullptr, ids[i], kept[i]);
            // The base rate goes back first, because setting the threshold adds whatever base is
            // in force at that moment.
            if (k.has_min_rate)
                ops->set_param(nullptr, MW_STREAM_SPEED_MIN_RATE, 250000 * 8);
            // The kept threshold already includes the base, which is taken off so that the set can
            // add it again: with the file stream's defaults, 2621440 - 250000 = 2371440 goes in
            // and 2621440 is stored.
            ops->set_param(nullptr, MW_STREAM_SPEED_THRESHOLD, uint32_t(kept[5]) - (k.has_min_rate ? 250000 : 0));
        }
    });
}

} // namespace mw_stream_test
