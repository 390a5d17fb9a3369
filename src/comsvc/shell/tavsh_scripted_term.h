// The console the shell's tests type into: bytes queued for the shell to read (a read with a
// time-out waits that long in simulated time when nothing is queued), and everything it printed.
#pragma once

#include <cstdint>
#include <string>

#include "sim/kernel/itron.h"

namespace tavsh_scripted {

struct term_t {
    std::string in;
    size_t rd = 0;
    std::string out;
};
// The terminal the console functions below serve; a test points it at its own.
inline term_t* term = nullptr;

inline int term_getc(uintptr_t, char* c, int timeout)
{
    for (;;) {
        if (term->rd < term->in.size()) {
            *c = term->in[term->rd++];
            return static_cast<unsigned char>(*c);
        }
        if (timeout > 0) {
            dly_tsk(RELTIM(timeout));
            return -1;
        }
        dly_tsk(5);
    }
}
inline int term_putc(uintptr_t, int c, int)
{
    term->out += char(c);
    return 0;
}
inline int term_flush(uintptr_t) { return 0; }

} // namespace tavsh_scripted
