#include "src/comsvc/bootparam.h"

#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"

namespace {

// The one boot-parameter store.
struct bootparam_store_t {
    uint32_t parsed;
    bootparam_node_t* head;
    uint32_t count;
    char cmdline[BOOTPARAM_CMDLINE_SIZE];
};
bootparam_store_t store;

// Where the boot loader left its tag list; handed over by the reset code before the kernel runs.
uint32_t taglist_phys;

const char empty_value[] = "";

// Tags the walk steps over on its way to the command line.
constexpr std::array<uint32_t, 10> skipped_tags = {
    0x54410002u, 0x54410003u, 0x54410004u, 0x54410005u, 0x54410006u,
    0x54410007u, 0x54410008u, 0x54420005u, 0x41000101u, 0x41000402u,
};

// The tag list lies where the boot loader left it; accept it only inside DRAM.
constexpr uint64_t taglist_lowest = 0xc0000000u;
constexpr uint64_t taglist_highest = 0xc8000000u;

bool read_le32(uint64_t phys, uint32_t* out)
{
    if (phys < taglist_lowest || phys + 4 > taglist_highest || !dram_contains(uint32_t(phys), 4))
        return false;
    const auto* p = static_cast<const uint8_t*>(dram_virt(uint32_t(phys)));
    *out = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return true;
}

bool is_skipped(uint32_t tag)
{
    for (uint32_t t : skipped_tags)
        if (t == tag)
            return true;
    return false;
}

// Finds the command-line tag; returns its address, or 0 when the walk ends without one.
uint64_t find_cmdline_tag(uint64_t list)
{
    uint32_t size = 0;
    uint32_t tag = 0;
    if (!read_le32(list, &size) || !read_le32(list + 4, &tag) || tag != ATAG_CORE)
        return 0;
    // A size of 0 would never advance, so it ends the walk like a bad tag. The address only
    // grows and stays inside DRAM, so the walk always ends.
    for (uint64_t at = list;;) {
        if (size == 0)
            return 0;
        at += uint64_t(size) * 4;
        if (!read_le32(at, &size) || !read_le32(at + 4, &tag))
            return 0;
        if (tag == ATAG_CMDLINE)
            return at;
        if (tag == ATAG_NONE || !is_skipped(tag))
            return 0;
    }
}

void* pool1_get(size_t size)
{
    VP blk = nullptr;
    if (pget_mpl(MPL_CACHED, UINT(size), &blk) != E_OK)
        return nullptr;
    return blk;
}

char* pool1_strdup(const char* s, size_t len)
{
    auto* copy = static_cast<char*>(pool1_get(len + 1));
    if (copy) {
        std::memcpy(copy, s, len);
        copy[len] = '\0';
    }
    return copy;
}

// Appends the values of one word (the text after "=") to node; every piece between commas is a
// value, empty ones included.
bool add_values(bootparam_node_t* node, const char* text)
{
    bootparam_value_t** tail = &node->values;
    for (;;) {
        const char* comma = std::strchr(text, ',');
        size_t len = comma ? size_t(comma - text) : std::strlen(text);
        auto* v = static_cast<bootparam_value_t*>(pool1_get(sizeof(bootparam_value_t)));
        if (!v)
            return false;
        v->value = pool1_strdup(text, len);
        v->next = nullptr;
        if (!v->value)
            return false;
        *tail = v;
        tail = &v->next;
        node->value_count++;
        if (!comma)
            return true;
        text = comma + 1;
    }
}

const bootparam_node_t* find_first(const char* name)
{
    if (store.parsed == 0)
        bootparam_parse();
    for (const bootparam_node_t* n = store.head; n; n = n->next)
        if (std::strcmp(n->name, name) == 0)
            return n;
    return nullptr;
}

} // namespace

void bootparam_set_taglist(uint32_t phys) { taglist_phys = phys; }

void bootparam_copy_cmdline()
{
    std::memset(store.cmdline, 0, sizeof(store.cmdline));
    store.parsed = 0;
    store.head = nullptr;
    store.count = 0;

    const uint64_t list = taglist_phys;
    if (list < taglist_lowest || list > taglist_highest)
        return;
    uint64_t tag = find_cmdline_tag(list);
    if (tag == 0)
        return;

    // The boot loader writes the text length plus 3 into this tag's size word.
    uint32_t size = 0;
    read_le32(tag, &size);
    if (size < 3 || uint64_t(size) - 2 > BOOTPARAM_CMDLINE_SIZE)
        return;
    uint32_t len = size - 3;
    uint64_t text = tag + 8;
    if (text + len > taglist_highest || !dram_contains(uint32_t(text), len))
        return;
    const auto* src = static_cast<const uint8_t*>(dram_virt(uint32_t(text)));
    for (uint32_t i = 0; i < len; i++)
        if (src[i] < 0x20 || src[i] > 0x7e)
            return;
    std::memcpy(store.cmdline, src, len);
}

const char* bootparam_get_cmdline() { return store.cmdline; }

void bootparam_parse()
{
    store.parsed = 1;
    size_t len = std::strlen(store.cmdline);
    char* work = static_cast<char*>(pool1_get(len + 1));
    if (!work)
        return;
    std::memcpy(work, store.cmdline, len + 1);

    bootparam_node_t** tail = &store.head;
    char* save = nullptr;
    for (char* word = strtok_r(work, " ", &save); word; word = strtok_r(nullptr, " ", &save)) {
        char* eq = std::strchr(word, '=');
        size_t name_len = eq ? size_t(eq - word) : std::strlen(word);
        auto* node = static_cast<bootparam_node_t*>(pool1_get(sizeof(bootparam_node_t)));
        if (!node)
            break;
        *node = bootparam_node_t{pool1_strdup(word, name_len), 0, nullptr, nullptr};
        if (!node->name)
            break;
        *tail = node;
        tail = &node->next;
        store.count++;
        if (eq && !add_values(node, eq + 1))
            break;
    }
    rel_mpl(MPL_CACHED, work);
}

int bootparam_get_count(const char* name)
{
    if (!name || !*name)
        return -1;
    const bootparam_node_t* n = find_first(name);
    return n ? int(n->value_count) : -1;
}

const char* bootparam_get_value(const char* name, int n)
{
    if (!name || !*name || n <= 0)
        return empty_value;
    const bootparam_node_t* node = find_first(name);
    if (!node)
        return empty_value;
    const bootparam_value_t* v = node->values;
    for (int i = 1; v && i < n; i++)
        v = v->next;
    return v ? v->value : empty_value;
}

int bootparam_exists(const char* name, const char* value)
{
    if (!name || !*name || !value || !*value)
        return 0;
    if (store.parsed == 0)
        bootparam_parse();
    for (const bootparam_node_t* n = store.head; n; n = n->next) {
        if (std::strcmp(n->name, name) != 0)
            continue;
        for (const bootparam_value_t* v = n->values; v; v = v->next)
            if (std::strcmp(v->value, value) == 0)
                return 1;
    }
    return 0;
}
