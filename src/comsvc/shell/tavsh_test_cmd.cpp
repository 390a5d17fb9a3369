// The unit-test list: the static seeds, then the registered nodes newest first, ended by a spare
// node without the magic.
#include "src/comsvc/shell/tavsh_test_cmd.h"

#include <cstdlib>
#include <cstring>

#include "src/comsvc/app_msg.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_test_app.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/init/shell_cmd_seeds.h"
#include "src/ui/display.h"

namespace {

// newest heads the registered nodes, and the last of them leads to spare, whose missing magic ends
// every walk. last_seed is the static seed whose next joins the seeds to newest, so whoever
// changes newest must change that link too.
struct registry_t {
    test_cmd_node_t* newest;
    test_cmd_node_t* last_seed;
    test_cmd_node_t spare;
};
registry_t registry;

struct key_shortcut_t {
    const char* word;
    const char* key;
};
// The right-hand words are looked up again in KEYS by test_app. The two tables differ for "p": "t
// p" sends snap2, code 14, while "t app key p" sends play, code 20.
constexpr key_shortcut_t SHORTCUTS[] = {
    {"u", "up"},   {"d", "down"},  {"l", "left"}, {"r", "right"}, {"rec", "rec"},    {"m", "menu"},
    {"menu", "menu"}, {"mod", "mod"}, {"mode", "mod"}, {"c", "snap2"}, {"p", "snap2"}, {"o", "ok"},
    {"ok", "ok"},  {"del", "del"}, {"delete", "del"},
};

test_cmd_node_t* find_last_seed()
{
    test_cmd_node_t* n = test_cmd_list_head();
    test_cmd_node_t* last = nullptr;
    // Steps through the seeds as an array and not by next, so it stays among the seeds even when
    // the last one already links to registered nodes. The array must end with an entry without the
    // magic; if it holds no seed the result is null.
    for (; n->magic == TEST_CMD_MAGIC; ++n)
        last = n;
    return last;
}

} // namespace

// With both pointers null again, the next registration starts from spare and looks up the last
// seed anew.
void test_cmd_registry_reset() { registry = registry_t{}; }

int test_cmd_register(const char* name, test_cmd_fn handler)
{
    if (!name)
        return -1;
    if (!handler)
        return -2;
    // The first node needs something to point at: spare becomes its next and so the end of the
    // list.
    if (!registry.newest)
        registry.newest = &registry.spare;
    void* node_blk = nullptr;
    void* name_blk = nullptr;
    // The name is copied with its terminator, so the caller's string need not outlive the call.
    const size_t len = std::strlen(name) + 1;
    if (pget_mpl(MPL_CACHED, sizeof(test_cmd_node_t), &node_blk) != E_OK)
        return 0;
    if (pget_mpl(MPL_CACHED, uint32_t(len), &name_blk) != E_OK) {
        // The node block is given back when there is none for the name, so a failed registration
        // keeps no memory.
        rel_mpl(MPL_CACHED, node_blk);
        return 0;
    }
    std::memcpy(name_blk, name, len);
    auto* node = static_cast<test_cmd_node_t*>(node_blk);
    // Every field is filled before the node is linked, so a walk that reaches it finds a valid
    // magic, name, handler and next.
    node->magic = TEST_CMD_MAGIC;
    node->name = static_cast<const char*>(name_blk);
    node->handler = handler;
    node->next = registry.newest;
    loc_cpu();
    if (!registry.last_seed)
        registry.last_seed = find_last_seed();
    registry.newest = node;
    if (registry.last_seed)
        registry.last_seed->next = node;
    unl_cpu();
    return 0;
}

int test_cmd_unregister(const char* name, test_cmd_fn handler)
{
    if (!name || !registry.newest)
        return -1;
    test_cmd_node_t* found = nullptr;
    loc_cpu();
    test_cmd_node_t* prev = nullptr;
    // Starts at newest, so a static seed can never be removed. Name and handler must both match,
    // and of several equal registrations the latest goes first.
    for (test_cmd_node_t* n = registry.newest; n && n->magic == TEST_CMD_MAGIC; prev = n, n = n->next) {
        if (std::strcmp(n->name, name) != 0 || n->handler != handler)
            continue;
        // No predecessor means the newest node is leaving, and then two links lead to it:
        // registry.newest and the last seed's next.
        if (!prev) {
            registry.newest = n->next;
            if (registry.last_seed)
                registry.last_seed->next = n->next;
        } else {
            prev->next = n->next;
        }
        found = n;
        break;
    }
    unl_cpu();
    if (!found)
        return -1;
    // The blocks are released after unlinking, and the name goes first because its address is read
    // from the node.
    rel_mpl(MPL_CACHED, const_cast<char*>(found->name));
    rel_mpl(MPL_CACHED, found);
    return 0;
}

int tavsh_cmd_t(tavsh_ctx_t* ctx, int argc, char** argv)
{
    char app[] = "app", key[] = "key";
    char* rewritten[4] = {};
    char keyname[TAVSH_WORD_SIZE];
    if (argc >= 2 && std::strcmp(argv[0], "t") == 0) {
        // A shortcut such as "t u" is turned into "t app key up" and then dispatched like a typed
        // line; further words are dropped. The new words live in this function's arrays, which
        // last until the handler has returned.
        for (const key_shortcut_t& s : SHORTCUTS) {
            if (std::strcmp(argv[1], s.word) == 0) {
                std::strncpy(keyname, s.key, sizeof keyname - 1);
                keyname[sizeof keyname - 1] = '\0';
                rewritten[0] = argv[0];
                rewritten[1] = app;
                rewritten[2] = key;
                rewritten[3] = keyname;
                argv = rewritten;
                argc = 4;
                break;
            }
        }
    }
    test_cmd_node_t* head = test_cmd_list_head();
    if (argc == 1) {
        tavsh_printf(ctx, "supported test commands:\n");
        for (test_cmd_node_t* n = head; n && n->magic == TEST_CMD_MAGIC; n = n->next)
            tavsh_printf(ctx, "\t%s\n", n->name);
        return 0;
    }
    // The first match wins, so a seed hides a registered command of the same name.
    for (test_cmd_node_t* n = head; n && n->magic == TEST_CMD_MAGIC; n = n->next) {
        if (std::strcmp(n->name, argv[1]) != 0)
            continue;
        if (!n->handler) {
            tavsh_printf(ctx, "%s: test command not found!\n", argv[1]);
            return 0;
        }
        // The handler sees its own name as argv[0]; for "t app key up" test_app gets "app", "key",
        // "up".
        return n->handler(ctx, argc - 1, argv + 1);
    }
    tavsh_printf(ctx, "%s: test command not found!\n", argv[1]);
    return 0;
}

int test_help(tavsh_ctx_t* ctx, int, char**)
{
    tavsh_printf(ctx, "The 't' command is a collection of unit tests.\n");
    return 0;
}

namespace {

struct key_name_t {
    const char* name;
    int code;
};
// Several words may share a code, as "ok" and "set" do with 17. Codes must not be negative, since
// test_app uses -1 for no match.
constexpr key_name_t KEYS[] = {
    {"up", 0},      {"u", 0},     {"down", 1},     {"d", 1},   {"left", 2},  {"l", 2},    {"right", 3},
    {"r", 3},       {"power", 10}, {"reset", 11},  {"record", 12}, {"rec", 12}, {"snap1", 13}, {"snap2", 14},
    {"c", 14},      {"mod", 15},  {"menu", 16},    {"m", 16},  {"ok", 17},   {"set", 17}, {"delete", 38},
    {"del", 38},    {"return", 58}, {"ret", 58},   {"play", 20}, {"p", 20},  {"stop", 21}, {"s", 21},
};

struct app_form_t {
    const char* word;
    int (*run)(tavsh_ctx_t* ctx, int argc, char** argv);
};
// These handlers get the words unchanged, so argv[1] is the form and argv[2] its first parameter.
constexpr app_form_t APP_FORMS[] = {
    {"batch", test_app_batch},     {"nvd", test_app_nvd},         {"stream_thruput", test_app_stream_thruput},
    {"mempool", test_app_mempool}, {"vdspmon", test_app_vdspmon},
};

} // namespace

int test_app(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 2) {
        static constexpr const char* LINES[] = {"\tsleep\n", "\tkey\n",     "\thmi\n",     "\tbatch\n",
                                                "\tnvd\n",   "\tmempool\n", "\tvdspmon\n", "\tptk_lv\n"};
        int r = tavsh_printf(ctx, "t app command parameters:\n");
        for (const char* l : LINES)
            r = tavsh_printf(ctx, "%s", l);
        return r;
    }
    // The forms tested here need a parameter. Without one, "sleep", "hmi", "key" and "ptk_lv" fall
    // through to the not-supported answer at the end.
    if (std::strcmp(argv[1], "sleep") == 0 && argc >= 3)
        return dly_tsk(RELTIM(std::strtoul(argv[2], nullptr, 0)));
    if (std::strcmp(argv[1], "hmi") == 0 && argc >= 3)
        return hmsg_snd(hmsg_t(std::strtoul(argv[2], nullptr, 0)));
    if (std::strcmp(argv[1], "key") == 0 && argc >= 3) {
        int code = -1;
        for (const key_name_t& k : KEYS)
            if (std::strcmp(argv[2], k.name) == 0)
                code = k.code;
        // A word that is no key name is a key code, with its parameter after it.
        long param = 0;
        // Only a numeric code takes a parameter: "key 17 2" posts 17 with 2, while "key ok 2"
        // posts 17 with 0.
        if (code < 0) {
            code = int(std::strtol(argv[2], nullptr, 0));
            param = argc >= 4 ? std::strtol(argv[3], nullptr, 0) : 0;
        }
        button_post_key(uint32_t(code), uint32_t(param));
        return 0;
    }
    if (std::strcmp(argv[1], "ptk_lv") == 0 && argc >= 3) {
        const unsigned long level = std::strtoul(argv[2], nullptr, 0);
        // The unsigned comparison also refuses negative input, since "-1" converts to the largest
        // value.
        if (level > 4) {
            printk(" Don't have this level!");
            return -1;
        }
        return printk_set_level(uint32_t(level));
    }
    if (std::strcmp(argv[1], "csc") == 0 && argc >= 5) {
        const long ch = std::strtol(argv[2], nullptr, 0), from = std::strtol(argv[3], nullptr, 0),
                   to = std::strtol(argv[4], nullptr, 0);
        printk("======> csc ch:%d f_cs:%d t_cs:%d", int(ch), int(from), int(to));
        // The source goes into the upper 16 bits and the target into the lower: from 1 to 2 gives
        // 0x00010002.
        return disp_set_csc(int(ch), uint32_t(to) | uint32_t(from) << 16);
    }
    // Reached only with too few words, because the complete form has returned above.
    if (std::strcmp(argv[1], "csc") == 0) {
        tavsh_printf(ctx, "Usage: t app csc ch f_cs t_cs\n");
        return -1;
    }
    for (const app_form_t& f : APP_FORMS)
        if (std::strcmp(argv[1], f.word) == 0)
            return f.run(ctx, argc, argv);
    tavsh_not_supported();
    return -1;
}
