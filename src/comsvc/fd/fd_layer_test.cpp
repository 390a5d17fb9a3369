// The descriptor layer and its two managers: path normalisation, the 64-descriptor limit,
// access by open mode, "/" and "/dev" with their devices.
#include <gtest/gtest.h>

#include <string>

#include "sim/kernel/harness.h"
#include "src/comsvc/devfs/devfs.h"
#include "src/comsvc/fd/fd_layer.h"
#include "src/comsvc/hostlink/rt_core.h"

namespace fd_layer_test {

// Drives the descriptor layer, the device directory, the error-number conversion and the runtime
// heap through their public calls, mostly checking a return value and then the errno it leaves.
// Apart from the pure conversion test, the bodies run inside a simulated kernel task. The path,
// descriptor and device tests first call fresh(), so descriptor numbers, heap counts and directory
// listings start from a known state. Within a test the steps build on each other: a slot closed
// early is the one a later dup must find, and devices registered at the top decide sizes and
// listings further down.
int nop_mgr(mgr_msg_t*) { return RT_ENOTSUP; }

// The heap comes up first, because the file layer hands out strings that are released with
// rt_free. The function returns void because gtest's ASSERT macros need that.
void fresh()
{
    ASSERT_EQ(rt_core_init(), 0);
    ASSERT_EQ(fs_runtime_init(), 0);
}

TEST(fd_layer, paths_are_normalised_before_their_manager_is_found)
{
    sim::run_in_task([] {
        fresh();
        // ".." at the root stays at the root, repeated and trailing slashes vanish, and a relative
        // path is taken from "/". The "/x/../dev/null" row shows that a component needs its
        // manager even when a later ".." cancels it.
        struct Case {
            const char* path;
            const char* normalised; // nullptr: fails with err
            int err;
        } cases[] = {
            {"dev/null", "/dev/null", 0},
            {"/dev/./null", "/dev/null", 0},
            {"//dev//null/", "/dev/null", 0},
            {"/../dev", "/dev", 0},
            {"/", "/", 0},
            {"/dev/a/../null", "/dev/null", 0},
            {"/x/../dev/null", nullptr, RT_ENOENT}, // no manager /x yet
            {"", nullptr, RT_ENOENT},
            {"/nothing", nullptr, RT_ENOENT},
            {"/dev/abcdefghijklmno", nullptr, RT_ENAMETOOLONG}, // 15 characters
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            char* norm = nullptr;
            // Success hands the caller two things to give back: a reference on the manager,
            // returned with mgr_put, and a heap string, returned with rt_free. The failing rows
            // return neither.
            mgr_rec_t* m = path_resolve(c.path, &norm);
            if (!c.normalised) {
                EXPECT_EQ(m, nullptr);
                EXPECT_EQ(posix::get_errno(), c.err);
                continue;
            }
            ASSERT_NE(m, nullptr);
            EXPECT_STREQ(norm, c.normalised);
            mgr_put(m);
            rt_free(norm);
        }
        char* norm = nullptr;
        // This name is one character shorter than the refused one in the table, so the two pin the
        // limit from both sides. No such device exists: resolving finds the manager and does not
        // look the node up.
        ASSERT_NE(path_resolve("/dev/abcdefghijklmn", &norm), nullptr) << "14 characters are accepted";
        // With a manager at /x the path that failed in the table now resolves, and the manager
        // returned is /dev, the one for the final path.
        ASSERT_NE(mgr_register("/x", 0, nop_mgr), 0u);
        mgr_rec_t* m = path_resolve("/x/../dev/null", &norm);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(norm, "/dev/null");
        EXPECT_STREQ(m->name, "/dev");
        // 5 + 251 gives a path of 256 characters, whose last component is also far beyond 14.
        const std::string long_path = "/dev/" + std::string(251, 'a');
        EXPECT_EQ(path_resolve(long_path.c_str(), &norm), nullptr);
        EXPECT_EQ(posix::get_errno(), RT_ENAMETOOLONG);
        // A name that is already taken yields ID 0 with RT_EEXIST, and the existing manager stays
        // in charge.
        EXPECT_EQ(mgr_register("/dev", 0, nop_mgr), 0u);
        EXPECT_EQ(posix::get_errno(), RT_EEXIST);
    });
}

TEST(fd_layer, sixty_four_descriptors_and_no_more)
{
    sim::run_in_task([] {
        fresh();
        int fds[FD_MAX];
        // Numbers are given out lowest first from 0, with none set aside for standard streams, so
        // fds[i] equals i and the checks below can use plain numbers.
        for (int i = 0; i < FD_MAX; ++i) {
            fds[i] = posix::open("/dev/null", O_RDWR_, 0);
            ASSERT_EQ(fds[i], i);
        }
        EXPECT_EQ(posix::open("/dev/null", O_RD, 0), -1);
        EXPECT_EQ(posix::get_errno(), RT_EMFILE);
        // With the table full, a third argument of 64 passes the range check and fails for lack of
        // a slot, while 65 is refused as an argument. The errno tells the two cases apart.
        EXPECT_EQ(posix::fcntl(0, 0, 64), -1);
        EXPECT_EQ(posix::get_errno(), RT_EMFILE);
        EXPECT_EQ(posix::fcntl(0, 0, 65), -1);
        EXPECT_EQ(posix::get_errno(), RT_EINVAL);
        // Freeing 63 leaves exactly one free slot. The second close must see it as empty, and dup
        // must then get 63, which proves that the refused open and fcntl calls above claimed
        // nothing.
        EXPECT_EQ(posix::close(63), 0);
        EXPECT_EQ(posix::close(63), -1);
        EXPECT_EQ(posix::get_errno(), RT_EBADF);
        EXPECT_EQ(posix::dup(5), 63) << "no reserved word was left behind";
        for (int i = 0; i < FD_MAX; ++i)
            posix::close(i);
        // The open mode is held per descriptor: the same device refuses a write through one and a
        // read through the other, both with RT_EACCES.
        const int ro = posix::open("/dev/null", O_RD, 0);
        const int wo = posix::open("/dev/null", O_WR, 0);
        char buf[4];
        EXPECT_EQ(posix::write(ro, buf, 4), -1);
        EXPECT_EQ(posix::get_errno(), RT_EACCES);
        EXPECT_EQ(posix::read(wo, buf, 4), -1);
        EXPECT_EQ(posix::get_errno(), RT_EACCES);
        EXPECT_EQ(posix::open("/", O_WR, 0), -1);
        EXPECT_EQ(posix::get_errno(), RT_EROFS);
        // Flags of 0 name no access mode and are refused, so O_RD is a real bit here, unlike the
        // usual O_RDONLY, which is 0.
        EXPECT_EQ(posix::open("/dev/null", 0, 0), -1);
        EXPECT_EQ(posix::get_errno(), RT_EINVAL);
    });
}

// Accepts operation codes up to DEV_CONTROL and refuses higher ones. It moves no data, which is
// enough for checks on registration, attributes and opening.
int tty_handler(dev_msg_t* m) { return m->w[0] <= DEV_CONTROL ? 0 : -1; }

TEST(devfs, the_dev_directory_and_its_devices)
{
    sim::run_in_task([] {
        fresh();
        ASSERT_NE(dev_register("/dev/tty0", DEV_CHAR | DEV_TTY, tty_handler), 0u);
        ASSERT_NE(dev_register("/dev/blk0", DEV_BLOCK, tty_handler), 0u);
        // Three refusals follow, each returning ID 0: a name of 15 characters, a path outside
        // /dev, and a name in use, which is refused even though the attributes differ.
        EXPECT_EQ(dev_register("/dev/abcdefghijklmno", DEV_CHAR, tty_handler), 0u);
        EXPECT_EQ(posix::get_errno(), RT_ENAMETOOLONG);
        EXPECT_EQ(dev_register("/null", DEV_CHAR, tty_handler), 0u);
        EXPECT_EQ(posix::get_errno(), RT_EPERM) << "not below /dev";
        EXPECT_EQ(dev_register("/dev/tty0", DEV_CHAR, tty_handler), 0u);
        EXPECT_EQ(posix::get_errno(), RT_EEXIST);

        vfs_stat_t st{};
        ASSERT_EQ(posix::stat("/dev", &st), 0);
        EXPECT_EQ(st.mode(), MODE_DIR);
        // A directory's size is 24 bytes per entry: null, tty0 and blk0 give 3 * 24 = 72, and the
        // root with its single entry gives 24.
        EXPECT_EQ(st.size(), 72u);
        ASSERT_EQ(posix::stat("/dev/tty0", &st), 0);
        // 0x21b6 is the character-device type 0x2000 plus 0x1b6, octal 666, read and write for
        // everyone. The block device below differs only in its type, 0x6000.
        EXPECT_EQ(st.mode(), 0x21b6u);
        ASSERT_EQ(posix::stat("/dev/blk0", &st), 0);
        EXPECT_EQ(st.mode(), 0x61b6u);
        ASSERT_EQ(posix::stat("/", &st), 0);
        EXPECT_EQ(st.size(), 24u);

        posix::DIR_* d = posix::opendir("/dev");
        ASSERT_NE(d, nullptr);
        std::vector<std::string> names;
        while (vfs_dirent_t* e = posix::readdir(d))
            names.emplace_back(e->name);
        // Entries come in registration order, not sorted, and without "." or "..". The null device
        // is first because fs_runtime_init had already made it.
        EXPECT_EQ(names, (std::vector<std::string>{"null", "tty0", "blk0"}));
        posix::closedir(d);
        d = posix::opendir("/");
        names.clear();
        while (vfs_dirent_t* e = posix::readdir(d))
            names.emplace_back(e->name);
        EXPECT_EQ(names, (std::vector<std::string>{"dev"}));
        posix::closedir(d);

        const int tty = posix::open("/dev/tty0", O_RDWR_, 0);
        // The answer follows the DEV_TTY attribute given at registration; the handler itself is
        // the same one the block device uses.
        EXPECT_EQ(posix::isatty(tty), 1);
        const int null = posix::open("/dev/null", O_RDWR_, 0);
        EXPECT_EQ(posix::isatty(null), 0);
        char buf[100] = {};
        // The null device reports a write as fully taken and a read as end of file, which is 0 and
        // not an error.
        EXPECT_EQ(posix::write(null, buf, 100), 100);
        EXPECT_EQ(posix::read(null, buf, 100), 0);
        // Unlinked while open: gone from the listing, the open descriptor still works.
        EXPECT_EQ(posix::unlink("/dev/null"), 0);
        EXPECT_EQ(posix::stat("/dev/null", &st), -1);
        EXPECT_EQ(posix::write(null, buf, 10), 10);
        EXPECT_EQ(posix::close(null), 0);
        // A directory opens for reading, but its entries come through readdir; a plain read gets
        // RT_ENOTSUP. Opening it for writing already fails at open.
        const int dir = posix::open("/dev", O_RD, 0);
        EXPECT_EQ(posix::read(dir, buf, 10), -1);
        EXPECT_EQ(posix::get_errno(), RT_ENOTSUP);
        EXPECT_EQ(posix::open("/dev", O_WR, 0), -1);
        EXPECT_EQ(posix::get_errno(), RT_EROFS);
        EXPECT_EQ(posix::rename("/dev/tty0", "/x"), -1);
    });
}

TEST(devfs, error_numbers_convert_both_ways)
{
    // Direction 1 turns 2 into 34 and direction 2 turns 34 back into 2. Numbers a direction has no
    // mapping for, such as 133 or 60 here, pass through unchanged, as does any number under
    // direction 3.
    struct Case {
        int n, dir, want;
    } cases[] = {{102, 1, 2}, {2, 1, 34}, {34, 2, 2}, {133, 1, 133}, {60, 2, 60}, {154, 1, 54}, {1, 1, 33}, {13, 2, 113}, {5, 3, 5}};
    for (const Case& c : cases)
        EXPECT_EQ(errno_convert(c.n, c.dir), c.want) << c.n << " direction " << c.dir;
}

TEST(rt_core, units_regions_and_double_frees)
{
    sim::run_in_task([] {
        ASSERT_EQ(rt_core_init(), 0);
        rt_heap_info_t info[3];
        ASSERT_EQ(rt_heap_info(info, 3), 0);
        const uint32_t free1 = info[0].free_units, free2 = info[1].free_units, free3 = info[2].free_units;
        // A block carries 16 bytes of overhead: 100 + 16 = 116 fits a 128-byte unit, while 113 +
        // 16 = 129 is one byte too many. The largest request region 1 can hold is therefore 112
        // bytes.
        void* a = rt_malloc(100); // one 128-byte unit of region 1
        void* b = rt_malloc(113); // 129 bytes: one 1024-byte unit of region 2
        void* c = rt_malloc(5000); // no single unit: 5 units from the last region
        rt_heap_info(info, 3);
        EXPECT_EQ(info[0].free_units, free1 - 1);
        EXPECT_EQ(info[1].free_units, free2 - 1);
        EXPECT_EQ(info[2].free_units, free3 - 5);
        EXPECT_EQ(rt_free(b), 0);
        EXPECT_EQ(rt_free(b), RT_ERR) << "a second free is refused";
        // A pointer into the middle of a block is refused without harming it, so the proper free
        // of the same block on the next line still succeeds.
        EXPECT_EQ(rt_free(static_cast<uint8_t*>(a) + 4), RT_ERR);
        EXPECT_EQ(rt_free(a), 0);
        EXPECT_EQ(rt_free(c), 0);
        rt_heap_info(info, 3);
        EXPECT_EQ(info[0].free_units, free1);
        EXPECT_EQ(info[2].free_units, free3);
        EXPECT_EQ(rt_malloc(0), nullptr);
        EXPECT_EQ(rt_heap_info(info, 4), -101);
        // Nothing receives in between, so these 29 messages and the one after the loop fill the
        // channel at 30. A full channel and a bad channel number give different errors.
        for (int i = 0; i < 29; ++i)
            EXPECT_EQ(rt_chan_send(1, i, i), 0);
        EXPECT_EQ(rt_chan_send(1, 0, 0), 0);
        EXPECT_EQ(rt_chan_send(1, 0, 0), RT_ERR) << "a 31st message";
        EXPECT_EQ(rt_chan_send(3, 0, 0), RT_ERR_CHAN);
    });
}

} // namespace fd_layer_test
