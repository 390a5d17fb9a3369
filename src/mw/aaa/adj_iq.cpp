// The image-quality tuning command ("t img -iq ..."): the AE, ADJ and AWB log switches, the ADJ's
// knee and gamma overrides and the AE histogram print. Words from argument 2 on (after "img" and
// "-iq").
#include <cstdlib>
#include <cstring>

#include "src/mw/aaa/adj.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/awb.h"

namespace {
bool is(const char* word, const char* name) { return word && std::strcmp(word, name) == 0; }
} // namespace

int aaa_iq_command(int argc, char** argv)
{
    if (argc < 3)
        return -1;
    if (is(argv[2], "ae")) {
        if (argc < 4 || !is(argv[3], "video"))
            return -1;
        ae_toggle_log();
        return 0;
    }
    if (is(argv[2], "adj"))
        return adj_iq_command(argc, argv);
    if (is(argv[2], "awb"))
        return awb_iq_command(argc, argv);
    return -1;
}

int adj_iq_command(int argc, char** argv)
{
    if (argc < 4)
        return -1;
    adj_state_t& a = adj_state();
    const char* word = argv[3];
    if (is(word, "video")) {
        a.log ^= 1;
        return 0;
    }
    if (is(word, "ae_histo")) {
        if (argc >= 8)
            adj_print_histogram(std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]));
        return -1;
    }
    if (is(word, "gamma")) {
        a.gamma_override ^= 1;
        return 0;
    }
    if (is(word, "knee")) {
        a.knee_override ^= 1;
        return 0;
    }
    return -1;
}
