// Task names for diagnostics: one name per task ID 1-96.
#pragma once

#include "sim/kernel/itron.h"

inline constexpr uint32_t TASK_NAME_SIZE = 128;

// Forgets every name (pre-kernel hook).
void task_name_init();
// Names task id (0: the calling task). A null name or an ID outside 1-96 is ignored; the name is
// cut to 127 characters.
void set_task_name(ID id, const char* name);
// The name of task id (0: the calling task), or "?" when it has none.
const char* get_task_name(ID id);
