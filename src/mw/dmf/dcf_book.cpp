// DCF bookkeeping: a root's totals, maps and per-directory counts kept in step with what the card
// holds, object directories, the pending segments of a scan, the size-update ring and the events.
#include <algorithm>
#include <iterator>

#include "src/comsvc/printk.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_wstr.h"

namespace {

// The map and its bit array are two pool blocks, and a failed second allocation gives the first
// back. The length rounds up to whole bytes: four file digits give (9999 + 7) / 8 = 1250 bytes.
// dcf_alloc clears both blocks, so a new map starts with no number set.
dcf_num_map_t* new_map(int file_digits)
{
    auto* m = static_cast<dcf_num_map_t*>(dcf_alloc(sizeof(dcf_num_map_t)));
    if (!m)
        return nullptr;
    m->length = int32_t((dcfu_pow10(file_digits) - 1 + 7) / 8);
    m->bits = static_cast<uint8_t*>(dcf_alloc(uint32_t(m->length)));
    if (!m->bits) {
        dcf_free(m);
        return nullptr;
    }
    return m;
}

// A map that already exists is emptied and kept, so running the setup of a root again does not
// take more pool memory.
bool fill(dcf_num_map_t*& slot, int file_digits)
{
    if (slot) {
        dcfu_reset_map(slot);
        return true;
    }
    slot = new_map(file_digits);
    return slot != nullptr;
}

// Kinds that share a line use the same map; they differ in whether dcfu_add_obj goes on to the
// root's totals. Kinds 0 and 2 have no map and are handled before this is called.
dcf_num_map_t* map_of_kind(dcf_root_t* r, uint32_t kind)
{
    switch (kind) {
    case 1: case 3: return r->work;
    case 4: case 9: return r->cur;
    case 5: case 7: return r->prev;
    case 6: case 8: return r->next;
    case 10: case 11: return r->spare;
    default: return nullptr;
    }
}

bool holds(const dcf_num_map_t* m, uint32_t dir) { return m && m->dir == dir; }

} // namespace

// The root's file_digits must be set first, since it decides the size of each new map. On failure
// the blocks already obtained stay in the root, and a later call carries on from them.
int dcfu_alloc_maps(dcf_root_t* r)
{
    const int F = r->file_digits;
    if (!fill(r->work, F) || !fill(r->cur, F) || !fill(r->prev, F) || !fill(r->next, F))
        return -1;
    // The spare map stays null on smaller memory sizes, so code that walks the maps has to accept
    // a null one.
    if (DCF_MEM_SIZE >= DCF_MEM_FOR_DATES && !fill(r->spare, F))
        return -1;
    if (!r->dir_counts) {
        r->dir_counts = static_cast<uint16_t*>(dcf_alloc(DCF_DIRS * sizeof(uint16_t)));
        if (!r->dir_counts)
            return -1;
    }
    return 0;
}

void dcfu_ring_init(dcf_ring_t* ring)
{
    if (ring)
        *ring = {};
}

// One slot stays unused so that head == tail can only mean empty. With head at 0 the ring is full
// once tail reaches DCF_RING - 1.
int dcfu_ring_push(dcf_ring_t* ring, dcf_obj_id_t index)
{
    if (!ring || ring->tail == (ring->head + DCF_RING - 1) % DCF_RING)
        return -1;
    ring->entry[ring->tail] = index;
    ring->tail = (ring->tail + 1) % DCF_RING;
    return 0;
}

// Only the oldest or the newest entry can be taken out. An index in the middle is left in place
// and gives -1, because removing it would need the entries after it to move.
int dcfu_ring_remove(dcf_ring_t* ring, dcf_obj_id_t index)
{
    if (!ring || ring->head == ring->tail)
        return -1;
    if (ring->entry[ring->head] == index) {
        ring->entry[ring->head] = 0;
        ring->head = (ring->head + 1) % DCF_RING;
        return 0;
    }
    // Adding DCF_RING before the subtraction keeps the unsigned value from wrapping: tail 0 gives
    // DCF_RING - 1.
    const uint32_t newest = (ring->tail + DCF_RING - 1) % DCF_RING;
    if (ring->entry[newest] == index) {
        ring->entry[newest] = 0;
        ring->tail = newest;
        return 0;
    }
    return -1;
}

namespace {

// The total grows even when no map holds the directory; the maps cover single directories, the
// total covers the root.
void add_size_to(dcf_root_t* r, dcf_obj_id_t index, uint64_t size)
{
    const uint32_t dir = dcfu_index_to_dir(index);
    for (dcf_num_map_t* m : {r->work, r->cur, r->next, r->prev})
        if (holds(m, dir))
            m->size += size;
    r->total_size += size;
}

} // namespace

// Each queued object has its size looked up now and added to the root, and to the second root if
// one is given. Only the first root's ring is drained.
int dcfu_flush_size_ring(dcf_root_t* root, dcf_root_t* second)
{
    if (!root)
        return -1;
    dcf_ring_t& ring = root->ring;
    while (ring.head != ring.tail) {
        const dcf_obj_id_t index = ring.entry[ring.head];
        if (index) {
            dcf_ele_info_t info{};
            // A failed lookup ends the flush before the entry is cleared, so that object stays at
            // the head and is tried first next time. The result is still 0.
            if (dcfu_get_obj_info(root, &info, index, nullptr) < 0)
                return 0;
            add_size_to(root, index, info.size);
            if (second)
                add_size_to(second, index, info.size);
        }
        ring.entry[ring.head] = 0;
        ring.head = (ring.head + 1) % DCF_RING;
    }
    return 0;
}

// Kinds 1, 4, 5, 6 and 10 update one map only, kinds 0 and 2 the root only, and kinds 3, 7, 8, 9
// and 11 a map and then the root. The result is -1 for an index outside the root, and 1 when a
// segment or an index refused by the map ends the work early.
int dcfu_add_obj(dcf_root_t* r, dcf_obj_id_t index, uint32_t attr, uint64_t size, uint32_t kind)
{
    if (dcfu_check_index_in(r, index) < 0)
        return -1;
    const bool read_only = attr & 0x01;
    const bool segment = attr & 0x80;
    if (kind != 0 && kind != 2) {
        dcf_num_map_t* m = map_of_kind(r, kind);
        if (!m)
            return 0;
        if (read_only)
            ++m->protect;
        m->size += size;
        if (segment) {
            // A segment's bytes are the object's too, whichever of its files the scan met first.
            if (kind == 3 || kind == 7 || kind == 8 || kind == 9 || kind == 11)
                r->total_size += size;
            return 1;
        }
        // An index the map does not accept leaves the map's count and highest as they were, and is
        // not counted in the root either.
        if (dcfu_map_set_index(m, index) < 0)
            return 1;
        ++m->count;
        if (index > m->highest)
            m->highest = index;
        if (kind == 1 || kind == 4 || kind == 5 || kind == 6 || kind == 10)
            return 0;
        m->dir = dcfu_index_to_dir(index);
        // Kind 3 has just changed the work map, so other maps showing the same directory are
        // brought level with it. The o != m test skips a slot that is the same map.
        if (kind == 3)
            for (dcf_num_map_t* o : {r->cur, r->next, r->prev})
                if (o && o != m && o->dir == m->dir)
                    dcfu_copy_map(o, m);
    }
    r->total_size += size;
    if (segment)
        return 0;
    if (read_only)
        ++r->protect_count;
    ++r->obj_count;
    const uint32_t dir = dcfu_index_to_dir(index);
    // The counts start at DCF_DIR_MIN, so a directory number below it, such as the 0 of a root
    // without directory digits, has no slot.
    if (dir >= uint32_t(DCF_DIR_MIN) && dir <= 999 && r->dir_counts)
        ++r->dir_counts[dir - DCF_DIR_MIN];
    if (index > r->highest)
        r->highest = index;
    if (index > r->cur_index)
        r->cur_index = index;
    if (index < r->lowest || r->lowest == 0)
        r->lowest = index;
    return 0;
}

// Each subtraction is capped at what is there, because the sizes are unsigned: taking 500 from 300
// leaves 0 and not a huge number.
int dcfu_sub_size(dcf_root_t* r, dcf_obj_id_t index, uint64_t size)
{
    if (!r)
        return -1;
    const uint32_t dir = dcfu_index_to_dir(index);
    for (dcf_num_map_t* m : {r->work, r->cur, r->next, r->prev, r->spare})
        if (holds(m, dir))
            m->size -= std::min<uint64_t>(m->size, size);
    r->total_size -= std::min<uint64_t>(r->total_size, size);
    return 0;
}

int dcfu_reset_root_scan(dcf_root_t* r, int keep_cursor)
{
    if (!r)
        return -1;
    if (keep_cursor != 1)
        r->cursor = 0;
    r->highest = 0;
    // One past the highest possible index stands for "no object yet", so the first object added is
    // lower and takes its place. Highest starts at 0 for the same reason.
    r->lowest = r->highest_possible + 1;
    r->dir_count = r->obj_count = r->protect_count = 0;
    r->total_size = 0;
    r->cur_index = 0;
    if (r->dir_counts)
        std::fill(r->dir_counts, r->dir_counts + DCF_DIRS, uint16_t(0));
    dcfu_ring_init(&r->ring);
    // Only the work map is emptied here; the current, next, previous and spare maps keep their
    // contents.
    dcfu_reset_map(r->work);
    return 0;
}

uint32_t dcf_set_dir_files(const dcf_root_group_t* g, const dcf_dirset_t* set, uint32_t dir)
{
    if (!g || !set || dir < uint32_t(DCF_DIR_MIN) || dir > 999)
        return 0;
    // A root of type 3 answers alone when it exists. Otherwise the counts of the set's roots are
    // summed, and a type above 3 ends the list.
    if (g->root[3])
        return g->root[3]->dir_counts ? g->root[3]->dir_counts[dir - DCF_DIR_MIN] : 0;
    uint32_t n = 0;
    for (uint8_t t : set->types) {
        if (t > 3)
            break;
        if (const dcf_root_t* r = g->root[t]; r && r->dir_counts)
            n += r->dir_counts[dir - DCF_DIR_MIN];
    }
    return n;
}

// Gives 0 when the directory was made, 1 when dcfu_check_dir reports 1, -1 when that check fails,
// -3 when the configuration does not allow creation, and -2 for missing data or a failed mkdir.
// The bookkeeping changes only in the first case.
int dcfu_create_obj_dir(dcf_root_group_t* g, dcf_root_t* root, dcf_obj_id_t index)
{
    const dcf_ctrl_t* c = dcf_ctrl();
    if (!c || !root)
        return -2;
    const uint32_t dir = dcfu_index_to_dir(index);
    char16_t path[DCF_PATH_UNITS];
    dcfu_dir_path(root, dir, path, DCF_PATH_UNITS);
    if (!path[0])
        return -2;
    const int st = dcfu_check_dir(path);
    if (st == 1)
        return 1;
    if (st < 0)
        return -1;
    if (!(c->flags & DCF_CFG_MKDIR))
        return -3;
    if (ff_mkdir(path) < 0) {
        printk("dcfu_create_obj_dir:%d: Can not create dir", 1624);
        return -2;
    }
    dcf_dirset_t* set = dcf_root_set(g, root);
    dcfu_dirset_add(set, int(dir));
    // A name part already in the table for this number is kept; the root's own prefix is used only
    // when there is none.
    if (root->dir_digits) {
        const char16_t* part = dcfu_dir_part(dir);
        dcf_dir_table_set(dir, part && part[0] ? part : root->dir_prefix);
    }
    // The new directory belongs to the whole set, so each existing root in it counts one more.
    if (g && set)
        for (uint8_t t : set->types) {
            if (t > 3)
                break;
            if (dcf_root_t* r = g->root[t])
                ++r->dir_count;
        }
    return 0;
}

// ---- Pending segments ---------------------------------------------------------------------------

int dcfu_add_pending(dcf_root_group_t* g, dcf_obj_id_t index, uint64_t size)
{
    // There is one node for each index, so further segments of an object add to its size. Segments
    // of 100 and 50 leave a single node with 150.
    for (dcf_pending_t* n = g->pending; n; n = n->next)
        if (n->index == index) {
            n->size += size;
            return 0;
        }
    auto* n = static_cast<dcf_pending_t*>(dcf_alloc(sizeof(dcf_pending_t)));
    if (!n)
        return -1;
    n->index = index;
    n->size = size;
    // The new node goes to the front; its prev is already null because dcf_alloc clears the block.
    n->next = g->pending;
    if (g->pending)
        g->pending->prev = n;
    g->pending = n;
    return 0;
}

// Taking the size also unlinks and frees the node, so a second call for the same index gives 0
// unless new segments were added in between.
uint64_t check_pending_dcf_ele(dcf_root_group_t* g, dcf_obj_id_t index)
{
    for (dcf_pending_t* n = g->pending; n; n = n->next) {
        if (n->index != index)
            continue;
        const uint64_t size = n->size;
        if (n->prev)
            n->prev->next = n->next;
        else
            g->pending = n->next;
        if (n->next)
            n->next->prev = n->prev;
        dcf_free(n);
        return size;
    }
    return 0;
}

int release_pending_list(dcf_root_group_t* g)
{
    while (g->pending) {
        dcf_pending_t* n = g->pending;
        // The next pointer has to be read before the node is freed.
        g->pending = n->next;
        dcf_free(n);
    }
    return 0;
}

// ---- Deletion bookkeeping -----------------------------------------------------------------------

int del_dcf_ele(dcf_root_t* r, dcf_obj_id_t index, const char16_t* name, uint32_t, uint64_t size)
{
    const dcf_ctrl_t* c = dcf_ctrl();
    if (!r || !c || !name)
        return -1;
    const uint32_t dir = dcfu_index_to_dir(index);
    dcf_num_map_t* held[5] = {};
    int nheld = 0;
    // Sizes come off before the segment test, because a segment has bytes but is not counted as an
    // object. The maps found here are remembered for the later steps.
    for (dcf_num_map_t* m : {r->work, r->cur, r->next, r->prev, r->spare})
        if (holds(m, dir)) {
            m->size -= std::min<uint64_t>(m->size, size);
            held[nheld++] = m;
        }
    r->total_size -= std::min<uint64_t>(r->total_size, size);
    if (dcfu_is_seg_name(r, name))
        return 0;
    // A number the maps holding its directory do not have was never counted: nothing to undo.
    bool known = nheld == 0;
    for (int i = 0; i < nheld; ++i)
        known |= dcfu_map_has_index(held[i], index) == 1;
    if (!known)
        return 0;
    if (r->obj_count)
        --r->obj_count;
    uint16_t* count = dir >= uint32_t(DCF_DIR_MIN) && dir <= 999 && r->dir_counts ? &r->dir_counts[dir - DCF_DIR_MIN] : nullptr;
    if (count && *count)
        --*count;
    // When no object is left in the directory, its removal is queued as an asynchronous operation,
    // with the path cut from the object's full name.
    if ((c->flags & DCF_CFG_ASYNC_DIR) && count && *count == 0) {
        char16_t path[DCF_PATH_UNITS];
        if (dcfu_split_path(name, path, nullptr) < 0)
            printk("del_dcf_ele: Fail to Remove Empty Dir");
        else
            mw_async_op_request(MW_AOP_RMDIR, reinterpret_cast<mw_arg_t>(path), mw_arg_t(r->root_type) | 0x10000u);
    }
    // The bit must be cleared before the new highest is worked out below, or dcfu_map_last could
    // return the deleted number again.
    for (int i = 0; i < nheld; ++i)
        if (dcfu_map_has_index(held[i], index)) {
            dcfu_map_clear(held[i], int(dcfu_index_to_file(index)));
            --held[i]->count;
        }
    // The replacement: the next object of the first map holding the directory, else the previous
    // object of the root.
    dcf_obj_id_t repl = 0;
    if (nheld) {
        const int64_t n = dcfu_map_next_index(held[0], index);
        if (n > 0)
            repl = dcf_obj_id_t(n);
    }
    if (!repl) {
        const int64_t p = dcfu_prev_obj(r, index);
        // A previous object equal to the deleted one does not count as a replacement, so repl
        // stays 0.
        repl = p > 0 && dcf_obj_id_t(p) != index ? dcf_obj_id_t(p) : 0;
    }
    for (int i = 0; i < nheld; ++i)
        if (held[i]->highest == index)
            held[i]->highest = held[i]->count ? dcfu_make_index(dir, uint32_t(std::max(0, dcfu_map_last(held[i])))) : 0;
    if (r->cur_index == index)
        r->cur_index = repl;
    // The cursor moves only when it stood on the deleted object in the work map. Without a
    // replacement in that directory it goes to file number 0 there, which keeps the directory
    // selected.
    if (!(c->flags & DCF_CFG_KEEP_DIR) && nheld && held[0] == r->work && r->cursor == index) {
        if (repl && holds(r->work, dcfu_index_to_dir(repl)))
            r->cursor = repl;
        else
            r->cursor = dcfu_make_index(r->work->dir, 0);
    }
    if (r->highest == index)
        r->highest = r->obj_count ? repl : 0;
    // The lowest object gives way to the one after it: the previous object would wrap to the
    // highest and leave the range wrong.
    if (r->lowest == index) {
        // Only a next object above the deleted index is accepted, since a smaller one means the
        // search wrapped. An empty root goes back to the "no object" value.
        const int64_t n = r->obj_count ? dcfu_next_obj(r, index) : -1;
        r->lowest = n > int64_t(index) ? dcf_obj_id_t(n) : (r->obj_count ? repl : r->highest_possible + 1);
    }
    return 0;
}

// ---- Events -------------------------------------------------------------------------------------

void dcfu_snd_message(uint32_t root_type, uint32_t msg_type)
{
    // Indexed by root type. The codes for types 1 and 2 do not rise in step with the type, so they
    // cannot be computed by addition.
    static constexpr uint32_t TYPE1[3] = {0x40060006u, 0x40060008u, 0x40060007u};
    uint32_t code;
    if (root_type == 0xff) {
        code = msg_type;
    } else if (root_type <= 2) {
        if (msg_type == 1)
            code = TYPE1[root_type];
        else if (msg_type == 4)
            code = 0x40060009u;
        else {
            printk("dcfu_snd_message-%d: invalid msg_type (0x%x)", int(root_type) + 1, unsigned(msg_type));
            return;
        }
    } else {
        printk("dcfu_snd_message: invalid root_type(0x%x)", unsigned(root_type));
        return;
    }
    if (mw_app_callback_t cb = mw_registry().app_callback)
        cb(code);
}

// ---- The object list ----------------------------------------------------------------------------

int dcfu_list_create(dcfu_list_t** out)
{
    if (!out)
        return -1;
    *out = nullptr;
    auto* list = static_cast<dcfu_list_t*>(dcf_alloc(sizeof(dcfu_list_t)));
    if (!list)
        return -1;
    // Room for DCFU_LIST_ENTRIES is taken at once; limit is a separate, adjustable bound that
    // dcfu_list_add can raise without a new allocation.
    list->entries = static_cast<dcfu_list_entry_t*>(dcf_alloc(DCFU_LIST_ENTRIES * sizeof(dcfu_list_entry_t)));
    if (!list->entries) {
        dcf_free(list);
        return -1;
    }
    list->limit = DCFU_LIST_LIMIT;
    *out = list;
    return 0;
}

void dcfu_list_free(dcfu_list_t* list)
{
    if (!list)
        return;
    if (list->entries)
        dcf_free(list->entries);
    dcf_free(list);
}

int dcfu_list_add(dcfu_list_t* list, dcf_obj_id_t index, const char16_t* name, const char16_t* ext, uint8_t kind,
                  uint32_t size, uint8_t type)
{
    if (!list || !list->entries)
        return -1;
    if (list->count >= list->limit || list->count >= DCFU_LIST_ENTRIES) {
        printk("ERROR: Reached the maximun value: %d", int(list->limit));
        return -1;
    }
    dcfu_list_entry_t& e = list->entries[list->count++];
    e = {};
    e.kind = kind;
    e.type = type;
    e.index = index;
    e.size = size;
    // The entry was just cleared and the copy stops one unit short, so a name that is too long is
    // cut and still ends in zero.
    if (name)
        wstr_ncpy(e.name, name, int(std::size(e.name)) - 1);
    if (ext)
        wstr_ncpy(e.ext, ext, int(std::size(e.ext)) - 1);
    // Such an entry raises the limit by one, so it does not use up a place meant for others: at
    // limit 999 it makes the limit 1000. The array size remains the ceiling.
    if ((ext && wstr_icmp(ext, u".thm") == 0) || type == 7)
        list->limit = std::min(list->limit + 1, DCFU_LIST_ENTRIES);
    return 0;
}

int dcfu_list_remove(dcfu_list_t* list, dcf_obj_id_t index)
{
    if (!list || !list->entries)
        return -1;
    dcfu_list_entry_t* end = list->entries + list->count;
    dcfu_list_entry_t* e = std::find_if(list->entries, end, [&](const dcfu_list_entry_t& x) { return x.index == index; });
    if (e == end)
        return -1;
    // The later entries move down one place, so a sorted list stays sorted. Only the first entry
    // with this index goes.
    std::copy(e + 1, end, e);
    --list->count;
    return 0;
}

int dcfu_list_sort(dcfu_list_t* list)
{
    if (!list || !list->entries)
        return -1;
    if (list->count >= 2) {
        const auto by_index = [](const dcfu_list_entry_t& a, const dcfu_list_entry_t& b) { return a.index < b.index; };
        // The heap sort works inside the array and needs no extra memory. Entries with equal
        // indices may end up in any order.
        std::make_heap(list->entries, list->entries + list->count, by_index);
        std::sort_heap(list->entries, list->entries + list->count, by_index);
    }
    // The limit returns to the configured file maximum, which drops the raises made by
    // dcfu_list_add.
    list->limit = dcf_ctrl() ? dcf_ctrl()->max_file_num : DCFU_LIST_LIMIT;
    return 0;
}

