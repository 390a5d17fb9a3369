/*
 * Checks the path from the boot loader's tag list to the parameter lookups. The tag_list builder
 * assembles a list as words, boot_with() writes it to simulated DRAM, has the command line copied
 * out and sets up the memory pools, and the first lookup then parses the copy. The tests cover
 * which lists and texts are accepted, the exact end of DRAM, the lookup results for unusual lines,
 * null arguments, and a second boot replacing the first one's list.
 */
#include "src/comsvc/bootparam.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"

namespace bootparam_test {

// Any address works that leaves the whole list between 0xc0000000 and 0xc8000000, the range the
// tag walk accepts.
constexpr uint32_t TAGS = 0xc0000100u;

// Writes the low byte first, one byte at a time, matching how the walk reads. The address
// therefore need not be aligned, which TextAtTheEndOfDram relies on.
void put_le32(uint32_t phys, uint32_t v)
{
    auto* p = static_cast<uint8_t*>(dram_virt(phys));
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// A tag list as the boot loader writes it: {size in words, tag, payload words...}; the command
// line tag's size word is the text length plus 3.
struct tag_list {
    std::vector<uint32_t> words;

    tag_list& tag(uint32_t value, uint32_t payload_words)
    {
        // The size word counts its own two-word header: tag(0x54410002, 2) writes size 4, so the
        // walk moves on 16 bytes.
        raw(payload_words + 2, value);
        // The filler is neither a skipped tag nor the command-line tag, so a walk that reads it as
        // a tag stops without a line.
        words.insert(words.end(), payload_words, 0x11111111u);
        return *this;
    }
    // A tag header with any size word.
    tag_list& raw(uint32_t size, uint32_t value)
    {
        words.push_back(size);
        words.push_back(value);
        return *this;
    }
    tag_list& core() { return tag(ATAG_CORE, 3); }
    // Takes the size word separately from the text, so that a case can claim a length the text
    // does not have.
    tag_list& cmdline(const std::string& text, uint32_t size_word)
    {
        words.push_back(size_word);
        words.push_back(ATAG_CMDLINE);
        // The text, little-endian in words, with at least one terminating zero byte.
        std::vector<uint32_t> payload((text.size() + 4) / 4, 0);
        // The uint8_t cast matters for bytes above 0x7f: a signed char 0xe9 would widen to
        // 0xffffffe9 and spoil the other bytes of its word.
        for (size_t i = 0; i < text.size(); i++)
            payload[i / 4] |= uint32_t(uint8_t(text[i])) << (8 * (i % 4));
        words.insert(words.end(), payload.begin(), payload.end());
        return *this;
    }
    tag_list& cmdline(const std::string& text) { return cmdline(text, uint32_t(text.size()) + 3); }
    tag_list& end()
    {
        words.push_back(0);
        words.push_back(ATAG_NONE);
        return *this;
    }
    void write(uint32_t at = TAGS) const
    {
        for (size_t i = 0; i < words.size(); i++)
            put_le32(at + uint32_t(4 * i), words[i]);
    }
};

// Boots the copy from a tag list at addr and builds the list on a fresh pool 1.
void boot_with(const tag_list& list, uint32_t addr = TAGS)
{
    // A list that does not fit in DRAM is not written, yet its address is still handed over, so
    // the copy itself has to refuse it.
    if (dram_contains(addr, list.words.size() * 4))
        list.write(addr);
    // The address must be set before the copy. The pools can come last because copying needs no
    // pool memory; only the first lookup, which parses, allocates from pool 1.
    bootparam_set_taglist(addr);
    bootparam_copy_cmdline();
    ASSERT_EQ(mempool_init(), 0);
}

std::string printable(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s.push_back(char('a' + i % 26));
    return s;
}

TEST(Bootparam, TagWalk)
{
    const std::string line = "usb=disable ui=disable";
    struct Case {
        const char* name;
        tag_list list;
        uint32_t addr;
        // An empty string covers both a refused list and a line that really is empty.
        std::string expected;
    };
    // Traced limits: 0x40000000 words are 4 GiB, a step of 0 in 32-bit arithmetic, but the 64-bit
    // address leaves DRAM and ends the walk. 1023 characters give size word 1026, and 1026 - 2
    // just fits the 1024-byte buffer with its NUL; 1024 characters do not. At 0xc7fffffc the size
    // word is readable but the tag word is not. A single byte outside 0x20 to 0x7e rejects the
    // whole line.
    const Case cases[] = {
        {"core then command line", tag_list().core().cmdline(line).end(), TAGS, line},
        {"skipped tags first",
         tag_list().core().tag(0x54410002, 2).tag(0x54420005, 5).tag(0x41000402, 1).cmdline(line).end(), TAGS,
         line},
        {"no core tag first", tag_list().tag(0x54410002, 2).core().cmdline(line).end(), TAGS, ""},
        {"unknown tag before the line", tag_list().core().tag(0x12345678, 1).cmdline(line).end(), TAGS, ""},
        {"end before the line", tag_list().core().end().cmdline(line), TAGS, ""},
        {"a tag of size 0", tag_list().core().raw(0, 0x54410002).cmdline(line), TAGS, ""},
        {"core tag of size 0", tag_list().raw(0, ATAG_CORE).cmdline(line), TAGS, ""},
        {"size that wraps the address", tag_list().core().raw(0x40000000, 0x54410002).cmdline(line), TAGS, ""},
        {"size past the end of DRAM", tag_list().core().raw(0xffffffff, 0x54410002).cmdline(line), TAGS, ""},
        {"list outside DRAM", tag_list().core().cmdline(line).end(), 0x00000100u, ""},
        {"list at the last word of DRAM", tag_list(), 0xc7fffffcu, ""},
        {"empty command line", tag_list().core().cmdline("").end(), TAGS, ""},
        {"command-line size word 2", tag_list().core().cmdline("", 2).end(), TAGS, ""},
        {"command-line size word 0", tag_list().core().cmdline(line, 0).end(), TAGS, ""},
        {"1023 characters", tag_list().core().cmdline(printable(1023)).end(), TAGS, printable(1023)},
        {"1024 characters", tag_list().core().cmdline(printable(1024)).end(), TAGS, ""},
        {"a tab inside", tag_list().core().cmdline("usb=disable\tui=disable").end(), TAGS, ""},
        {"a DEL at the end", tag_list().core().cmdline("usb=disable\x7f").end(), TAGS, ""},
        {"a byte above 0x7f", tag_list().core().cmdline("usb=\xe9").end(), TAGS, ""},
        {"tilde and space are printable", tag_list().core().cmdline(" a=~ ").end(), TAGS, " a=~ "},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            boot_with(c.list, c.addr);
            EXPECT_EQ(std::string(bootparam_get_cmdline()), c.expected) << c.name;
            if (c.expected.empty()) {
                // This lookup also parses the empty copy, which must produce no parameter.
                EXPECT_EQ(bootparam_exists("usb", "disable"), 0) << c.name;
            }
        });
    }
}

// The size word counts characters, not words: exactly that many bytes are read, so a line of odd
// length whose last character is DRAM's last byte is taken, and one a byte longer is not.
TEST(Bootparam, TextAtTheEndOfDram)
{
    struct Case {
        uint32_t len, room; // characters, bytes left in DRAM behind the tag's header
        const char* expected;
    };
    for (const Case c : {Case{5, 5, "abcde"}, Case{6, 5, ""}, Case{100, 0, ""}}) {
        sim::run_in_task([&] {
            // Two 8-byte headers stand before the text. With room 5 the text starts at 0xc7fffffb,
            // so five characters end exactly at 0xc8000000 and are taken, while six end one byte
            // past it.
            const uint32_t at = 0xc8000000u - 16 - c.room;
            put_le32(at, 2);
            put_le32(at + 4, ATAG_CORE);
            put_le32(at + 8, c.len + 3);
            put_le32(at + 12, ATAG_CMDLINE);
            if (c.room > 0) // nothing of DRAM is left behind the header to copy into
                std::memcpy(dram_virt(at + 16), "abcdef", c.room);
            // No pool is set up here, as only the raw text is read and nothing gets parsed.
            bootparam_set_taglist(at);
            bootparam_copy_cmdline();
            EXPECT_STREQ(bootparam_get_cmdline(), c.expected) << c.len << " characters";
        });
    }
}

TEST(Bootparam, Lookups)
{
    struct Lookup {
        const char* name;
        int n;              // value index for get_value
        const char* value;  // for exists
        // -1 means no such parameter, while 0 means the name stands there without an equals sign.
        int count;
        const char* nth;
        int exists;
    };
    struct Case {
        const char* cmdline;
        std::vector<Lookup> lookups;
    };
    // Only spaces separate words and only the first equals sign splits one. So "a=x," holds "x"
    // and an empty value, "b=1,,2" holds three values, and "x=a=b" has the value "a=b". An empty
    // value is counted but exists never reports it.
    const std::vector<Case> cases = {
        {"usb=disable", {{"usb", 1, "disable", 1, "disable", 1}}},
        {"usb", {{"usb", 1, "disable", 0, "", 0}}},
        {"usb=", {{"usb", 1, "disable", 1, "", 0}}},
        {"usb=on", {{"usb", 1, "disable", 1, "on", 0}}},
        {"mmc8=disable,x",
         {{"mmc8", 2, "x", 2, "x", 1}, {"mmc8", 3, "disable", 2, "", 1}, {"mmc8", 0, "y", 2, "", 0}}},
        {"a=x, b=1,,2",
         {{"a", 1, "x", 2, "x", 1}, {"a", 2, "", 2, "", 0}, {"b", 2, "1", 3, "", 1}, {"b", 3, "2", 3, "2", 1}}},
        // Two words with one name: counts and values from the first, exists finds either.
        {"iav=on,x iav=disable",
         {{"iav", 1, "disable", 2, "on", 1}, {"iav", 2, "on", 2, "x", 1}, {"iav", 3, "x", 2, "", 1}}},
        {"  ui=disable   tavsh=disable  ", {{"ui", 1, "disable", 1, "disable", 1}, {"tavsh", -1, "disable", 1, "", 1}}},
        {"USB=disable", {{"usb", 1, "disable", -1, "", 0}, {"USB", 1, "Disable", 1, "disable", 0}}},
        {"x=a=b", {{"x", 1, "a=b", 1, "a=b", 1}}},
        {"", {{"usb", 1, "disable", -1, "", 0}, {"", 1, "", -1, "", 0}}},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            boot_with(tag_list().core().cmdline(c.cmdline).end());
            for (const Lookup& l : c.lookups) {
                SCOPED_TRACE(std::string(c.cmdline) + " / " + l.name + " " + l.value);
                // The first lookup after a boot builds the list; the later ones walk that same
                // list.
                EXPECT_EQ(bootparam_get_count(l.name), l.count);
                const char* v = bootparam_get_value(l.name, l.n);
                ASSERT_NE(v, nullptr);
                EXPECT_STREQ(v, l.nth);
                EXPECT_EQ(bootparam_exists(l.name, l.value), l.exists);
            }
        });
    }
}

// Each of these calls returns on its argument check, before the list is parsed or a string
// compared.
TEST(Bootparam, NullArgumentsNeverFail)
{
    sim::run_in_task([] {
        boot_with(tag_list().core().cmdline("a=b").end());
        EXPECT_EQ(bootparam_get_count(nullptr), -1);
        EXPECT_STREQ(bootparam_get_value(nullptr, 1), "");
        EXPECT_EQ(bootparam_exists(nullptr, "b"), 0);
        EXPECT_EQ(bootparam_exists("a", nullptr), 0);
        EXPECT_EQ(bootparam_exists("a", ""), 0);
    });
}

// A new boot forgets the list of the one before.
TEST(Bootparam, EachBootParsesItsOwnLine)
{
    sim::run_in_task([] {
        boot_with(tag_list().core().cmdline("usb=disable").end());
        EXPECT_EQ(bootparam_exists("usb", "disable"), 1);
    });
    // Copying the new line clears the parsed mark and the list head. Without that, this lookup
    // would walk the nodes of the earlier boot, whose pool has been set up anew since.
    sim::run_in_task([] {
        boot_with(tag_list().core().cmdline("ui=disable").end());
        EXPECT_EQ(bootparam_exists("usb", "disable"), 0);
        EXPECT_EQ(bootparam_exists("ui", "disable"), 1);
    });
}

} // namespace bootparam_test
