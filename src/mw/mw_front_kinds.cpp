// Registration rules shared by the module fronts.
#include "src/mw/mw_front_kinds.h"

#include "src/comsvc/printk.h"

// Registers operation tables, either in a list where the position serves as id or in a single
// slot, and forwards commands to them. Registration runs the table's init first and stores the
// table only if that succeeds, so a forwarded command reaches only tables that were brought up.
// Forwarding to an unknown id, an empty slot or a table without func returns -1.
int mw_list_register(const mw_list_ref_t& list, const mw_ops_t* ops, mw_arg_t id_out)
{
    auto* id = reinterpret_cast<int32_t*>(id_out);
    if (list.count >= list.limit) {
        printk("%s", list.too_many);
        return -1;
    }
    if (!ops || !ops->init) {
        // A table without init cannot be brought up; it gets the failed id.
        if (id)
            *id = -1;
        return -1;
    }
    const int rval = ops->init();
    if (rval < 0) {
        if (id)
            *id = -1;
        return rval;
    }
    if (id)
        *id = list.count;
    // Stored at the index just given out as id; a failed init returns earlier and uses up no id.
    list.tables[list.count] = ops;
    ++list.count;
    return rval;
}

const mw_ops_t* mw_list_at(const mw_list_ref_t& list, mw_arg_t id)
{
    // Ids arrive as 32-bit words; -1 (the failed id) and anything past the count are unknown.
    const auto n = static_cast<int32_t>(static_cast<uint32_t>(id));
    if (n < 0 || n >= list.count)
        return nullptr;
    return list.tables[n];
}

int mw_list_forward(const mw_list_ref_t& list, mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    const mw_ops_t* ops = mw_list_at(list, p1);
    if (!ops || !ops->func)
        return -1;
    return ops->func(code, p1, p2);
}

int mw_single_register_once(const mw_ops_t*& slot, const mw_ops_t* ops, const char* refusal)
{
    if (slot) {
        if (refusal)
            printk("%s", refusal);
        return -1;
    }
    if (!ops || !ops->init)
        return -1;
    const int rval = ops->init();
    if (rval >= 0)
        slot = ops;
    return rval;
}

int mw_single_register_replace(const mw_ops_t*& slot, const mw_ops_t* ops)
{
    if (!ops || !ops->init)
        return -1;
    const int rval = ops->init();
    // Only -1 keeps the old table here: an init that returns -2 still replaces it, unlike in
    // mw_single_register_once().
    if (rval != -1)
        slot = ops;
    return rval;
}

int mw_single_forward(const mw_ops_t* slot, mw_cmd_t code, mw_arg_t p1, mw_arg_t p2, const char* absent)
{
    if (!slot || !slot->func) {
        if (absent)
            printk("%s", absent);
        return -1;
    }
    return slot->func(code, p1, p2);
}
