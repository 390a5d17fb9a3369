// The "nvd" command: the non-volatile object stores from the console.
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_builtins.h"
#include "src/comsvc/shell/tavsh_cmd_storage.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/ff.h"
#include "src/fio/nvd.h"

namespace {

// Parses the nvd console command and runs it on the object stores through the nvd_api calls,
// moving data between a store and a file by way of a pool buffer. Control enters at tavsh_cmd_nvd
// and passes to nvd_dispatch, which checks the sub-command and the store word before the argument
// count and then picks the work to do. The store word travels as a bit mask: workers that accept
// "all" loop over the stores and skip those whose bit is clear, while save and load take one store
// index. Files and buffers sit in holder objects, so early returns give them back.
constexpr const char* STORE_WORDS[NVD_STORES] = {"pref", "calib"};

// The stores a word names: a mask of bit 0 (pref) and bit 1 (calib); 0 for an unknown word.
unsigned stores_of(const char* word, bool all_allowed)
{
    // A word's position in STORE_WORDS is both the store number and the bit number: "calib" at
    // index 1 gives 1u << 1 = 2.
    for (int i = 0; i < NVD_STORES; ++i)
        if (std::strcmp(word, STORE_WORDS[i]) == 0)
            return 1u << i;
    // The value 3 covers bits 0 and 1 only, so a third store would need this mask widened.
    return all_allowed && std::strcmp(word, "all") == 0 ? 3u : 0u;
}

// A buffer from memory pool 1, given back at the end of the holder.
class pool_buf {
public:
    // A size of zero asks the pool for one byte, so a null get() means that the pool refused, and
    // empty objects and files take the same path as others.
    explicit pool_buf(uint32_t size)
    {
        VP p = nullptr;
        if (pget_mpl(MPL_CACHED, size ? size : 1, &p) == E_OK)
            p_ = static_cast<uint8_t*>(p);
    }
    ~pool_buf()
    {
        if (p_)
            rel_mpl(MPL_CACHED, p_);
    }
    // Two holders of one pointer would release the block twice, so copying is barred.
    pool_buf(const pool_buf&) = delete;
    pool_buf& operator=(const pool_buf&) = delete;
    uint8_t* get() const { return p_; }

private:
    uint8_t* p_ = nullptr;
};

// Keeps a file open for the life of the object. get() is null when the open failed, and the
// destructor then closes nothing.
class file_holder {
public:
    file_holder(const char* name, const char* mode) : f_(ff_fopen(name, mode)) {}
    ~file_holder()
    {
        if (f_)
            ff_fclose(f_);
    }
    file_holder(const file_holder&) = delete;
    file_holder& operator=(const file_holder&) = delete;
    ff_file_t* get() const { return f_; }

private:
    ff_file_t* f_;
};

// Ids travel as int, so a word above 0x7fffffff is refused rather than cast to a negative id. On
// failure *id keeps its old value.
int parse_id(const char* word, int* id)
{
    uint32_t v = 0;
    if (tavsh_parse_u32(word, &v) < 0 || v > 0x7fffffffu)
        return -1;
    *id = int(v);
    return 0;
}

// Reads the whole file into one pool buffer and hands it to the store in a single nvd_api_save
// call, whose result is returned as it is. Failures before that call are printed and give -1 with
// the store untouched.
int nvd_save_file(tavsh_ctx_t* ctx, int store, int id, const char* name)
{
    file_holder f(name, "r");
    if (!f.get()) {
        tavsh_printf(ctx, "File is not exist!\n");
        return -1;
    }
    ff_stat_t st{};
    if (ff_fstat(name, &st) < 0) {
        tavsh_printf(ctx, "ff_fstat error!\n");
        return -1;
    }
    // The size is narrowed to 32 bits below. Without this limit 0x100000010 would become 16, and
    // just the head of the file would be stored.
    if (st.size >= 0x100000000ull) {
        tavsh_printf(ctx, "ff_fread error!\n");
        return -1;
    }
    const uint32_t size = uint32_t(st.size);
    pool_buf buf(size);
    if (!buf.get()) {
        tavsh_printf(ctx, "out of memory!\n");
        return -1;
    }
    // A short read is a failure, so a partly filled buffer does not reach the store. An empty file
    // skips the read and is saved with size 0.
    if (size && ff_fread(buf.get(), 1, size, f.get()) != int(size)) {
        tavsh_printf(ctx, "ff_fread error!\n");
        return -1;
    }
    return nvd_api_save(store, id, buf.get(), size);
}

// The object is fetched completely before the file is opened for writing, so a failed size query,
// allocation or load returns without touching the file.
int nvd_load_file(tavsh_ctx_t* ctx, int store, int id, const char* name)
{
    const int size = nvd_api_get_size(store, id);
    if (size < 0)
        return size;
    // The braces matter: with round brackets this line would declare a function taking a uint32_t
    // instead of making a buffer.
    pool_buf buf{uint32_t(size)};
    if (!buf.get()) {
        tavsh_printf(ctx, "out of memory!\n");
        return -1;
    }
    const int r = nvd_api_load(store, id, buf.get(), uint32_t(size));
    if (r < 0)
        return r;
    file_holder f(name, "w");
    if (!f.get()) {
        tavsh_printf(ctx, "File is not exist!\n");
        return -1;
    }
    if (ff_fwrite(buf.get(), 1, uint32_t(size), f.get()) != size)
        tavsh_printf(ctx, "ff_fwrite error!\n");
    return r;
}

// Here which is "all" or one id, and that id is applied to each selected store. A failed erase is
// printed and the loop goes on to the next object.
int nvd_erase_objects(tavsh_ctx_t* ctx, unsigned stores, const char* which)
{
    const bool all = std::strcmp(which, "all") == 0;
    int id = 0;
    if (!all && parse_id(which, &id) < 0)
        return -1;
    for (int s = 0; s < NVD_STORES; ++s) {
        if (!(stores & (1u << s)))
            continue;
        int first = id, last = id;
        if (all) {
            nvd_info_t info{};
            if (const int r = nvd_api_get_info(s, &info); r < 0) {
                tavsh_printf(ctx, "%s: get info failed (%d)\n", nvd_store_name(s), r);
                continue;
            }
            first = 0;
            // A store with room for 8 objects gives ids 0 to 7. One that reports no objects gives
            // last = -1, and the erase loop does not run.
            last = int(info.objects) - 1;
        }
        for (int k = first; k <= last; ++k)
            if (const int r = nvd_api_erase(s, k); r < 0)
                tavsh_printf(ctx, "%s: erase object %d failed (%d)\n", nvd_store_name(s), k, r);
    }
    return 0;
}

// Saves a byte pattern to objects, reads it back and compares. The objects it uses lose their
// former contents. A failure does not end the run; the last failing code becomes the result.
int nvd_self_test(tavsh_ctx_t* ctx, unsigned stores, const char* size_word, const char* count_word)
{
    uint32_t size = 0, objects = 0;
    if (tavsh_parse_u32(size_word, &size) < 0 || tavsh_parse_u32(count_word, &objects) < 0)
        return -1;
    pool_buf buf(size);
    if (!buf.get()) {
        tavsh_printf(ctx, "out of memory!\n");
        return -1;
    }
    int result = 0;
    for (int s = 0; s < NVD_STORES; ++s) {
        if (!(stores & (1u << s)))
            continue;
        nvd_info_t info{};
        if (const int r = nvd_api_get_info(s, &info); r < 0 || info.objects == 0) {
            result = r < 0 ? r : -1;
            continue;
        }
        for (uint32_t k = 0; k < objects; ++k) {
            // The id wraps at the store's capacity: with 4 objects and a count of 6 the ids are 0,
            // 1, 2, 3, 0, 1. The test for zero objects above keeps this modulo from dividing by
            // zero.
            const int id = int(k % info.objects);
            // The load below writes into this same buffer, so the pattern is laid down again for
            // each round. It repeats after 256 bytes: byte 258 holds 2.
            for (uint32_t i = 0; i < size; ++i)
                buf.get()[i] = uint8_t(i);
            int r = nvd_api_save(s, id, buf.get(), size);
            if (r >= 0) {
                const int got = nvd_api_get_size(s, id);
                // The stored size has to match before the load is tried. A wrong size becomes -1,
                // while a negative code from the size query is kept.
                r = got == int(size) ? nvd_api_load(s, id, buf.get(), size) : (got < 0 ? got : -1);
            }
            // Having r in the condition skips the comparison after a failed step and ends it at
            // the first wrong byte.
            for (uint32_t i = 0; r >= 0 && i < size; ++i)
                if (buf.get()[i] != uint8_t(i))
                    r = -1;
            tavsh_printf(ctx, r >= 0 ? "%s:\ttest object %d success\n" : "%s:\ttest object %d failure\n", nvd_store_name(s), id);
            if (r < 0)
                result = r;
        }
    }
    if (result < 0)
        tavsh_printf(ctx, "nvd straightforward failure!\n");
    return result;
}

int nvd_stat(tavsh_ctx_t* ctx, unsigned stores)
{
    for (int s = 0; s < NVD_STORES; ++s) {
        if (!(stores & (1u << s)))
            continue;
        nvd_info_t info{};
        if (const int r = nvd_api_get_info(s, &info); r < 0) {
            tavsh_printf(ctx, "%s: get info failed (%d)\n", nvd_store_name(s), r);
            continue;
        }
        tavsh_printf(ctx, "%s\n", nvd_store_name(s));
        tavsh_printf(ctx, "----------------------------------\n");
        tavsh_printf(ctx, "sector number of meta: %d\n", int(info.meta_blocks));
        tavsh_printf(ctx, "number of max objects: %d\n", int(info.objects));
        tavsh_printf(ctx, "number of objects sotred: %d\n", int(info.present));
        tavsh_printf(ctx, "number of free sectors: %d\n", int(info.free_blocks));
        // Two sectors are counted as one KB, which fits sectors of 512 bytes: 100 free sectors
        // print as 50 KB.
        tavsh_printf(ctx, "number of free size: %d KB\n\n", int(info.free_blocks / 2));
        // The second bound stops the walk at NVD_OBJECTS entries even if the store reports a
        // larger capacity.
        for (uint32_t i = 0; i < info.objects && i < NVD_OBJECTS; ++i) {
            const nvd_obj_t& o = info.obj[i];
            tavsh_printf(ctx, "<object ID %d>\n", int(i));
            tavsh_printf(ctx, "object data size:        %d\n", int(o.size));
            tavsh_printf(ctx, "start sector of object:  %d\n", int(o.first));
            tavsh_printf(ctx, "sector number of object: %d\n", int(o.count));
            tavsh_printf(ctx, "crc check sum of object: 0x%x\n", o.crc);
            tavsh_printf(ctx, "\n");
        }
    }
    return 0;
}

int nvd_usage(tavsh_ctx_t* ctx, const char* cmd)
{
    const char* names = "pref|calib";
    tavsh_printf(ctx, "Usage: %s save [%s] [id] [filename]\n", cmd, names);
    tavsh_printf(ctx, "       %s load [%s] [id] [filename]\n", cmd, names);
    tavsh_printf(ctx, "       %s erase [%s|all] [id|all]\n", cmd, names);
    tavsh_printf(ctx, "       %s erase_entire [%s|all]\n", cmd, names);
    tavsh_printf(ctx, "       %s sf [%s|all] [size] [objects]\n", cmd, names);
    tavsh_printf(ctx, "       %s stat [%s|all]\n", cmd, names);
    tavsh_printf(ctx, "       %s deinit [%s|all]\n", cmd, names);
    return -1;
}

int nvd_wrong_store(tavsh_ctx_t* ctx)
{
    tavsh_printf(ctx, "wrong nvd, it should be pref or calib\n");
    return -1;
}

int nvd_dispatch(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 3)
        return nvd_usage(ctx, argv[0]);
    const char* op = argv[1];
    // Save and load work on one store, so single also bars the word "all" for them: "save all 1 x"
    // ends in the wrong-store message.
    const bool single = std::strcmp(op, "save") == 0 || std::strcmp(op, "load") == 0;
    const bool known = single || std::strcmp(op, "erase") == 0 || std::strcmp(op, "erase_entire") == 0 ||
                       std::strcmp(op, "sf") == 0 || std::strcmp(op, "stat") == 0 || std::strcmp(op, "deinit") == 0;
    if (!known)
        return nvd_usage(ctx, argv[0]);
    const unsigned stores = stores_of(argv[2], !single);
    if (!stores)
        return nvd_wrong_store(ctx);
    // Meaningful for save and load alone, where the mask is 1 or 2. A mask of 3 would also give 0
    // here.
    const int store = stores == 2u ? 1 : 0;

    if (argc == 5 && single) {
        int id = 0;
        if (parse_id(argv[3], &id) < 0)
            return nvd_usage(ctx, argv[0]);
        return op[0] == 's' ? nvd_save_file(ctx, store, id, argv[4]) : nvd_load_file(ctx, store, id, argv[4]);
    }
    if (argc == 5 && std::strcmp(op, "sf") == 0)
        return nvd_self_test(ctx, stores, argv[3], argv[4]);
    if (argc == 4 && std::strcmp(op, "erase") == 0) {
        // This parse only decides whether to show the usage text; nvd_erase_objects receives the
        // word and parses it again.
        int id = 0;
        if (std::strcmp(argv[3], "all") != 0 && parse_id(argv[3], &id) < 0)
            return nvd_usage(ctx, argv[0]);
        return nvd_erase_objects(ctx, stores, argv[3]);
    }
    if (argc == 3 && std::strcmp(op, "erase_entire") == 0) {
        int r = 0;
        for (int s = 0; s < NVD_STORES; ++s)
            if (stores & (1u << s))
                if ((r = nvd_api_reinit(s)) < 0)
                    tavsh_printf(ctx, "%s: erase entire failed (%d)\n", nvd_store_name(s), r);
        return r;
    }
    if (argc == 3 && std::strcmp(op, "stat") == 0)
        return nvd_stat(ctx, stores);
    if (argc == 3 && std::strcmp(op, "deinit") == 0) {
        int r = 0;
        for (int s = 0; s < NVD_STORES; ++s)
            if (stores & (1u << s))
                if ((r = nvd_api_deinit(s)) < 0)
                    tavsh_printf(ctx, "%s: deinit failed (%d)\n", nvd_store_name(s), r);
        return r;
    }
    // A known sub-command with the wrong number of arguments ends here, such as "stat pref 1".
    return nvd_usage(ctx, argv[0]);
}

} // namespace

int tavsh_cmd_nvd(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const int r = nvd_dispatch(ctx, argc, argv);
    if (r < 0)
        tavsh_printf(ctx, "failed (%d) ...\n", r);
    return r;
}
