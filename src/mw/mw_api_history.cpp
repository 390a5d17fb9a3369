// Media API: the animated thumbnail scene of recently opened files ("history"). The record and the
// layout arrays belong to the application task, the only caller.
#include <cstring>

#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_util.h"

using mwapi::arg;

namespace {

// Keeps one scene record and sends it to the thumbnail player. Slots hold the paths, g_layout
// holds the rectangles of eight screen positions, and each scene's frames are computed from those
// positions. Opening a file shifts the slots and writes three-frame moves; the other calls write a
// single still frame. Set the layout before opening or showing, because it starts as zeros and
// every rectangle is taken from it. The record is shared by all calls and has no lock.
constexpr mw_cmd_t PLY_HISTORY = 0xc0000228u;
constexpr int POSITIONS = 8;
constexpr int SEND_NOW = 255;

vmp_history_t g_history{};
int32_t g_layout[4][POSITIONS] = {};

int send_history()
{
    return mw_player_cmd(PLY_HISTORY, mw_arg_t(intptr_t(mw_impl_ids().thumb_player)), arg(&g_history));
}

// Copies the path and its value but not the frames, which are rebuilt from the layout after the
// slots have moved.
void move_slot(int to, int from)
{
    std::memcpy(g_history.scene_path[to], g_history.scene_path[from], sizeof g_history.scene_path[to]);
    g_history.scene_value[to] = g_history.scene_value[from];
}

// The slot is zeroed first and at most VMP_PATH_UNITS - 1 units are copied, so a longer path is
// cut but still terminated. A null path leaves an empty slot.
void put_path(int slot, const char16_t* path)
{
    std::memset(g_history.scene_path[slot], 0, sizeof g_history.scene_path[slot]);
    for (int i = 0; path && i < VMP_PATH_UNITS - 1 && path[i]; ++i)
        g_history.scene_path[slot][i] = path[i];
    g_history.scene_value[slot] = 0;
}

void clear_scene(int scene)
{
    for (vmp_history_frame_t& f : g_history.scene_frame[scene]) {
        f.attr = 0;
        f.highlight = 0;
    }
    g_history.selected[scene] = 0;
}

// Three frames from layout position `from` to `to`, the last exactly on the target.
void animate(int scene, int from, int to, uint8_t layer, uint8_t last_layer)
{
    clear_scene(scene);
    for (int f = 0; f < 3; ++f) {
        vmp_history_frame_t& fr = g_history.scene_frame[scene][f];
        for (int w = 0; w < 4; ++w) {
            const int32_t a = g_layout[w][to];
            const int32_t b = g_layout[w][from];
            // Works back from the target, so the division remainder falls into the first step.
            // From 0 to 100 the step is 33 and the frames are 34, 67 and 100.
            fr.rect[w] = a + (f - 2) * ((a - b) / 3);
        }
        fr.layer = f == 2 ? last_layer : layer;
    }
}

void still(int scene, int pos, uint8_t layer)
{
    clear_scene(scene);
    vmp_history_frame_t& fr = g_history.scene_frame[scene][0];
    for (int w = 0; w < 4; ++w)
        fr.rect[w] = g_layout[w][pos];
    fr.layer = layer;
}

void still_layout(int extra)
{
    constexpr uint8_t LAYERS[5] = {2, 3, 4, 3, 2};
    for (int s = 0; s < 5; ++s)
        still(s, s + 1, LAYERS[s]);
    // Order matters when extra is 0: the next line then writes scene 5 again at position 6,
    // replacing this one. Otherwise scene 5 stays at position 7 and scene 6 takes position 6.
    still(5, 7, extra == 1 ? 0 : 15);
    still(extra ? 6 : 5, 6, 1);
    g_history.frame_count = 1;
}

// Sends the still layout with the scene count the extra scene asks for, then puts it back.
int send_still(int extra)
{
    const uint8_t saved = g_history.scene_count;
    g_history.scene_count = extra == 1 ? 6 : 5;
    send_history();
    g_history.scene_count = saved;
    return 0;
}

} // namespace

const vmp_history_t& vmp_play_history() { return g_history; }

int VMP_play_history_reset()
{
    g_history = vmp_history_t{};
    return 0;
}

int VMP_play_history_load(const vmp_history_t* rec)
{
    if (!rec)
        return -1;
    g_history = *rec;
    send_history();
    return 0;
}

int VMP_play_history_set_layout(const int32_t* first, const int32_t* second, const int32_t* third,
                                const int32_t* fourth)
{
    if (!first || !second || !third || !fourth)
        return -1;
    const int32_t* src[4] = {first, second, third, fourth};
    // Each source array must hold at least eight values. The layout lies outside the record, so
    // neither a reset nor a load changes it.
    for (int w = 0; w < 4; ++w)
        std::memcpy(g_layout[w], src[w], sizeof g_layout[w]);
    return 0;
}

int VMP_play_open_with_history(const char16_t* path, mw_arg_t value, int direction, int extra, int send)
{
    // A failed open returns before the record is touched. An empty or null path skips the open but
    // still shifts the slots and inserts an empty one.
    if (path && path[0]) {
        const int r = VMP_play_open_internal(path, value, uint8_t(send), 0);
        if (r != 0)
            return r;
    }
    g_history.scene_count = uint8_t(g_history.scene_count + 1);
    if (direction == 1) {
        // Runs from the top down so that no slot is overwritten before it has been copied.
        for (int i = 6; i >= 0; --i)
            move_slot(i + 1, i);
        put_path(0, path);
    } else {
        // Slot 0 is parked in slot 5 before the shift, so the item leaving the row can still be
        // drawn. Slots A B C D E become B C D E, then the new path, with A in slot 5; the copy the
        // loop puts in slot 4 is overwritten.
        move_slot(5, 0);
        for (int i = 0; i <= 4; ++i)
            move_slot(i, i + 1);
        put_path(4, path);
    }
    int extra_scene = 5;
    if (extra == 0) {
        if (g_history.scene_count > 6)
            g_history.scene_count = 6;
    } else {
        extra_scene = 6;
        if (g_history.scene_count == 5)
            g_history.scene_count = 6;
        if (g_history.scene_count > 7)
            g_history.scene_count = 7;
        // The leaving item moves to slot 6 first, because slot 5 is then reused for a copy of the
        // middle item, slot 2.
        move_slot(6, 5);
        move_slot(5, 2);
    }

    struct move_t {
        int from, to;
        uint8_t layer, last_layer;
    };
    constexpr move_t FORWARD[5] = {{0, 1, 2, 2}, {1, 2, 3, 3}, {2, 3, 3, 4}, {3, 4, 4, 3}, {4, 5, 2, 2}};
    constexpr move_t BACK[5] = {{2, 1, 3, 3}, {3, 2, 5, 4}, {4, 3, 4, 5}, {5, 4, 3, 3}, {6, 5, 2, 2}};
    // Slots have already shifted, so each scene starts at the position its item held before. Going
    // forward, the new item in slot 0 enters from position 0; going back, the new one in slot 4
    // enters from position 6.
    const move_t* moves = direction == 1 ? FORWARD : BACK;
    for (int s = 0; s < 5; ++s)
        animate(s, moves[s].from, moves[s].to, moves[s].layer, moves[s].last_layer);
    const uint8_t hidden = extra == 1 ? 0 : 15;
    // From and to are both position 7, so the scene stands still for all three frames. Without the
    // extra scene, the move below targets scene 5 too and replaces this.
    animate(5, 7, 7, hidden, hidden);
    if (direction == 1)
        animate(extra_scene, 5, 6, 1, 1);
    else
        animate(extra_scene, 1, 0, 1, 1);
    g_history.frame_count = 3;
    if (send == SEND_NOW)
        send_history();
    return 0;
}

int VMP_play_history_open_slot(mw_arg_t value, int slot, int extra)
{
    if (slot < 0 || slot >= VMP_HISTORY_SCENES)
        return -1;
    VMP_play_open_internal(g_history.scene_path[slot], 0, SEND_NOW, value);
    g_history.scene_value[slot] = uint32_t(value);
    still_layout(extra);
    return send_still(extra);
}

int VMP_play_history_select(int scene, int extra)
{
    if (scene < 0 || scene >= VMP_HISTORY_SCENES)
        return -1;
    still_layout(extra);
    // Set after still_layout, which clears the selection and highlight of the scenes it lays out.
    g_history.selected[scene] = 1;
    g_history.scene_frame[scene][0].highlight = 1;
    return send_still(extra);
}

int VMP_play_history_show(int extra)
{
    still_layout(extra);
    // Sends the record with its stored scene count, whereas send_still substitutes a count chosen
    // from extra.
    send_history();
    return 0;
}
