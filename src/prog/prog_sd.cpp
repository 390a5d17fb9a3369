// Sector media of the programmer. The card host driver is not part of this build yet: the
// sector-media layer reports that it has no medium, and every caller takes its failure path.
#include "src/prog/prog_sd.h"

#include "src/prog/prog_plat.h"

int sm_init_prog(int slot_type)
{
    uart_puts_prog("Secotr-Media initial failure: ");
    uart_put_dec_prog(uint32_t(slot_type));
    uart_puts_prog("\r\n");
    return -1;
}

const sm_entry_t* sm_get_entry_prog(int) { return nullptr; }
bool sm_ready_prog() { return false; }
int sm_read_bytes_prog(uint32_t, uint8_t*, uint32_t) { return -1; }
int sm_write_bytes_prog(uint32_t, const uint8_t*, uint32_t) { return -1; }
int sm_zero_sectors_prog(uint32_t, uint32_t) { return -1; }
