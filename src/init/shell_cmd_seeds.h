// The seed records of the shell's "t" test-command list, chained at start-up.
#pragma once

#include <cstdint>

struct tavsh_ctx_t;

inline constexpr uint32_t TEST_CMD_MAGIC = 0x9385671au;

using test_cmd_fn = int (*)(tavsh_ctx_t* ctx, int argc, char** argv);

struct test_cmd_node_t {
    uint32_t magic;
    const char* name;
    test_cmd_fn handler;
    test_cmd_node_t* next;
};

// Sets each record's next to the record that follows it in memory, for as long as the records
// carry the magic; the first record without it ends the chain. Returns the head.
test_cmd_node_t* test_cmd_list_chain(test_cmd_node_t* first);

// Chains the static seeds "help", "iavinfo", "app" and "img".
void test_cmd_list_init();
// The head of the chained seeds.
test_cmd_node_t* test_cmd_list_head();
