#include "src/init/shell_cmd_seeds.h"

namespace {

// The shell puts its handlers into these records when it is linked; until then a seed names its
// command and has no handler, and the shell's dispatcher refuses it.
test_cmd_node_t seeds[] = {
    {TEST_CMD_MAGIC, "help", nullptr, nullptr},
    {TEST_CMD_MAGIC, "iavinfo", nullptr, nullptr},
    {TEST_CMD_MAGIC, "app", nullptr, nullptr},
    {TEST_CMD_MAGIC, "img", nullptr, nullptr},
    {0, nullptr, nullptr, nullptr},
};

} // namespace

test_cmd_node_t* test_cmd_list_chain(test_cmd_node_t* first)
{
    for (test_cmd_node_t* n = first; n->magic == TEST_CMD_MAGIC; ++n)
        n->next = n + 1;
    return first;
}

void test_cmd_list_init() { test_cmd_list_chain(seeds); }

test_cmd_node_t* test_cmd_list_head() { return seeds; }
