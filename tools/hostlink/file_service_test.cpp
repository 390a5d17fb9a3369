// The host's file service: its sandbox and its requests, byte for byte as the camera sends them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/hostlink/agent.h"
#include "tools/hostlink/file_service.h"

namespace file_service_test {

namespace fs = std::filesystem;
using hostlink::bytes;

// Each test starts from a fresh tree: a file "secret" beside the root, one file inside it, and
// links that end inside, outside or nowhere. The process id in the folder's name keeps test
// processes that run at the same time apart, and SetUp() clears the folder first in case an
// earlier run left it behind.
struct sandbox : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("hl_fs_" + std::to_string(getpid()));
    fs::path root = dir / "root";
    void SetUp() override
    {
        fs::remove_all(dir);
        fs::create_directories(root / "sub");
        std::ofstream(dir / "secret") << "outside";
        std::ofstream(root / "sub" / "in.txt") << "inside";
        fs::create_symlink(dir / "secret", root / "out_link");
        fs::create_symlink(root / "sub" / "in.txt", root / "in_link");
        fs::create_symlink(dir, root / "out_dir");
        // Links whose targets do not exist yet: a create through one makes its target.
        fs::create_symlink(dir / "made_outside", root / "dangling_out");
        // A relative target counts from the folder that holds the link, here the root, so this one
        // names the same file as dangling_out.
        fs::create_symlink("../made_outside", root / "dangling_rel_out");
        fs::create_symlink(root / "made_inside", root / "dangling_in");
        // Two steps: only following the second link shows that the path ends outside.
        fs::create_symlink("dangling_out", root / "to_dangling_out");
        fs::create_symlink(dir / "no_dir", root / "dangling_dir");
        // From root/sub two steps up reach the folder above the root, where "secret" is; rel_in
        // below also goes up, but only to the root and back down.
        fs::create_symlink("../../secret", root / "sub" / "up_out");
        fs::create_symlink("../sub/in.txt", root / "sub" / "rel_in");
        fs::create_symlink("loop", root / "loop");
    }
    void TearDown() override { fs::remove_all(dir); }

    // Builds a request: the words, then the path with its closing zero, then zeros up to a
    // multiple of four. Four words and "/" make 18 bytes, padded to 20. Without a path nothing is
    // padded, so a test can append its own data straight after the words.
    static bytes req(std::initializer_list<uint32_t> words, const std::string& path = {}, bool with_path = true)
    {
        bytes b;
        for (uint32_t w : words)
            hostlink::put32(b, w);
        if (with_path) {
            b.insert(b.end(), path.begin(), path.end());
            b.push_back(0);
        }
        while (b.size() % 4)
            b.push_back(0);
        return b;
    }
};

TEST_F(sandbox, refuses_paths_that_lead_outside_the_root)
{
    hostlink::file_service svc(root);
    struct Case {
        const char* path;
        bool allowed;
    } cases[] = {
        {"/sub/in.txt", true},     {"sub/in.txt", true},      {"/in_link", true},
        {"/../secret", false},     {"/sub/../../secret", false}, {"//etc/passwd", false},
        {"/out_link", false},      {"/out_dir/secret", false}, {"/sub/..", false},
        {"/new_file", true},       {"/", true},               {"/sub/rel_in", true},
        {"/sub/up_out", false},    {"/dangling_out", false},  {"/dangling_rel_out", false},
        {"/to_dangling_out", false}, {"/dangling_dir/x", false}, {"/loop", false},
        {"/dangling_in", true},
    };
    for (const Case& c : cases) {
        // Only refused paths have their reply checked. An allowed path may name a file that does
        // not exist, such as /new_file, so its open can fail for a reason that has nothing to do
        // with the sandbox.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(!svc.resolve(c.path).empty(), c.allowed);
        bytes rep;
        const bool ok = svc.serve(req({2, 1, 0x001, 0}, c.path).data(), req({2, 1, 0x001, 0}, c.path).size(), rep);
        if (!c.allowed) {
            // Word 0 is the error number only in an error reply, so the test ends here if the
            // request was served.
            ASSERT_FALSE(ok);
            EXPECT_EQ(hostlink::get32(rep.data()), uint32_t(EACCES));
        }
    }
}

// What "t hostfs put" asks for: open with create and truncate. Through a link whose target is
// missing the file would appear where the link points, so that must be inside the root.
TEST_F(sandbox, creating_through_a_dangling_link_stays_inside_the_root)
{
    hostlink::file_service svc(root);
    struct Case {
        const char* path;
        fs::path made;
        bool allowed;
    } cases[] = {
        {"/dangling_out", dir / "made_outside", false},
        {"/dangling_rel_out", dir / "made_outside", false},
        {"/to_dangling_out", dir / "made_outside", false},
        {"/dangling_dir/x", dir / "no_dir" / "x", false},
        {"/dangling_in", root / "made_inside", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const bytes put = req({2, 1, 0x302, 0644}, c.path);
        bytes rep;
        EXPECT_EQ(svc.serve(put.data(), put.size(), rep), c.allowed);
        // Looks at the place the link points to, not at the link, so a file made outside is found
        // even if the reply was a refusal.
        EXPECT_EQ(fs::exists(c.made), c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(hostlink::get32(rep.data()), uint32_t(EACCES));
        }
        // Three cases share made_outside; a file left by one would make the next one fail too.
        fs::remove(c.made);
    }
}

TEST_F(sandbox, create_write_read_stat_rename_list)
{
    hostlink::file_service svc(root);
    bytes rep;
    const bytes open = req({2, 1, 0x303, 0644}, "/a.txt");
    ASSERT_TRUE(svc.serve(open.data(), open.size(), rep));
    const uint32_t h = hostlink::get32(rep.data());
    // After the handle and a fixed word come the file offset and the byte count: here 5 bytes at
    // offset 0.
    bytes wr = req({5, 1, h, 3, 0, 5}, {}, false);
    wr.insert(wr.end(), {'h', 'e', 'l', 'l', 'o'});
    rep.clear();
    ASSERT_TRUE(svc.serve(wr.data(), wr.size(), rep));
    EXPECT_EQ(hostlink::get32(rep.data()), 5u);
    // A count larger than the bytes that came is refused, nothing written.
    bytes lie = req({5, 1, h, 3, 5, 4000}, {}, false);
    lie.insert(lie.end(), {'x', 'y'});
    rep.clear();
    EXPECT_FALSE(svc.serve(lie.data(), lie.size(), rep));
    // Reads up to 100 bytes from offset 1 and gets the 4 that are left. Had the refused write at
    // offset 5 stored its bytes, "xy" would follow here.
    const bytes rd = req({4, 1, h, 3, 1, 100}, {}, false);
    rep.clear();
    ASSERT_TRUE(svc.serve(rd.data(), rd.size(), rep));
    EXPECT_EQ(std::string(rep.begin() + 4, rep.end()), "ello");
    const bytes st = req({6, 1, 0}, "/a.txt");
    rep.clear();
    ASSERT_TRUE(svc.serve(st.data(), st.size(), rep));
    ASSERT_EQ(rep.size(), 40u);
    // The top four bits of the mode word are the POSIX file type, and 0x8000 is a regular file;
    // byte 24 holds the size.
    EXPECT_EQ(hostlink::get32(rep.data() + 8) & 0xf000, 0x8000u);
    EXPECT_EQ(hostlink::get32(rep.data() + 24), 5u);
    // A rename carries both names back to back, each with its own zero and no padding: 8 + 7 + 7 =
    // 22 bytes.
    bytes mv = req({13, 1}, {}, false);
    for (char c : std::string("/a.txt"))
        mv.push_back(uint8_t(c));
    mv.push_back(0);
    for (char c : std::string("/b.txt"))
        mv.push_back(uint8_t(c));
    mv.push_back(0);
    rep.clear();
    ASSERT_TRUE(svc.serve(mv.data(), mv.size(), rep));
    EXPECT_TRUE(fs::exists(root / "b.txt"));
    const bytes od = req({2, 1, 1, 0}, "/");
    rep.clear();
    ASSERT_TRUE(svc.serve(od.data(), od.size(), rep));
    const uint32_t d = hostlink::get32(rep.data());
    std::vector<std::string> names;
    // The position grows by 24 for each entry, and the listing ends with an error reply, not an
    // empty one.
    for (uint32_t pos = 0;; pos += 24) {
        const bytes rdd = req({8, 1, d, pos}, {}, false);
        rep.clear();
        if (!svc.serve(rdd.data(), rdd.size(), rep)) {
            EXPECT_EQ(hostlink::get32(rep.data()), uint32_t(ENOENT)) << "the end of the listing";
            break;
        }
        names.emplace_back(reinterpret_cast<const char*>(rep.data() + 8));
    }
    // Links are listed by their own names, even the ones that resolve() refuses, and the names
    // come sorted.
    EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "dangling_dir", "dangling_in", "dangling_out", "dangling_rel_out",
                                               "in_link", "loop", "out_dir", "out_link", "sub", "to_dangling_out"}));
}

} // namespace file_service_test
