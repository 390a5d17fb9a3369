// The command language as a table: inputs and the trees or messages they give, quirks included.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/kernel/harness.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_parse.h"

namespace tavsh_parse_test {

// A tree in a compact text: commands as words joined by blanks inside [], "<f" ">f" ">>f" for
// names, "&" for background, "|" between pipe stages, ";" between statements, "(…)" for groups,
// if/while/until with their parts.
std::string show(const tavsh_node_t* n)
{
    // Chains are followed by loops, the outer one over statements and the inner one over pipe
    // stages. Groups and the parts of compound statements are shown by recursion.
    std::string s;
    for (; n; n = n->seq_next) {
        if (!s.empty())
            s += ";";
        for (const tavsh_node_t* p = n; p; p = p->pipe_next) {
            if (p != n)
                s += "|";
            if (p->kind == TAVSH_CMD) {
                s += "[";
                if (p->group)
                    s += "(" + show(p->group) + ")";
                for (int i = 0; i < p->argc; ++i)
                    s += (i ? " " : "") + std::string(p->argv[i]);
                // Names come out in the fixed order <, >, >>, whatever the input order: "a > f1 >>
                // f2 < f0" shows as [a <f0 >f1 >>f2].
                if (p->in_name[0])
                    s += std::string(" <") + p->in_name;
                if (p->out_name[0])
                    s += std::string(" >") + p->out_name;
                if (p->app_name[0])
                    s += std::string(" >>") + p->app_name;
                s += "]";
            } else {
                // Indexed by the node kind, so it depends on if, while and until having the values
                // 1, 2 and 3. Slot 0 is not used, as commands took the branch above.
                static const char* KIND[] = {"", "if", "while", "until"};
                s += std::string(KIND[p->kind]) + "{" + show(p->body.c.cond) + "}{" + show(p->body.c.then_list) + "}";
                if (p->kind == TAVSH_IF && p->body.c.else_list)
                    s += "{" + show(p->body.c.else_list) + "}";
            }
            // Tested for each stage, which shows where the parser put the flag: "a | b > o &"
            // gives [a]&|[b >o].
            if (p->background)
                s += "&";
        }
    }
    return s;
}

struct parse_case {
    const char* in;
    const char* tree; // nullptr: no tree
    // Compared on success too, where it has to be "ok".
    const char* msg;
};

// Expected trees join words with blanks, so [echo a b c] for echo 'a' 'b c' stands for three
// words, the last being "b c". The row with 20 one-letter words keeps 15 of them, a to o.
const parse_case CASES[] = {
    {"ls", nullptr, "line 1: syntax error ''"},
    {"ls;", "[ls]", "ok"},
    {"ls\n", "[ls]", "ok"},
    {"ls\n\n\n", "[ls]", "ok"},
    {"ls;\n", nullptr, "line 2: syntax error '\n'"},
    {"\n", nullptr, "line 2: syntax error ''"},
    {"a;;", nullptr, "line 1: syntax error ';'"},
    {"\n\nls\n", "[ls]", "ok"},
    {"a & b\n", nullptr, "line 1: syntax error 'b'"},
    {"a &\n", "[a]&", "ok"},
    {"a & ; b\n", "[a]&;[b]", "ok"},
    {"a > f b\n", nullptr, "line 1: syntax error 'b'"},
    {"a > f1 >> f2 < f0\n", "[a <f0 >f1 >>f2]", "ok"},
    {"a > f1 > f2\n", "[a >f1]", "ok"},
    {"if a; then b; fi > x\n", nullptr, "line 1: syntax error '>'"},
    {"(a; b) > x\n", "[([a];[b]) >x]", "ok"},
    {"(a\n)\n", nullptr, "line 2: syntax error ')'"},
    {"(a;)\n", nullptr, "line 1: syntax error ')'"},
    {"echo 'a' 'b c'\n", "[echo a b c]", "ok"},
    {"echo 'ab''cd'\n", "[echo ab]", "ok"},
    {"echo 'abc\n", "[echo]", "ok"},
    {"a\r\n", nullptr, "line 1: syntax error '\r'"},
    {"a | b > o &\n", "[a]&|[b >o]", "ok"},
    {"a b c d e f g h i j k l m n o p q r s t\n", "[a b c d e f g h i j k l m n o]", "ok"},
    {"if a; then b; else c; fi\n", "if{[a]}{[b]}{[c]}", "ok"},
    {"if a\nthen b\nfi\n", "if{[a]}{[b]}", "ok"},
    {"while a; do b; c; done\n", "while{[a]}{[b];[c]}", "ok"},
    {"until a; do b; done\n", "until{[a]}{[b]}", "ok"},
    {"echo done\n", nullptr, "line 1: syntax error 'done'"},
    {"echo doneX ifs\n", "[echo doneX ifs]", "ok"},
    {"echo a#b # comment\n", "[echo a#b]", "ok"},
    {"| a\n", nullptr, "line 1: syntax error '|'"},
    {"echo \"x\"\n", nullptr, "line 1: syntax error '\"'"},
    {"a | b | c;\n", nullptr, "line 2: syntax error '\n'"},
    {"a | b | c\n", "[a]|[b]|[c]", "ok"},
    {"x.tsh; A:\\dir\\f.txt\n", "[x.tsh];[A:\\dir\\f.txt]", "ok"},
};

void start()
{
    printk_shutdown();
    printk_init();
    // The parser takes its state, its text copy and its nodes from the pools, so they must be
    // ready before the first parse. A failed ASSERT leaves only this helper, not the test that
    // called it.
    ASSERT_EQ(mempool_init(), 0);
}

TEST(tavsh_parse, table_of_inputs)
{
    sim::run_in_task([] {
        start();
        for (const parse_case& c : CASES) {
            SCOPED_TRACE(c.in);
            // The counters run on across cases and tests, so each case compares differences rather
            // than totals.
            const uint32_t made = tavsh_parse_counters.cmd_mallocs, freed = tavsh_parse_counters.cmd_frees;
            tavsh_node_t* t = tavsh_parse_text(c.in, std::strlen(c.in));
            if (c.tree) {
                ASSERT_NE(t, nullptr) << tavsh_parse_msg();
                EXPECT_EQ(show(t), c.tree);
                tavsh_tree_free(t);
            } else {
                EXPECT_EQ(t, nullptr) << show(t);
            }
            EXPECT_STREQ(tavsh_parse_msg(), c.msg);
            // Every node made is released, on success (with the tree) and on failure.
            EXPECT_EQ(tavsh_parse_counters.cmd_mallocs - made, tavsh_parse_counters.cmd_frees - freed);
        }
    });
}

TEST(tavsh_parse, long_words_are_cut_and_the_node_table_and_nesting_are_bounded)
{
    sim::run_in_task([] {
        start();
        const std::string word(100, 'w');
        // The semicolon is needed because a console line must end with a separator; the length of
        // 101 includes it.
        tavsh_node_t* t = tavsh_parse_text((word + ";").c_str(), word.size() + 1);
        ASSERT_NE(t, nullptr);
        // The field has 64 bytes and one is for the terminator, so 63 of the 100 letters remain.
        EXPECT_EQ(std::string(t->argv[0]), std::string(63, 'w'));
        tavsh_tree_free(t);

        std::string many;
        // Each line makes one node, so the 1025th command finds the table of 1024 full.
        for (int i = 0; i < 1100; ++i)
            many += "a\n";
        EXPECT_EQ(tavsh_parse_text(many.c_str(), many.size()), nullptr);
        EXPECT_NE(std::string(tavsh_parse_msg()).find("too many commands"), std::string::npos);

        std::string deep;
        // The 201st parenthesis passes the limit of 200. No node exists by then, since a group's
        // node is made after its contents, so the node limit cannot be what stops this parse.
        for (int i = 0; i < 300; ++i)
            deep += "(";
        deep += "a";
        for (int i = 0; i < 300; ++i)
            deep += ")";
        deep += "\n";
        EXPECT_EQ(tavsh_parse_text(deep.c_str(), deep.size()), nullptr);
        // Only part of the message is compared, as it also carries the line and the token.
        EXPECT_NE(std::string(tavsh_parse_msg()).find("parser stack overflow"), std::string::npos);
    });
}

} // namespace tavsh_parse_test
