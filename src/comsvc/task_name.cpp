#include "src/comsvc/task_name.h"

#include <cstring>

namespace {

char names[TMAX_TSKID][TASK_NAME_SIZE];

// The calling task's ID in either context; 0 when there is none.
ID resolve(ID id)
{
    if (id != 0)
        return id;
    ID self = 0;
    if ((sns_ctx() ? iget_tid(&self) : get_tid(&self)) != E_OK)
        return 0;
    return self;
}

} // namespace

void task_name_init()
{
    for (auto& n : names)
        n[0] = '\0';
}

void set_task_name(ID id, const char* name)
{
    if (!name)
        return;
    id = resolve(id);
    if (id < 1 || id > TMAX_TSKID)
        return;
    // Always terminated: a reader of a 128-character name must not run past its entry.
    std::strncpy(names[id - 1], name, TASK_NAME_SIZE - 1);
    names[id - 1][TASK_NAME_SIZE - 1] = '\0';
}

const char* get_task_name(ID id)
{
    id = resolve(id);
    if (id < 1 || id > TMAX_TSKID || names[id - 1][0] == '\0')
        return "?";
    return names[id - 1];
}
