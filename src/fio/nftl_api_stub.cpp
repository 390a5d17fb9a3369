// Stand-in for the NAND partition API until the internal drives exist: there is no translation-
// layer partition to erase, so a low-level format option fails.
#include "src/fio/fat_format.h"

int nftl_api_erase_partition(int, int) { return -1; }
