// The tables and the AE histogram as the tuning command shows them on the console.
#include "src/comsvc/printk.h"
#include "src/mw/aaa/adj.h"

// A kind other than ADJ_KIND_STILL prints the video table, the same choice adj_table() makes.
void adj_print_tables(int kind)
{
    const char* name = kind == ADJ_KIND_STILL ? "still" : "video";
    adj_table_t& t = adj_table(kind);
    printk("%s_noise_table:", name);
    // The count is clamped to 1..16, so a zero or oversized count byte still prints existing rows.
    const unsigned rows = adj_noise_rows_in_use(t);
    for (unsigned r = 0; r < rows; r++) {
        const adj_noise_t n = adj_noise_from_bytes(adj_noise_row(t, r));
        printk("%2u: %4d %4d %4d %5d  %4d %4d %5d  %3d %3d  %3d %5d  %3d %3d", r, n.cfa1, n.cfa2, n.cfa3, n.cfa_level,
               n.sharp1, n.sharp2, n.sharp_level, n.bw1, n.bw2, n.bpc, n.black, n.yuv1, n.yuv2);
    }
    // The newline is part of the title's own log entry, not an entry of its own.
    printk("\n%s_color_table:", name);
    for (unsigned r = 0; r < ADJ_COLOR_ROWS; r++) {
        const adj_color_t c = adj_color_from_bytes(adj_color_row(t, r));
        printk("%u: %5d %5d  %6d %6d %6d  %6d %6d %6d  %6d %6d %6d", r, c.key_r, c.key_b, c.m[0], c.m[1], c.m[2],
               c.m[3], c.m[4], c.m[5], c.m[6], c.m[7], c.m[8]);
    }
    // Ends the printout with an empty log entry.
    printk("%s", "");
}

void adj_print_histogram(int lo0, int hi0, int lo1, int hi1)
{
    adj_histogram_t h;
    adj_read_histogram(&h);
    printk("rows : %5d, columns : %5d", h.rows, h.cols);
    for (uint16_t b : h.bins)
        printk("%5d", b);
    // Each sum reads the histogram afresh instead of using h, and is taken over entries clamped to
    // 0..255.
    printk("sum_0 : %5d, sum_1 : %5d", int(adj_hist_sum(lo0, hi0)), int(adj_hist_sum(lo1, hi1)));
}
