// The file-system request protocol: the code families and their refusals, the server with
// parallel clients served first in first out, the error-code forms, and duplicate codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "tests/support/core_log_lines.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/fsrpc.h"
#include "src/fio/fsrpc_stubs.h"

namespace fsrpc_test {

// Exercises the request protocol at three levels: frames given straight to fsrpc_dispatch, frames
// sent with fsrpc_call, and the stubs. Code that needs the kernel runs inside sim::run_in_task.
// The FsrpcCard tests first insert a fresh FAT image and boot the storage in that task; after it
// ends they check the same image with fsck.fat and mtools, independently of the file system under
// test.
TEST(FsrpcDispatch, unlisted_codes_answer_minus_one_and_code_6_writes_nothing)
{
    // Holds gaps between codes the stubs use, such as 26 and 206, as well as values outside their
    // range, such as 400 and -1.
    const int32_t refused[] = {26, 31, 35, 79, 85, 99, 119, 130, 150, 199, 206, 211, 213, 250, 299, 303, 399, 400, -1};
    sim::run_in_task([&] {
        for (int32_t code : refused) {
            fsrpc_req_t r{};
            r.code = code;
            // A marker no refusal would give, so a -1 afterwards must have been written by the
            // dispatch.
            r.result = 1234;
            fsrpc_dispatch(&r);
            EXPECT_EQ(r.result, -1) << code;
        }
        // For code 6 the marker has to survive, which shows that result is left alone.
        fsrpc_req_t r{};
        r.code = 6;
        r.result = 1234;
        fsrpc_dispatch(&r);
        EXPECT_EQ(r.result, 1234);
    });
}

// Gives each test its own image, inserted before the body and ejected after it.
class FsrpcCard : public testing::Test {
protected:
    void SetUp() override
    {
        path = fstest::make_fat_image("fsrpc", "-F 16 -s 4", 131072);
        ASSERT_FALSE(path.empty());
        fstest::insert(path);
    }
    void TearDown() override
    {
        fstest::eject();
        // The image stays on disk when a test has failed.
        if (!HasFailure())
            std::remove(path.c_str());
    }
    std::string path;
};

// Filled by the client tasks in the order their calls return.
std::vector<int> g_order;

void client(VP_INT n)
{
    char name[32];
    std::snprintf(name, sizeof name, "d:\\client%d", int(n));
    // Each client's request is queued before the server (less urgent) runs any of them.
    const int r = fsrpc_mkdir(name);
    // A failed client records its negated number, so client 3 failing gives -3 and breaks the
    // order comparison too.
    g_order.push_back(r == 0 ? int(n) : -int(n));
    ext_tsk();
}

TEST_F(FsrpcCard, parallel_clients_are_served_first_in_first_out)
{
    sim::run_in_task([&] {
        fstest::boot_storage();
        // Must be a copy: fsrpc_server_state returns a reference, and comparing it with itself
        // after the second start would prove nothing.
        const fsrpc_server_t before = fsrpc_server_state();
        EXPECT_EQ(before.started & 1, 1u);
        // A second start must return early on the started bit, without a new task or mailbox.
        fsrpc_server_start();
        EXPECT_EQ(fsrpc_server_state().task_id, before.task_id);
        EXPECT_EQ(fsrpc_server_state().mbx_id, before.mbx_id);
        g_order.clear();
        for (int n = 1; n <= 4; ++n)
            sim::harness_task(40, client, VP_INT(n));
        // Sleeps so that the four clients and the less urgent server can finish before the order
        // is read.
        dly_tsk(100);
        EXPECT_EQ(g_order, (std::vector<int>{1, 2, 3, 4}));
        PF_STAT st{};
        for (int n = 1; n <= 4; ++n) {
            const std::string p = "d:\\client" + std::to_string(n);
            EXPECT_EQ(fsrpc_fstat(p.c_str(), &st), 0) << p;
            EXPECT_TRUE(st.fstat & PF_ATTR_DIR) << p;
        }
        // Refused in transit: from a context that cannot sleep.
        loc_cpu();
        // With the CPU locked, fsrpc_call refuses before queueing; the fstat after unlocking
        // confirms that no directory was made.
        EXPECT_EQ(fsrpc_mkdir("d:\\locked"), -1);
        unl_cpu();
        EXPECT_NE(fsrpc_fstat("d:\\locked", &st), 0);
        EXPECT_EQ(fsrpc_sync('d', 1), 0);
    });
    EXPECT_TRUE(fstest::ok(fstest::run("fsck.fat -n " + path)));
    EXPECT_NE(fstest::mtools("mdir", path, "-b ::").find("client3"), std::string::npos);
}

TEST_F(FsrpcCard, open_modes_error_forms_and_duplicate_codes)
{
    sim::run_in_task([&] {
        fstest::boot_storage();
        PF_FILE* f = fsrpc_fopen("d:\\a.bin", "w");
        if (!f)
            for (const std::string& l : core_log_tail(40))
                ADD_FAILURE() << l;
        ASSERT_NE(f, nullptr) << fsrpc_errnum();
        const std::string data = fstest::pattern(70000, 1);
        EXPECT_EQ(fsrpc_fwrite(data.data(), 1, int32_t(data.size()), f), int(data.size()));
        EXPECT_EQ(fsrpc_fclose(f), 0);

        struct ModeCase {
            const char* mode;
            bool opens;
        };
        // Position matters in a mode: "rb+" opens while "r+b" does not, and an empty mode is
        // refused.
        const ModeCase modes[] = {{"r", true}, {"rb", true}, {"rb+", true}, {"r+", true}, {"r+b", false},
                                  {"x", false}, {"a", true}, {"ab+", true}, {"", false}};
        for (const ModeCase& m : modes) {
            PF_FILE* h = fsrpc_fopen("d:\\a.bin", m.mode);
            EXPECT_EQ(h != nullptr, m.opens) << m.mode;
            if (h) {
                fsrpc_fclose(h);
            } else if (m.mode[0] == 'x') {
                EXPECT_EQ(fsrpc_errnum(), 10);
            }
        }

        // The error-code family: 0 or an error number, values through the out-pointers.
        PF_FILE* h = nullptr;
        EXPECT_NE(fsrpc2_open("d:\\missing.bin", "r", &h), 0);
        EXPECT_EQ(h, nullptr);
        ASSERT_EQ(fsrpc2_open("d:\\a.bin", "r", &h), 0);
        ASSERT_NE(h, nullptr);
        // Room for 100 bytes more than the file: the read asks for 70100, gets 70000 and so runs
        // into the end, which the eof check below relies on.
        std::string back(data.size() + 100, '\0');
        uint32_t got = 0;
        EXPECT_EQ(fsrpc2_read(back.data(), 1, int32_t(back.size()), h, &got), 0);
        EXPECT_EQ(got, data.size());
        EXPECT_EQ(back.substr(0, data.size()), data);
        // Starts at -1, so the 1 expected later must come from the server.
        int32_t eof = -1;
        EXPECT_EQ(fsrpc2_feof(h, &eof), 0);
        EXPECT_EQ(eof, 1);
        EXPECT_EQ(fsrpc2_feof(h, nullptr), 22);
        EXPECT_EQ(fsrpc2_close(h), 0);
        EXPECT_NE(fsrpc2_mkdir("d:\\no\\such\\dir"), 0);

        // 25 is 40 and 43 is 42: the same operation under two codes.
        const uint32_t cluster = 2048;
        // Each divide code is paired with the other join code, 42 with 40 and 43 with 25, so both
        // codes of both operations are run.
        for (int code : {42, 43}) {
            const std::string a = "d:\\div" + std::to_string(code);
            PF_FILE* w = fsrpc_fopen(a.c_str(), "w");
            ASSERT_NE(w, nullptr);
            fsrpc_fwrite(data.data(), 1, int32_t(4 * cluster), w);
            fsrpc_fclose(w);
            fsrpc_req_t r{};
            r.code = code;
            // A named string, because the frame holds its raw address until the call is answered.
            const std::string b = a + "b";
            r.ref0 = reinterpret_cast<uintptr_t>(a.c_str());
            r.ref1 = reinterpret_cast<uintptr_t>(b.c_str());
            // Divides 8192 bytes at 2048, one cluster: a keeps 2048 and b gets 6144.
            r.num0 = int32_t(cluster);
            ASSERT_EQ(fsrpc_call(&r), 0);
            EXPECT_EQ(r.result, 0) << code;
            PF_STAT st{};
            EXPECT_EQ(fsrpc_fstat(a.c_str(), &st), 0);
            EXPECT_EQ(st.fstfz, cluster) << code;
            EXPECT_EQ(fsrpc_fstat(b.c_str(), &st), 0);
            EXPECT_EQ(st.fstfz, 3 * cluster) << code;
            const int join = code == 42 ? 40 : 25;
            fsrpc_req_t j{};
            j.code = join;
            j.ref0 = reinterpret_cast<uintptr_t>(a.c_str());
            j.ref1 = reinterpret_cast<uintptr_t>(b.c_str());
            ASSERT_EQ(fsrpc_call(&j), 0);
            EXPECT_EQ(j.result, 0) << join;
            EXPECT_EQ(fsrpc_fstat(a.c_str(), &st), 0);
            // The join restores 2048 + 6144 = 8192 bytes in the first file.
            EXPECT_EQ(st.fstfz, 4 * cluster) << join;
        }
        EXPECT_EQ(fsrpc_sync('d', 1), 0);
    });
    EXPECT_TRUE(fstest::ok(fstest::run("fsck.fat -n " + path)));
    const std::string out = path + ".div";
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", path, "-n ::DIV42 " + out)));
    FILE* f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string got(8192, '\0');
    EXPECT_EQ(std::fread(got.data(), 1, got.size(), f), 8192u);
    std::fclose(f);
    std::remove(out.c_str());
    // Sizes alone would miss swapped or damaged clusters, so the bytes read back from the image
    // are compared with the first 8192 written.
    EXPECT_EQ(got, fstest::pattern(70000, 1).substr(0, 8192));
}

} // namespace fsrpc_test
