// Start-up registration of the player: the module, its pipe kinds in their fixed order, one
// player of each, their DSP buffer parameters and the container formats each may read.
#pragma once

// Called by mw_register_all. 0, or -1 when the module refused to register.
int plyr_register_all();
