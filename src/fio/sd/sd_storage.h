// What the storage task does for the two SD card slots (card-manager slots 3 and 11).
#pragma once

// 0 when the card came up, -1 when it failed to initialise (its status is then -2).
int sd_storage_inserted(int scm_slot);
void sd_storage_removed(int scm_slot);
void sd_storage_check_format(int scm_slot);
