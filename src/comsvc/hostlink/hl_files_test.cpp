// The console on "/dev/vtty" and the host's files under "/host", through the agent, as the
// firmware's POSIX layer and C-library glue use them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "src/comsvc/devfs/devfs.h"
#include "src/comsvc/hostlink/hl_test_link.h"
#include "src/comsvc/hostlink/hl_transport.h"
#include "src/comsvc/libc/libc_glue.h"

namespace hl_files_test {

namespace fs = std::filesystem;

// Runs the firmware's console and file calls inside a simulated task against a host agent in the
// same process, then checks both ends. This fixture starts the runtime and connects the agent's
// port to the debug channel, and its destructor disconnects the port before the members go.
// Console tests attach the console and wait for that before they open the device, and compare what
// the agent's callback received with what was written. File tests give the agent a temporary
// folder as root and mount it with service 12, after which paths under "/host" reach files that
// the test also inspects directly.
struct files_attached {
    hostlink::agent ag;
    hltest::agent_port port{ag};
    explicit files_attached(hostlink::agent::options o = {}) : ag(std::move(o))
    {
        hltest::start_runtime();
        sim::dcc_attach(&port);
    }
    ~files_attached() { sim::dcc_attach(nullptr); }
};

std::string slurp(const fs::path& p)
{
    // Binary mode keeps the zero bytes of status records intact. A file that can't be opened reads
    // as an empty string.
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(hostlink_console, lines_go_out_whole_and_reads_come_back)
{
    sim::run_in_task([] {
        files_attached a;
        std::vector<std::string> got;
        a.ag.on_console = [&](std::string_view s) { got.emplace_back(s); };
        a.ag.console_attach();
        ASSERT_TRUE(hltest::wait_for([&] { return a.ag.console_attached(); }));
        const int fd = posix::open("/dev/vtty", O_RDWR_, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(posix::isatty(fd), 1);
        EXPECT_EQ(posix::write(fd, "ab", 2), 2);
        EXPECT_TRUE(got.empty()) << "a partial line stays with its task";
        // The newline completes the line, so "ab" and "c\n" arrive as one delivery.
        EXPECT_EQ(posix::write(fd, "c\n", 2), 2);
        EXPECT_EQ(got, (std::vector<std::string>{"abc\n"}));

        got.clear();
        const std::string long_text(200, 'x');
        // 200 characters without a newline: the buffer goes out each time it holds 80, so two
        // pieces leave and 200 - 160 = 40 stay behind.
        EXPECT_EQ(posix::write(fd, long_text.data(), 200), 200);
        EXPECT_EQ(got, (std::vector<std::string>{std::string(80, 'x'), std::string(80, 'x')}));
        // Reading sends the 40 bytes still buffered first.
        a.ag.console_type("hello\n");
        char buf[64] = {};
        // The read asks for 64 bytes but returns with the 6 that were typed.
        EXPECT_EQ(posix::read(fd, buf, 64), 6);
        EXPECT_EQ(std::string(buf, 6), "hello\n");
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[2], std::string(40, 'x'));

        // stdio_putc_console moves the character and a zero byte into the line.
        got.clear();
        clib::stdio_putc_console('Q');
        clib::stdio_putc_console('\n');
        // The explicit length 3 is needed because the literal would otherwise end at its first
        // zero byte. The zero that follows the newline isn't part of this delivery.
        EXPECT_EQ(got, (std::vector<std::string>{std::string("Q\0\n", 3)}));
        posix::close(fd);
    });
}

TEST(hostlink_console, input_that_exceeds_the_read_completes_it_empty)
{
    sim::run_in_task([] {
        files_attached a;
        a.ag.console_attach();
        ASSERT_TRUE(hltest::wait_for([&] { return a.ag.console_attached(); }));
        const int fd = posix::open("/dev/vtty", O_RDWR_, 0);
        // Shared with the reader task through a pointer. The -2 marks a read that hasn't returned,
        // distinct from both 0 and -1, and buf is twice the 4 bytes requested so that an overrun
        // would show.
        struct read_job {
            int fd;
            char buf[8];
            int32_t n;
        } job{fd, {}, -2};
        // The read blocks until the host answers, so it needs its own task while this one plays
        // the host.
        sim::harness_task(10, [](VP_INT x) {
            auto* j = reinterpret_cast<read_job*>(x);
            j->n = posix::read(j->fd, j->buf, 4);
            ext_tsk();
        }, VP_INT(&job));
        int32_t& n = job.n;
        char* buf = job.buf;
        // The oversized message must meet a read that is already waiting.
        ASSERT_TRUE(hltest::wait_for([&] { return a.ag.console_reading(); }));
        // A host that announces 100 bytes for a read of 4: nothing lands past the reader's buffer.
        hostlink::bytes msg = hltest::words({10, 0, 0, 100});
        msg.insert(msg.end(), 100, 'z');
        EXPECT_EQ(hltest::call(a.ag, HL_PORT_VTTY, msg, 16).type, 2);
        // Besides ordering the checks, this keeps job, which lives on this stack, in place until
        // the reader has stored its result.
        ASSERT_TRUE(hltest::wait_for([&] { return n != -2; }));
        // The caller sees an empty read, not an error.
        EXPECT_EQ(n, 0);
        EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
    });
}

TEST(hostlink_files, round_trips_through_the_agent)
{
    // Declared outside the task so that the folder outlives the agent that serves it.
    hltest::temp_root root;
    sim::run_in_task([&] {
        hostlink::agent::options o;
        o.root = root.path.string();
        files_attached a(o);
        EXPECT_EQ(sys_file_service(12, nullptr, nullptr, 0, 0), 0);
        EXPECT_EQ(sys_file_service(12, nullptr, nullptr, 0, 0), 0) << "mounting again keeps one manager";

        const int fd = posix::open("/host/a.txt", 0x303, 0644);
        ASSERT_GE(fd, 0) << posix::get_errno();
        std::string data;
        for (int i = 0; i < 3000; ++i)
            data.push_back(char('a' + i % 26));
        EXPECT_EQ(posix::write(fd, data.data(), 3000), 3000);
        EXPECT_EQ(posix::lseek(fd, 0, 0), 0);
        std::string back(3000, '\0');
        EXPECT_EQ(posix::read(fd, back.data(), 3000), 3000);
        EXPECT_EQ(back, data);
        // Whence 2 counts from the end: 3000 - 10 = 2990. The 16-byte read that follows is cut to
        // the 10 bytes left.
        EXPECT_EQ(posix::lseek(fd, -10, 2), 2990);
        char tail[16] = {};
        EXPECT_EQ(posix::read(fd, tail, 16), 10);
        EXPECT_EQ(std::string(tail, 10), data.substr(2990));
        EXPECT_EQ(posix::close(fd), 0);
        EXPECT_EQ(slurp(root.path / "a.txt"), data);

        vfs_stat_t st{};
        ASSERT_EQ(posix::stat("/host/a.txt", &st), 0);
        EXPECT_EQ(st.mode() & MODE_TYPE, MODE_REG);
        EXPECT_EQ(st.size(), 3000u);
        EXPECT_EQ(posix::rename("/host/a.txt", "/host/b.txt"), 0);
        EXPECT_TRUE(fs::exists(root.path / "b.txt"));
        EXPECT_EQ(sys_file_service(2, "/host/d", nullptr, 0, 0), 0);
        // Service 7 copies: b.txt is still there for the later checks.
        EXPECT_EQ(sys_file_service(7, "/host/b.txt", "/host/d/c.txt", 0, 0), 0);
        EXPECT_EQ(slurp(root.path / "d" / "c.txt"), data);
        EXPECT_EQ(sys_file_service(10, "/host/d", nullptr, 0, 0), 0);
        // File services return their error number directly, while the posix calls return -1 and
        // leave it in errno.
        EXPECT_EQ(sys_file_service(10, "/host/b.txt", nullptr, 0, 0), 20) << "not a directory";
        EXPECT_EQ(posix::stat("/host/missing", &st), -1);
        EXPECT_EQ(posix::get_errno(), RT_ENOENT);

        // Listing: names with their status records, "." and ".." added.
        EXPECT_EQ(sys_file_service(9, "/host", "/host/list.bin", 0, 0), 0);
        const std::string list = slurp(root.path / "list.bin");
        std::vector<std::string> names;
        for (size_t at = 0; at < list.size();) {
            const std::string name(list.c_str() + at);
            names.push_back(name);
            // A record is the name, its zero byte and 40 bytes of status, so "b.txt" takes 5 + 1 +
            // 40 = 46 bytes.
            at += name.size() + 1 + 40;
        }
        // Only presence is checked, so neither the order nor further names in the listing matter.
        for (const char* want : {"b.txt", "d", ".", ".."})
            EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
        // The next result goes into the same file, which now holds only it.
        EXPECT_EQ(sys_file_service(8, "/host/b.txt", "/host/other.bin", 0, 0), 0);
        EXPECT_FALSE(fs::exists(root.path / "other.bin"));
        // One status record without a name, hence 40 bytes.
        EXPECT_EQ(fs::file_size(root.path / "list.bin"), 40u);
        EXPECT_EQ(sys_file_service(13, nullptr, nullptr, 0, 0), 54);
        EXPECT_EQ(sys_file_service(2, nullptr, nullptr, 0, 0), 22);
    });
}

TEST(hostlink_files, the_sandbox_refuses_what_leads_outside)
{
    hltest::temp_root root;
    fs::create_directories(root.path / "pc");
    std::ofstream(root.path / "secret") << "no";
    // The link itself lies inside the served folder "pc", but its target is a sibling of that
    // folder.
    fs::create_symlink(root.path / "secret", root.path / "pc" / "link");
    sim::run_in_task([&] {
        hostlink::agent::options o;
        o.root = (root.path / "pc").string();
        files_attached a(o);
        ASSERT_EQ(sys_file_service(12, nullptr, nullptr, 0, 0), 0);
        struct Case {
            const char* path;
            int err;
        } cases[] = {
            {"/host/link", RT_EACCES},           // a link out of the folder
            {"/host/../secret", RT_ENOENT},      // normalised to "/secret": no such manager
            {"/host/x/../../secret", RT_ENOENT}, // likewise
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            // In the third path "x/.." cancels out and the second ".." removes "host", which
            // leaves "/secret".
            EXPECT_EQ(posix::open(c.path, O_RD, 0), -1);
            EXPECT_EQ(posix::get_errno(), c.err);
        }
    });
}

} // namespace hl_files_test
