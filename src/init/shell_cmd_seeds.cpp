/*
 * Holds the shell's test-command records in one static array and links them in place, so the list
 * needs no allocation.
 */
#include "src/init/shell_cmd_seeds.h"

#include "src/comsvc/shell/tavsh_test_cmd.h"
#include "src/iav/iav_info.h"
#include "src/mw/aaa/img_tune_cmd.h"

namespace {

test_cmd_node_t seeds[] = {
    {TEST_CMD_MAGIC, "help", test_help, nullptr},
    {TEST_CMD_MAGIC, "iavinfo", cmd_iavinfo, nullptr},
    {TEST_CMD_MAGIC, "app", test_app, nullptr},
    {TEST_CMD_MAGIC, "img", t_img, nullptr},
    {0, nullptr, nullptr, nullptr},
};

} // namespace

test_cmd_node_t* test_cmd_list_chain(test_cmd_node_t* first)
{
    // "img" ends up pointing at the zero-magic record, not at null, so a walk must stop on the
    // magic.
    for (test_cmd_node_t* n = first; n->magic == TEST_CMD_MAGIC; ++n)
        n->next = n + 1;
    return first;
}

void test_cmd_list_init() { test_cmd_list_chain(seeds); }

test_cmd_node_t* test_cmd_list_head() { return seeds; }
