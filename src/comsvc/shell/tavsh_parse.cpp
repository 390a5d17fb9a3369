// The command language. A table-free scanner hands tokens to a predictive parser for the grammar
//   script:   optional-newlines list separator
//   list:     pipeline [&] { separator pipeline [&] }      (inside "( )": no final separator)
//   pipeline: command { "|" command }
//   command:  WORD... redirections | "(" list ")" redirections
//           | if script then script [else script] fi | while/until script do script done
// Where a list may either end or go on, it goes on; the first syntax error ends the parse.
// A script file may also end its last statement with the end of the file, and its lines with
// CR LF; a console line keeps to the grammar as it stands.
#include "src/comsvc/shell/tavsh_parse.h"

#include <cstdio>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/shell/tavsh_fs.h"
#include "src/fio/romfs.h"

// Turns command text into a tree of nodes by recursive descent with one token of lookahead. The
// entry points put the text into a pool block, have parse_loaded parse it, and release the block;
// words are copied into the nodes, so the tree outlives the text. The scanner leaves the current
// token in the parse state, and the parse functions test it and call advance to move on. A null
// result travels up through them and ends the parse. The caller owns a returned tree and gives it
// back with tavsh_tree_free.
tavsh_parse_counters_t tavsh_parse_counters;

namespace {

// A single-character token is its own byte value, 0 to 255, so the named tokens start above that
// range and cannot collide with one.
enum token : int {
    T_EOF = 0,
    T_IF = 258,
    T_THEN = 259,
    T_ELSE = 260,
    T_FI = 261,
    T_WHILE = 262,
    T_UNTIL = 263,
    T_DO = 264,
    T_DONE = 265,
    T_APPEND = 266,
    T_WORD = 267,
};

struct keyword_t {
    const char* text;
    int tok;
};
constexpr keyword_t KEYWORDS[] = {
    {"if", T_IF},   {"then", T_THEN}, {"else", T_ELSE}, {"fi", T_FI},
    {"while", T_WHILE}, {"until", T_UNTIL}, {"do", T_DO}, {"done", T_DONE},
};

constexpr int MSG_SIZE = 256;
constexpr int TOKEN_TEXT_MAX = 1024;

// Holds the outcome of the latest parse. tavsh_parse_msg hands out this very buffer, so the next
// parse changes the text behind a kept pointer.
char message[MSG_SIZE] = "ok";

struct parse_state {
    const char* in = nullptr;
    size_t len = 0;
    size_t pos = 0;
    int line = 1;
    // The token read but not yet consumed. Its spelling is in text, which the next advance
    // overwrites, so the parser has to copy a word before it moves on.
    int tok = T_EOF;
    char text[TOKEN_TEXT_MAX + 1] = {};
    int depth = 0;
    bool failed = false;
    // A script file rather than a console line: written on a PC it may end its lines with CR LF
    // and its last line with nothing at all.
    bool file = false;
    // The nodes made so far. A failed parse frees them from this table, because nodes not yet
    // linked to a parent could not be reached through a tree.
    tavsh_node_t* nodes[TAVSH_PARSE_MAX_NODES] = {};
    int node_count = 0;
};

// The parse in progress. Every shell task runs at one priority and a parse never waits, so one
// parse runs to its end before another starts.
parse_state* cur = nullptr;

bool word_char(char c, bool first)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    if (c == '#')
        return !first;
    // strchr also finds the terminating zero of the set, so a zero byte has to be ruled out
    // separately.
    return std::strchr("!$%*+,-./:=?\\_~@", c) != nullptr && c != '\0';
}

void set_text(parse_state& p, const char* from, size_t n)
{
    if (n > TOKEN_TEXT_MAX)
        n = TOKEN_TEXT_MAX;
    std::memcpy(p.text, from, n);
    p.text[n] = '\0';
}

void record(parse_state& p, const char* reason)
{
    // The longest text fits the buffer: 5 for "line ", 10 digits, 2, 21 for "parser stack
    // overflow", 2, 200 and 1 make 241 characters.
    std::snprintf(message, sizeof message, "line %d: %s '%.200s'", p.line, reason, p.text);
}

int scan(parse_state& p)
{
    for (;;) {
        if (p.pos >= p.len) {
            p.text[0] = '\0';
            return T_EOF;
        }
        const char c = p.in[p.pos];
        if (c == ' ' || c == '\t') {
            ++p.pos;
            continue;
        }
        // In CR CR LF the first CR is followed by neither a line feed nor the end, so it falls
        // through to the single-character case and becomes a syntax error.
        if (c == '\r' && p.file && (p.pos + 1 == p.len || p.in[p.pos + 1] == '\n')) {
            ++p.pos; // the CR of a CR LF line end, or of a last line
            continue;
        }
        if (c == '#') { // a comment: up to the end of the line
            // Stops in front of the line feed, so that it still comes out as a token and ends the
            // statement.
            while (p.pos < p.len && p.in[p.pos] != '\n')
                ++p.pos;
            continue;
        }
        if (c == '\n') {
            ++p.pos;
            ++p.line;
            set_text(p, "\n", 1);
            return '\n';
        }
        if (c == '\'') {
            const size_t start = p.pos;
            size_t q = p.pos;
            // Here q is the index of an opening quote and e looks for its closing one. For
            // 'ab''cd' at index 0, e stops at 3, q becomes 4 and is a quote again, the second
            // round ends with q at 8, and all 8 characters form one token.
            for (;;) {
                size_t e = q + 1;
                while (e < p.len && p.in[e] != '\'' && p.in[e] != '\n')
                    ++e;
                // The unclosed text gives no token and the scan resumes at the line end, so echo
                // 'abc parses as echo alone. The message recorded here is replaced by "ok" if the
                // parse succeeds.
                if (e >= p.len || p.in[e] != '\'') { // no closing quote on this line
                    set_text(p, p.in + start, e - start);
                    record(p, "unterminated string");
                    p.pos = e;
                    break;
                }
                q = e + 1;
                if (q < p.len && p.in[q] == '\'')
                    continue; // directly followed by another quoted string: one token
                set_text(p, p.in + start, q - start);
                p.pos = q;
                return T_WORD;
            }
            continue;
        }
        if (word_char(c, true)) {
            const size_t start = p.pos;
            while (p.pos < p.len && word_char(p.in[p.pos], false))
                ++p.pos;
            set_text(p, p.in + start, p.pos - start);
            // Keywords are recognised in every position, so "echo done" is a syntax error. The
            // spelling must match exactly: doneX is a word, and so is a quoted 'done', which
            // returned earlier with its quotes.
            for (const keyword_t& k : KEYWORDS)
                if (std::strcmp(p.text, k.text) == 0)
                    return k.tok;
            return T_WORD;
        }
        if (c == '>' && p.pos + 1 < p.len && p.in[p.pos + 1] == '>') {
            p.pos += 2;
            set_text(p, ">>", 2);
            return T_APPEND;
        }
        ++p.pos;
        set_text(p, &c, 1);
        // The cast keeps bytes above 127 positive where char is signed: 0xE9 gives 233, not -23.
        return static_cast<unsigned char>(c);
    }
}

void advance(parse_state& p) { p.tok = scan(p); }

tavsh_node_t* fail(parse_state& p, const char* reason = "syntax error")
{
    // Only the first failure writes the message, so later ones cannot hide the place where the
    // parse broke off.
    if (!p.failed) {
        p.failed = true;
        record(p, reason);
    }
    return nullptr;
}

// Copies a token text into a 64-byte field: at most 63 characters, a quoted text unquoted.
void copy_word(char* dst, const char* text)
{
    size_t n = 0;
    if (text[0] == '\'') {
        ++text;
        // Stops at the first closing quote, so the token 'ab''cd' is stored as ab.
        while (text[n] != '\0' && text[n] != '\'' && n < TAVSH_WORD_SIZE - 1)
            ++n;
    } else {
        n = std::strlen(text);
        if (n > TAVSH_WORD_SIZE - 1)
            n = TAVSH_WORD_SIZE - 1;
    }
    std::memcpy(dst, text, n);
    dst[n] = '\0';
}

tavsh_node_t* make(parse_state& p, uint32_t kind)
{
    // Checked before allocating, so that every node made here has a slot in the table and can be
    // freed after a failure.
    if (p.node_count >= TAVSH_PARSE_MAX_NODES)
        return fail(p, "too many commands");
    tavsh_node_t* n = tavsh_node_make(kind);
    if (!n)
        return fail(p, "out of memory");
    p.nodes[p.node_count++] = n;
    return n;
}

// The tokens that can open a command. Lists use this to decide whether to go on after a separator,
// so a new kind of command has to be added here as well.
bool starts_pipeline(int tok) { return tok == T_WORD || tok == '(' || tok == T_IF || tok == T_WHILE || tok == T_UNTIL; }

tavsh_node_t* parse_script(parse_state& p);
tavsh_node_t* parse_pipeline_amp(parse_state& p);

bool redirections(parse_state& p, tavsh_node_t* node)
{
    while (p.tok == '<' || p.tok == '>' || p.tok == T_APPEND) {
        const int kind = p.tok;
        advance(p);
        if (p.tok != T_WORD) {
            fail(p);
            return false;
        }
        // The name is copied before the advance below replaces the text. The setter's result is
        // ignored, so with "a > f1 > f2" the first name stays and the parse goes on.
        if (kind == '<')
            tavsh_node_set_in(node, p.text);
        else if (kind == '>')
            tavsh_node_set_out(node, p.text);
        else
            tavsh_node_set_app(node, p.text);
        advance(p);
    }
    return true;
}

bool expect(parse_state& p, int tok)
{
    if (p.tok != tok) {
        fail(p);
        return false;
    }
    advance(p);
    return true;
}

tavsh_node_t* parse_group_list(parse_state& p)
{
    // A separator in a group promises another pipeline, so "(a;)" fails at the closing
    // parenthesis. One semicolon or a run of line feeds separates two pipelines, but not a
    // semicolon followed by a line feed.
    tavsh_node_t* first = parse_pipeline_amp(p);
    while (first && (p.tok == ';' || p.tok == '\n')) {
        if (p.tok == ';')
            advance(p);
        else
            while (p.tok == '\n')
                advance(p);
        tavsh_node_t* n = parse_pipeline_amp(p);
        if (!n)
            return nullptr;
        tavsh_node_seq_append(first, n);
    }
    return first;
}

tavsh_node_t* parse_command(parse_state& p)
{
    if (p.failed)
        return nullptr;
    if (p.tok == T_WORD) {
        tavsh_node_t* n = make(p, TAVSH_CMD);
        if (!n)
            return nullptr;
        while (p.tok == T_WORD) {
            tavsh_node_add_word(n, p.text);
            advance(p);
        }
        // Words end at the first redirection: in "a > f b" the b is left as the current token and
        // the caller reports it.
        return redirections(p, n) ? n : nullptr;
    }
    if (!starts_pipeline(p.tok))
        return fail(p);
    // Bounds the recursion and with it the use of the task's stack. The count goes up for groups,
    // if and loops, not for simple commands, and level 201 is refused.
    if (++p.depth > TAVSH_PARSE_MAX_DEPTH)
        return fail(p, "parser stack overflow");
    tavsh_node_t* result = nullptr;
    if (p.tok == '(') {
        advance(p);
        tavsh_node_t* list = parse_group_list(p);
        if (list && expect(p, ')')) {
            tavsh_node_t* n = make(p, TAVSH_CMD);
            if (n) {
                n->group = list;
                if (redirections(p, n))
                    result = n;
            }
        }
    } else if (p.tok == T_IF) {
        advance(p);
        // The condition is a full list with its own separator. It ends at then, since that token
        // cannot start a pipeline.
        tavsh_node_t* cond = parse_script(p);
        tavsh_node_t* then_list = cond && expect(p, T_THEN) ? parse_script(p) : nullptr;
        tavsh_node_t* else_list = nullptr;
        bool ok = then_list != nullptr;
        if (ok && p.tok == T_ELSE) {
            advance(p);
            else_list = parse_script(p);
            ok = else_list != nullptr;
        }
        // No redirections are read after fi or done, so "fi > x" leaves the > to the caller as a
        // syntax error.
        if (ok && expect(p, T_FI)) {
            result = make(p, TAVSH_IF);
            if (result) {
                result->body.c.cond = cond;
                result->body.c.then_list = then_list;
                result->body.c.else_list = else_list;
            }
        }
    } else { // while, until
        const uint32_t kind = p.tok == T_WHILE ? TAVSH_WHILE : TAVSH_UNTIL;
        advance(p);
        tavsh_node_t* cond = parse_script(p);
        tavsh_node_t* body = cond && expect(p, T_DO) ? parse_script(p) : nullptr;
        if (body && expect(p, T_DONE)) {
            result = make(p, kind);
            if (result) {
                result->body.c.cond = cond;
                // A loop keeps its body in then_list and leaves else_list null, so tavsh_tree_free
                // treats loops and if alike.
                result->body.c.then_list = body;
            }
        }
    }
    --p.depth;
    return result;
}

tavsh_node_t* parse_pipeline_amp(parse_state& p)
{
    tavsh_node_t* first = parse_command(p);
    while (first && p.tok == '|') {
        advance(p);
        tavsh_node_t* n = parse_command(p);
        if (!n)
            return nullptr;
        tavsh_node_pipe_append(first, n);
    }
    if (first && p.tok == '&') {
        // The flag goes on the first stage and stands for the whole pipeline. The & is no
        // separator: "a & b" is refused, while "a & ; b" is two statements.
        first->background = 1;
        advance(p);
    }
    return first;
}

// optional-newlines, then pipelines each ended by exactly one separator; the list goes on while
// a pipeline can start.
tavsh_node_t* parse_script(parse_state& p)
{
    while (p.tok == '\n')
        advance(p);
    tavsh_node_t* first = nullptr;
    for (;;) {
        tavsh_node_t* n = parse_pipeline_amp(p);
        if (!n)
            return nullptr;
        if (first)
            tavsh_node_seq_append(first, n);
        else
            first = n;
        // Exactly one semicolon is taken. A line feed after it cannot start a pipeline, so the
        // list ends there and the caller finds a token it does not expect.
        if (p.tok == ';') {
            advance(p);
        } else if (p.tok == '\n') {
            while (p.tok == '\n')
                advance(p);
        } else if (p.tok == T_EOF && p.file) {
            return first; // a file's last line needs no end of its own
        } else {
            return fail(p);
        }
        if (!starts_pipeline(p.tok))
            return first;
    }
}

void node_free(tavsh_node_t* n)
{
    // Clears the links too, so the caller must have read whatever it still needs from the node.
    std::memset(n, 0, sizeof *n);
    rel_mpl(MPL_CACHED, n);
    ++tavsh_parse_counters.cmd_frees;
}

tavsh_node_t* parse_loaded(const char* text, size_t len, bool file)
{
    // The state is large (the node table); it lives in pool 1 rather than on a task's stack.
    void* blk = nullptr;
    if (pget_mpl(MPL_CACHED, sizeof(parse_state), &blk) != E_OK) {
        std::snprintf(message, sizeof message, "cannot load text!");
        return nullptr;
    }
    std::memset(blk, 0, sizeof(parse_state));
    parse_state& p = *static_cast<parse_state*>(blk);
    p.in = text;
    p.len = len;
    // The member initialisers do not run for a pool block, so a starting value other than zero has
    // to be set by hand.
    p.line = 1;
    p.file = file;
    cur = &p;
    std::snprintf(message, sizeof message, "ok");
    advance(p);
    tavsh_node_t* root = parse_script(p);
    // The list stops at a token that cannot continue it. For "a; fi" that is fi, which belongs to
    // no open if and is refused here.
    if (root && p.tok != T_EOF)
        root = fail(p);
    if (!root) {
        for (int i = 0; i < p.node_count; ++i)
            node_free(p.nodes[i]);
    } else {
        std::snprintf(message, sizeof message, "ok");
    }
    cur = nullptr;
    rel_mpl(MPL_CACHED, blk);
    return root;
}

} // namespace

tavsh_node_t* tavsh_node_make(uint32_t kind)
{
    void* blk = nullptr;
    if (pget_mpl(MPL_CACHED, sizeof(tavsh_node_t), &blk) != E_OK)
        return nullptr;
    std::memset(blk, 0, sizeof(tavsh_node_t));
    auto* n = static_cast<tavsh_node_t*>(blk);
    n->kind = kind;
    // The argv entries point into the node itself, so a node must not be copied or moved as plain
    // bytes.
    if (kind == TAVSH_CMD)
        for (int i = 0; i < TAVSH_MAX_WORDS; ++i)
            n->argv[i] = n->body.words[i];
    ++tavsh_parse_counters.cmd_mallocs;
    return n;
}

tavsh_node_t* tavsh_node_add_word(tavsh_node_t* node, const char* text)
{
    if (!node)
        node = tavsh_node_make(TAVSH_CMD);
    // Words beyond the limit are dropped without an error. A null return means that a needed node
    // could not be allocated.
    if (!node || node->argc >= TAVSH_NODE_WORDS)
        return node;
    copy_word(node->body.words[node->argc], text);
    ++node->argc;
    return node;
}

namespace {
int set_name(char* field, const char* text)
{
    // The first name wins; a second of the same kind changes nothing and gives -1.
    if (field[0] != '\0')
        return -1;
    copy_word(field, text);
    return 0;
}
} // namespace

int tavsh_node_set_in(tavsh_node_t* node, const char* text) { return set_name(node->in_name, text); }
int tavsh_node_set_out(tavsh_node_t* node, const char* text) { return set_name(node->out_name, text); }
int tavsh_node_set_app(tavsh_node_t* node, const char* text) { return set_name(node->app_name, text); }

void tavsh_node_pipe_append(tavsh_node_t* first, tavsh_node_t* next)
{
    // Callers pass the head each time, so the walk to the end keeps the stages in the order
    // written.
    while (first->pipe_next)
        first = first->pipe_next;
    first->pipe_next = next;
}

void tavsh_node_seq_append(tavsh_node_t* first, tavsh_node_t* next)
{
    while (first->seq_next)
        first = first->seq_next;
    first->seq_next = next;
}

int tavsh_tree_free(tavsh_node_t* node)
{
    // The recursive calls below rely on this for absent children; their -1 is ignored.
    if (!node)
        return -1;
    // The sequence chain iteratively: a long script is a long chain.
    while (node) {
        // Read first, because node_free wipes the node.
        tavsh_node_t* next = node->seq_next;
        if (node->kind == TAVSH_CMD) {
            tavsh_tree_free(node->group);
            tavsh_tree_free(node->pipe_next);
        } else {
            tavsh_tree_free(node->body.c.cond);
            tavsh_tree_free(node->body.c.then_list);
            tavsh_tree_free(node->body.c.else_list);
            tavsh_tree_free(node->pipe_next);
        }
        node_free(node);
        node = next;
    }
    return 0;
}

const char* tavsh_parse_msg() { return message; }

void tavsh_scanner_reset() { cur = nullptr; }

tavsh_node_t* tavsh_parse_text(const char* text, size_t len)
{
    void* buf = nullptr;
    if (!text || pget_mpl(MPL_CACHED, uint32_t(len + 1), &buf) != E_OK) {
        std::snprintf(message, sizeof message, "cannot load text!");
        return nullptr;
    }
    std::memcpy(buf, text, len);
    static_cast<char*>(buf)[len] = '\0';
    tavsh_node_t* root = parse_loaded(static_cast<const char*>(buf), len, false);
    rel_mpl(MPL_CACHED, buf);
    return root;
}

tavsh_node_t* tavsh_parse_file(const char* name)
{
    int load = 0;
    void* buf = nullptr;
    int64_t size = name ? tavsh_fs_size(name) : -1;
    if (!name) {
        load = -1;
    } else if (size < 0) {
        load = -3;
    } else if (pget_mpl(MPL_CACHED, uint32_t(size + 1), &buf) != E_OK) {
        load = -2;
    } else if (tavsh_file_t* f = tavsh_fs_open(name, "r"); !f) {
        load = -3;
    } else {
        int64_t got = 0;
        // A read may deliver less than asked for, so it repeats until the size is reached; an
        // early end or an error makes the load fail.
        while (got < size) {
            const int n = tavsh_fs_read(f, static_cast<char*>(buf) + got, uint32_t(size - got));
            if (n <= 0)
                break;
            got += n;
        }
        tavsh_fs_close(f);
        if (got < size)
            load = -4;
    }
    // The shared exit for failures. buf may already be allocated, for instance when the open
    // failed, and is released here; the message does not tell the codes apart.
    if (load < 0) {
        if (buf)
            rel_mpl(MPL_CACHED, buf);
        std::snprintf(message, sizeof message, "cannot load file '%.200s'!", name ? name : "");
        return nullptr;
    }
    tavsh_node_t* root = parse_loaded(static_cast<const char*>(buf), size_t(size), true);
    rel_mpl(MPL_CACHED, buf);
    return root;
}

tavsh_node_t* tavsh_parse_romfs(const char* name)
{
    int load = 0;
    void* buf = nullptr;
    const int size = name && romfs_exists(name) ? romfs_get_size(name) : -1;
    if (!name)
        load = -1;
    else if (size < 0)
        load = -2;
    else if (size == 0)
        load = -3;
    else if (pget_mpl(MPL_CACHED, uint32_t(size) + 1, &buf) != E_OK)
        load = -4;
    else if (romfs_read(name, buf, uint32_t(size), 0) != size)
        load = -2; // the image could not be read back: as good as not there
    if (load < 0) {
        if (buf)
            rel_mpl(MPL_CACHED, buf);
        std::snprintf(message, sizeof message, "cannot load file '%.200s'!", name ? name : "");
        return nullptr;
    }
    static_cast<char*>(buf)[size] = '\0';
    tavsh_node_t* root = parse_loaded(static_cast<const char*>(buf), size_t(size), true);
    rel_mpl(MPL_CACHED, buf);
    return root;
}
