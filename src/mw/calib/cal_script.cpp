// The calibration script: the first command line of a card file, read through small character
// streams and cut into tokens, then parsed into a command code and sixteen numbers. The file
// comes from a card, so every token and count is bounded: a line that does not fit the slots is
// refused, never written past them.
#include <algorithm>
#include <array>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/calib/cal.h"

namespace {

// Reads one command line at a time from a file or from memory and turns it into a code and
// parameters. Characters pass through a one-character push-back slot per stream into
// cal_read_line_tokens, which fills the shared token slots; cal_parse_command then interprets
// whatever line was read last, so the two must be called in that order. cal_run_script does the
// whole sequence for a card file and keeps the outcome for the timer's run. All of it works on one
// shared state, so only one line exists at a time.
constexpr unsigned TOKENS = 16;
constexpr unsigned TOKEN_CHARS = 19;
constexpr unsigned FILE_STREAMS = 3;
// Number 3 has no source behind it and reads as ended.
constexpr int MEMORY_STREAM = 4;
constexpr uint32_t STREAM_BUFFER = 100;

struct sys_name_t {
    char text[16];
};
constexpr sys_name_t SYS_COMMANDS[] = {{"status"}, {"reset"}};

struct file_stream_t {
    ff_file_t* file = nullptr;
    std::array<char, STREAM_BUFFER> buffer{};
    uint32_t unread = 0;
    uint32_t pos = 0;
};

struct script_state_t {
    uint8_t code = 0;
    std::array<uint16_t, CAL_PARAMS> params{};
    std::array<std::array<char, TOKEN_CHARS + 1>, TOKENS> tokens{};
    unsigned token_count = 0;
    bool overflow = false; // the line read last did not fit the slots
    std::array<file_stream_t, FILE_STREAMS> files{};
    const char* mem = nullptr;
    size_t mem_len = 0, mem_pos = 0;
    uint32_t stream0_chars = 0;
    int pushed[MEMORY_STREAM + 1] = {-2, -2, -2, -2, -2}; // a character read ahead (-2: none)
};
script_state_t s;

int raw_getc(int stream)
{
    if (stream == MEMORY_STREAM) {
        // The end is reported once and the position goes back to the start, so a further read
        // begins the same data again.
        if (!s.mem || s.mem_pos >= s.mem_len) {
            s.mem_pos = 0;
            return -1;
        }
        return uint8_t(s.mem[s.mem_pos++]);
    }
    if (stream < 0 || stream >= int(FILE_STREAMS))
        return -1;
    file_stream_t& f = s.files[size_t(stream)];
    // Refills only when the buffer is used up; a read error and the end of the file both come back
    // as -1.
    if (f.unread == 0) {
        if (!f.file)
            return -1;
        const int n = ff_fread(f.buffer.data(), 1, STREAM_BUFFER, f.file);
        if (n <= 0)
            return -1;
        f.unread = uint32_t(std::min<int>(n, int(STREAM_BUFFER)));
        f.pos = 0;
    }
    --f.unread;
    if (stream == 0)
        ++s.stream0_chars;
    return uint8_t(f.buffer[f.pos++]);
}

int next_char(int stream)
{
    if (stream >= 0 && stream <= MEMORY_STREAM && s.pushed[stream] != -2) {
        const int c = s.pushed[stream];
        s.pushed[stream] = -2;
        return c;
    }
    return raw_getc(stream);
}

// There is one slot per stream, so a second push-back before a read replaces the first.
void push_back(int stream, int c)
{
    if (stream >= 0 && stream <= MEMORY_STREAM)
        s.pushed[stream] = c;
}

// The last test takes in tabs and other control codes below 10. Line ends are 10 and 13, and the
// reader handles them before asking here.
bool separator(int c) { return c == ' ' || c == ',' || c == '{' || c == '}' || c < 10; }

// Ends the token being read, if any.
void end_token(unsigned& len)
{
    if (len == 0)
        return;
    // An overlong token has a length above 19, so the terminator is held to the slot's last byte.
    // Tokens beyond the sixteenth are counted but not stored.
    if (s.token_count < TOKENS)
        s.tokens[s.token_count][std::min(len, TOKEN_CHARS)] = 0;
    ++s.token_count;
    len = 0;
}

void add_char(unsigned& len, char c)
{
    if (s.token_count >= TOKENS || len >= TOKEN_CHARS) {
        s.overflow = true;
        // The length still grows, so that end_token sees a token here and counts it, although the
        // character is dropped.
        ++len;
        return;
    }
    s.tokens[s.token_count][len++] = c;
}

int find_name(const char* name, const auto& table)
{
    for (size_t i = 0; i < std::size(table); ++i)
        if (std::strcmp(table[i].text, name) == 0)
            return int(i);
    return -1;
}

void close_stream(int stream)
{
    file_stream_t& f = s.files[size_t(stream)];
    if (f.file)
        ff_fclose(f.file);
    // Resetting the whole stream also drops unread characters, which must not turn up in the next
    // file.
    f = file_stream_t{};
    s.pushed[stream] = -2;
}

// The path as text for the log, from what the file API takes.
void narrow_path(const void* path, char* out, size_t room)
{
    size_t i = 0;
    if (ff_wide()) {
        for (const char16_t* p = static_cast<const char16_t*>(path); *p && i + 1 < room; ++p)
            out[i++] = *p < 0x80 ? char(*p) : '?';
    } else {
        for (const char* p = static_cast<const char*>(path); *p && i + 1 < room; ++p)
            out[i++] = *p;
    }
    out[i] = 0;
}

} // namespace

int cal_stream_getc(int stream) { return next_char(stream); }

void cal_stream_attach_memory(const char* data, size_t size)
{
    s.mem = data, s.mem_len = data ? size : 0, s.mem_pos = 0;
    s.pushed[MEMORY_STREAM] = -2;
}

int cal_read_line_tokens(int stream)
{
    s.token_count = 0;
    s.overflow = false;
    for (auto& t : s.tokens)
        t[0] = 0;
    unsigned len = 0;
    for (;;) {
        const int c = next_char(stream);
        if (c < 0) {
            end_token(len);
            return int(std::min(s.token_count, TOKENS));
        }
        if (c == '/') {
            const int d = next_char(stream);
            if (d == '/') {
                // A comment runs to the next carriage return (which then ends the line) or to
                // the end of the data.
                end_token(len);
                int e = 0;
                while ((e = next_char(stream)) >= 0 && e != '\r') {
                }
                // A line holding nothing but a comment is skipped like a blank one, and reading
                // goes on with the next.
                if (e < 0 || s.token_count > 0)
                    return int(std::min(s.token_count, TOKENS));
                continue;
            }
            // The character after a lone slash is handled in the normal way on the next round, be
            // it a separator or a line end. An end of data is pushed back too: the memory stream
            // has already gone back to its start, and a fresh read would begin it again.
            push_back(stream, d);
            add_char(len, '/');
            continue;
        }
        if (c == '\n' || c == '\r') {
            end_token(len);
            // Blank lines are passed over. After a line ended by a carriage return and a line
            // feed, the line feed is left for the next call, which skips it here.
            if (s.token_count > 0)
                return int(std::min(s.token_count, TOKENS));
            continue;
        }
        if (separator(c)) {
            end_token(len);
            continue;
        }
        add_char(len, char(c));
    }
}

int32_t cal_atoi(const char* text)
{
    if (!text)
        return 0;
    bool negative = false;
    if (*text == '-') {
        negative = true;
        ++text;
    }
    uint32_t base = 10;
    if (text[0] == '0' && text[1] == 'x') {
        base = 16;
        text += 2;
    }
    uint32_t v = 0;
    for (; *text; ++text) {
        const uint8_t c = uint8_t(*text);
        // Digits lose 48 and capital letters 55, so 'A' counts as 10 and 0x1F gives 1 * 16 + 15 =
        // 31.
        v = v * base + (c <= '9' ? uint32_t(c) - '0' : uint32_t(c) - 55);
    }
    // Worked out unsigned, so large numbers wrap round. As a parameter, -1 is cut to 16 bits and
    // becomes 65535.
    return int32_t(negative ? 0u - v : v);
}

int cal_find_site(const char* name, uint8_t* site)
{
    for (unsigned i = 0; i < CAL_SITES; ++i) {
        if (std::strcmp(cal_site_name(i), name) == 0) {
            if (site)
                *site = uint8_t(i);
            return 0;
        }
    }
    return -1;
}

int cal_find_sys_command(const char* name, uint8_t* code)
{
    const int i = find_name(name, SYS_COMMANDS);
    if (i < 0)
        return -1;
    // The table's order must follow the codes, which count up from CAL_CMD_STATUS.
    if (code)
        *code = uint8_t(CAL_CMD_STATUS + i);
    return 0;
}

int cal_parse_command(uint8_t* code, uint16_t params[CAL_PARAMS])
{
    const unsigned n = std::min(s.token_count, TOKENS);
    // A cut token could still match a name or give a wrong number, so an overflow refuses the
    // whole line.
    if (s.overflow || n < 2 || std::strcmp(s.tokens[0].data(), "cal") != 0)
        return -1;
    uint8_t site = 0;
    if (cal_find_site(s.tokens[1].data(), &site) == 0 && site != CAL_SITE_ALL) {
        // With sixteen tokens, two of them the word cal and the site, a line can set at most 14
        // parameters. The rest keep what the caller put there, which is why cal_run_script zeroes
        // them first.
        for (unsigned i = 2; i < n && i - 2 < CAL_PARAMS; ++i)
            params[i - 2] = uint16_t(cal_atoi(s.tokens[i].data()));
        *code = site;
        return 0;
    }
    uint8_t sys = 0;
    if (cal_find_sys_command(s.tokens[1].data(), &sys) != 0)
        return -1;
    uint8_t named = 0;
    // A system command takes a site's name rather than a number; if it is absent or unknown, site
    // 0 is used.
    params[0] = n > 2 && cal_find_site(s.tokens[2].data(), &named) == 0 ? named : 0;
    *code = sys;
    return 0;
}

int cal_run_script(const void* path)
{
    char name[64];
    narrow_path(path, name, sizeof name);
    ff_stat_t st{};
    if (!path || ff_fstat(path, &st) < 0 || st.size == 0) {
        printk("NO Cal.txt EXISTS !!!");
        return -1;
    }
    // The mode string has to be of the same character width as the path.
    ff_file_t* f = ff_fopen(path, ff_wide() ? static_cast<const void*>(u"r") : "r");
    if (!f) {
        printk("Open file error : %s", name);
        return -1;
    }
    // Closes a file left on the stream before the new one takes its place. From then on the stream
    // owns the handle, and the close further down releases it whether or not the line parsed.
    close_stream(0);
    s.files[0].file = f;
    s.stream0_chars = 0;
    s.params.fill(0);
    cal_read_line_tokens(0);
    const int rval = cal_parse_command(&s.code, s.params.data());
    if (rval != 0)
        printk("[CAL]Unknown cal command");
    else if (s.code < CAL_SITES)
        printk("[CAL]execute cal site:%d(%s)", int(s.code), cal_site_name(s.code));
    else
        printk("[CAL]execute sys command:0x%x(%s)", unsigned(s.code), SYS_COMMANDS[s.code - CAL_CMD_STATUS].text);
    close_stream(0);
    return rval;
}

uint8_t cal_script_code() { return s.code; }
const uint16_t* cal_script_params() { return s.params.data(); }
const char* cal_token(unsigned i) { return i < std::min(s.token_count, TOKENS) ? s.tokens[i].data() : ""; }
