// The command language: scanner, parser and parse-tree nodes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/comsvc/shell/tavsh.h"

inline constexpr int TAVSH_PARSE_MAX_NODES = 1024;
inline constexpr int TAVSH_PARSE_MAX_DEPTH = 200; // nesting of groups and compound statements

struct tavsh_parse_counters_t {
    uint32_t cmd_mallocs;
    uint32_t cmd_frees;
};
extern tavsh_parse_counters_t tavsh_parse_counters;

// Parses text of the given length; the tree, or nullptr with the reason in tavsh_parse_msg().
tavsh_node_t* tavsh_parse_text(const char* text, size_t len);
// Loads and parses a script file of a FAT drive. Script files (here and in the ROM) may end their
// lines with CR LF and their last line with the end of the file.
tavsh_node_t* tavsh_parse_file(const char* name);
// Loads and parses a script of the ROM file system.
tavsh_node_t* tavsh_parse_romfs(const char* name);
const char* tavsh_parse_msg();
int tavsh_tree_free(tavsh_node_t* node);

// Node building, as the parser's actions use it.
tavsh_node_t* tavsh_node_make(uint32_t kind);
tavsh_node_t* tavsh_node_add_word(tavsh_node_t* node, const char* text);
int tavsh_node_set_in(tavsh_node_t* node, const char* text);
int tavsh_node_set_out(tavsh_node_t* node, const char* text);
int tavsh_node_set_app(tavsh_node_t* node, const char* text);
void tavsh_node_pipe_append(tavsh_node_t* first, tavsh_node_t* next);
void tavsh_node_seq_append(tavsh_node_t* first, tavsh_node_t* next);
// Resets the scanner so that its next use starts afresh.
void tavsh_scanner_reset();
