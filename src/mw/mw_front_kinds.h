// The registration kinds the module fronts share.
#pragma once

#include "src/mw/mw_cmd.h"

// A counted list of implementations (monitors, streams, formats, indexes, recorder kinds).
struct mw_list_ref_t {
    int32_t& count;
    const mw_ops_t** tables;
    int limit;
    const char* too_many; // the refusal once the list is full
};

// Registers ops; stores the new id (or -1 when init failed) in *id_out. Answers -1 when the list
// is full, else init's result.
int mw_list_register(const mw_list_ref_t& list, const mw_ops_t* ops, mw_arg_t id_out);
// The table with that id, or null for an id outside 0..count-1.
const mw_ops_t* mw_list_at(const mw_list_ref_t& list, mw_arg_t id);
// Every other code: p1 is the implementation's id; -1 without a call for an unknown id.
int mw_list_forward(const mw_list_ref_t& list, mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);

// A single implementation that refuses a second registration (refusal may be null).
int mw_single_register_once(const mw_ops_t*& slot, const mw_ops_t* ops, const char* refusal);
// A single implementation that a later registration replaces.
int mw_single_register_replace(const mw_ops_t*& slot, const mw_ops_t* ops);
// Forward to a single implementation; -1 with absent (when not null) while none is registered.
int mw_single_forward(const mw_ops_t* slot, mw_cmd_t code, mw_arg_t p1, mw_arg_t p2, const char* absent);
