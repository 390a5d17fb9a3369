// The PictBridge object manager: handles, the object, storage and association registries.
#include "src/usb/pd_object.h"

#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/usb/pd_storage.h"

namespace {

// Keeps three linked lists in one global record: objects, storages and associations, each keyed by
// a 32-bit handle or ID. pd_object_start must run first, as it sets the counters, empties the
// lists and makes the semaphore. Then pd_storage_init registers the root, and files and scripts
// are added, looked up, enumerated and removed by handle or path. An object's storage and parent
// are not stored but worked out from its path on each query. The object routines hold one
// semaphore around their list access, and the path and string helpers at the end supply the owned
// copies the lists keep.
constexpr uint32_t SPACE_FIRST[3] = {0x00000001, 0x40000001, 0x80000001};
constexpr uint32_t SPACE_LAST[3] = {0x3FFFFFFE, 0x7FFFFFFE, 0xFFFFFFFE};

// lock is 0 while no semaphore exists. The values in storages and associations are small cells
// holding one char*, while those in objects are pd_object_t records.
struct pd_objmgr_t {
    uint32_t counter[3];
    pd_list_t objects;
    pd_list_t storages;
    pd_list_t assocs;
    ID lock;
};
pd_objmgr_t g_om{};

// The object lock around one registry access.
class object_lock {
public:
    // Without a semaphore the access simply runs unlocked. The semaphore has a count of one and
    // knows no owner, so a task that already holds it must not build a second object_lock or it
    // waits for itself.
    object_lock() { if (g_om.lock > 0) wai_sem(g_om.lock); }
    ~object_lock() { if (g_om.lock > 0) sig_sem(g_om.lock); }
    object_lock(const object_lock&) = delete;
    object_lock& operator=(const object_lock&) = delete;
};

// One routine serves both kinds: files carry path and texts, scripts carry name and data. The list
// node is not touched, so the caller unlinks it separately.
void release_object(pd_object_t* o)
{
    if (!o)
        return;
    pd_mem_rel(o->path);
    pd_mem_rel(o->name);
    for (char* t : o->text)
        pd_mem_rel(t);
    pd_mem_rel(o->data);
    pd_mem_rel(o);
}

void release_strings(pd_list_t* l)
{
    while (l->head) {
        pd_list_node_t* n = l->head;
        pd_mem_rel(n->value);
        pd_list_unlink(l, n);
    }
}

// Removes every object that matches, under the lock.
template <typename Pred>
void remove_objects(Pred pred)
{
    object_lock lk;
    for (pd_list_node_t* n = g_om.objects.head; n;) {
        // The successor is read first because unlinking releases the node.
        pd_list_node_t* next = n->next;
        auto* o = static_cast<pd_object_t*>(n->value);
        if (pred(*o)) {
            pd_list_unlink(&g_om.objects, n);
            release_object(o);
        }
        n = next;
    }
}

// The caller holds the lock. The comparison is exact, including letter case and separator, and
// entries flagged PD_OBJ_REMOVED still match.
pd_list_node_t* find_file_path(const char* path)
{
    for (pd_list_node_t* n = g_om.objects.head; n; n = n->next) {
        auto* o = static_cast<pd_object_t*>(n->value);
        if (o->kind == PD_KIND_FILE && o->path && std::strcmp(o->path, path) == 0)
            return n;
    }
    return nullptr;
}

// Shared by both push routines. On failure the list is unchanged and the value still belongs to
// the caller, who must release it.
uint32_t insert_node(pd_list_t* l, uint32_t key, void* value, bool front)
{
    if (!l)
        return PD_STRG_BAD_ARG;
    auto* n = static_cast<pd_list_node_t*>(pd_mem_get(sizeof(pd_list_node_t)));
    if (!n)
        return PD_STRG_NO_MEMORY;
    *n = {nullptr, nullptr, key, value};
    if (front) {
        n->next = l->head;
        if (l->head)
            l->head->prev = n;
        else
            l->tail = n;
        l->head = n;
    } else {
        n->prev = l->tail;
        if (l->tail)
            l->tail->next = n;
        else
            l->head = n;
        l->tail = n;
    }
    l->count++;
    return 0;
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

} // namespace

void pd_list_init(pd_list_t* l)
{
    if (l)
        *l = {nullptr, nullptr, 0};
}
uint32_t pd_list_push_front(pd_list_t* l, uint32_t key, void* value) { return insert_node(l, key, value, true); }
uint32_t pd_list_push_back(pd_list_t* l, uint32_t key, void* value) { return insert_node(l, key, value, false); }

// Returns the first match from the head, so with equal keys the entry nearest the front wins.
pd_list_node_t* pd_list_find(const pd_list_t* l, uint32_t key)
{
    for (pd_list_node_t* n = l ? l->head : nullptr; n; n = n->next)
        if (n->key == key)
            return n;
    return nullptr;
}

// Reads the value as a pointer to a char*, which fits both the storage and association cells and
// pd_object_t, whose first field is path. Moving that field would break lookups over objects.
pd_list_node_t* pd_list_find_str(const pd_list_t* l, const char* s)
{
    for (pd_list_node_t* n = l && s ? l->head : nullptr; n; n = n->next) {
        const char* v = n->value ? *static_cast<char* const*>(n->value) : nullptr;
        if (v && std::strcmp(v, s) == 0)
            return n;
    }
    return nullptr;
}

pd_list_node_t* pd_list_find_wstr(const pd_list_t* l, const char16_t* s)
{
    for (pd_list_node_t* n = l && s ? l->head : nullptr; n; n = n->next) {
        const char16_t* v = n->value ? *static_cast<char16_t* const*>(n->value) : nullptr;
        if (!v)
            continue;
        uint32_t i = 0;
        while (v[i] && v[i] == s[i])
            i++;
        // The loop stops at the end of v or at the first difference, so equality here means both
        // strings ended together. For "AB" against "ABC" it stops at 2, where 0 differs from 'C'.
        if (v[i] == s[i])
            return n;
    }
    return nullptr;
}

// A missing neighbour means the node is at an end, so head or tail is moved instead. The node is
// gone afterwards, so read its value and next before the call; it must belong to this list, as
// that is not checked.
void pd_list_unlink(pd_list_t* l, pd_list_node_t* n)
{
    if (!l || !n)
        return;
    (n->prev ? n->prev->next : l->head) = n->next;
    (n->next ? n->next->prev : l->tail) = n->prev;
    l->count--;
    pd_mem_rel(n);
}

uint32_t pd_new_handle(uint32_t space, uint32_t* handle)
{
    if (space > 2 || !handle)
        return PD_STRG_BAD_VALUE;
    uint32_t& c = g_om.counter[space];
    // The counter holds the last handle given and is advanced before use. In space 1 the first
    // handle after a start is 0x40000002; after 0x7FFFFFFE comes 0x40000001. The result is never
    // 0, which lets 0 mean "none" elsewhere. Handles still in use are not checked for after a
    // wrap.
    c = c >= SPACE_LAST[space] ? SPACE_FIRST[space] : c + 1;
    *handle = c;
    return 0;
}

// The next handle is the one after the seed: seeding space 0 with 0x3FFFFFFD gives 0x3FFFFFFE,
// then 0x00000001.
void pd_handle_seed(uint32_t space, uint32_t counter)
{
    if (space <= 2)
        g_om.counter[space] = counter;
}

uint32_t pd_object_start()
{
    // A live semaphore means an earlier start was not ended. The old entries go before the lists
    // are initialised below, since pd_list_init only forgets nodes and does not release them.
    if (g_om.lock > 0) {
        pd_object_remove_all(PD_KIND_FILE | PD_KIND_SCRIPT);
        pd_storage_term();
        release_strings(&g_om.assocs);
    }
    for (int s = 0; s < 3; s++)
        g_om.counter[s] = SPACE_FIRST[s];
    pd_list_init(&g_om.objects);
    pd_list_init(&g_om.storages);
    pd_list_init(&g_om.assocs);
    // A semaphore kept from an earlier start is used again. If creation fails, the lists are
    // already valid and empty but lock stays 0.
    if (g_om.lock <= 0) {
        const T_CSEM c{TA_TFIFO, 1, 1};
        const ER_ID id = acre_sem(&c);
        if (id <= 0)
            return PD_STRG_NO_MEMORY;
        g_om.lock = id;
    }
    return 0;
}

// The objects are removed while the semaphore still exists, because that step takes it. Clearing
// lock afterwards turns object_lock into a no-op until the next start.
void pd_object_end()
{
    pd_object_remove_all(PD_KIND_FILE | PD_KIND_SCRIPT);
    pd_storage_term();
    release_strings(&g_om.assocs);
    pd_list_init(&g_om.objects);
    if (g_om.lock > 0)
        del_sem(g_om.lock);
    g_om.lock = 0;
}

// Replaces any storage registered before. Only the drive letter is taken from first_path:
// "E:\DCIM\A.JPG" gives the root "E:\", and a path without a colon in second place leaves "D:\".
uint32_t pd_storage_init(const char* first_path)
{
    pd_storage_term();
    char* root = nullptr;
    if (pd_str_dup(&root, "D:\\") != 0)
        return PD_STRG_STORAGE_SETUP;
    if (first_path && first_path[0] && first_path[1] == ':')
        root[0] = first_path[0];
    // The registry's values start with their string, as the string lookups expect.
    auto* cell = static_cast<char**>(pd_mem_get(sizeof(char*)));
    if (!cell) {
        pd_mem_rel(root);
        return PD_STRG_STORAGE_SETUP;
    }
    *cell = root;
    if (pd_list_push_back(&g_om.storages, PD_STORAGE_ID, cell) != 0) {
        pd_mem_rel(root);
        pd_mem_rel(cell);
        pd_storage_term();
        return PD_STRG_STORAGE_SETUP;
    }
    return 0;
}

void pd_storage_term()
{
    while (g_om.storages.head) {
        pd_list_node_t* n = g_om.storages.head;
        auto* cell = static_cast<char**>(n->value);
        // Release runs from the inside out: the string, the cell that points to it, then the node.
        pd_mem_rel(*cell);
        pd_mem_rel(cell);
        pd_list_unlink(&g_om.storages, n);
    }
}

// The record is built completely before the lock is taken, so a failed copy leaves the registry as
// it was. An entry with the same path is replaced and its handle stops resolving; a removed mark
// goes with it.
uint32_t pd_object_add_file(const char* path, uint32_t type, const pd_object_t* like, uint32_t* handle)
{
    if (!path || !path[0])
        return PD_API_BAD_ARG;
    auto* o = static_cast<pd_object_t*>(pd_mem_get(sizeof(pd_object_t)));
    if (!o)
        return PD_API_NO_MEMORY;
    *o = {};
    o->value = 1;
    o->kind = PD_KIND_FILE;
    o->type = type;
    bool ok = pd_str_dup(&o->path, path) == 0;
    for (int i = 0; ok && like && i < 4; i++)
        if (like->text[i])
            ok = pd_str_dup(&o->text[i], like->text[i]) == 0;
    if (!ok) {
        release_object(o);
        return PD_API_NO_MEMORY;
    }
    object_lock lk;
    pd_new_handle(0, &o->handle);
    // path and like may belong to the old entry, because both have been copied by now and path is
    // not read again after the release.
    if (pd_list_node_t* old = find_file_path(path)) {
        release_object(static_cast<pd_object_t*>(old->value));
        pd_list_unlink(&g_om.objects, old);
    }
    if (pd_list_push_back(&g_om.objects, o->handle, o) != 0) {
        release_object(o);
        return PD_API_NO_MEMORY;
    }
    if (handle)
        *handle = o->handle;
    return 0;
}

// Takes the caller's record without keeping any pointer from it, since pd_object_add_file copies
// the path and texts.
uint32_t PD_AddImageInfo(pd_image_info_t* info)
{
    if (!info || !info->path)
        return PD_API_BAD_ARG;
    char narrow[512];
    const char* path = static_cast<const char*>(info->path);
    if (pd_get_wide_paths()) {
        const auto* w = static_cast<const char16_t*>(info->path);
        uint32_t i = 0;
        // Keeps the low byte of each UTF-16 unit and leaves room for the terminator, so a path
        // longer than 511 units is cut there.
        for (; w[i] && i + 1 < sizeof narrow; i++)
            narrow[i] = char(w[i] & 0xff);
        narrow[i] = 0;
        path = narrow;
    }
    if (!path[0])
        return PD_API_BAD_ARG;
    pd_object_t like{};
    // The cast only fits the field type; like is passed as const and its texts are just copied.
    for (int i = 0; i < 4; i++)
        like.text[i] = const_cast<char*>(info->text[i]);
    uint32_t h = 0;
    const uint32_t rc = pd_object_add_file(path, info->type, &like, &h);
    // pd_object_add_file sets value to 1, so the caller's value is written afterwards. The lookup
    // takes the lock itself, which the add has already given back.
    if (rc == 0)
        if (pd_object_t* o = pd_object_find(h))
            o->value = info->value;
    return rc;
}

// A *handle of 0 asks for a new one from space 1; any other value is used as given, for example
// one from pd_object_new_host_handle. Scripts go to the front of the list, so they are enumerated
// before files and a repeated handle finds the newest script.
uint32_t pd_object_store_script(uint32_t* handle, uint32_t length, uint8_t* bytes, const char* name)
{
    if (!handle || !name)
        return PD_STRG_BAD_ARG;
    auto* o = static_cast<pd_object_t*>(pd_mem_get(sizeof(pd_object_t)));
    if (!o)
        return PD_STRG_NO_MEMORY;
    *o = {};
    if (pd_wide_dup(&o->name, name) != 0) {
        pd_mem_rel(o);
        return PD_STRG_NO_MEMORY;
    }
    o->value = 1;
    o->kind = PD_KIND_SCRIPT;
    o->type = PD_TYPE_SCRIPT;
    o->size = length;
    object_lock lk;
    if (*handle == 0)
        pd_new_handle(1, handle);
    o->handle = *handle;
    if (pd_list_push_front(&g_om.objects, o->handle, o) != 0) {
        release_object(o);
        return PD_STRG_NO_MEMORY;
    }
    // The bytes change owner only here, after the insert succeeded. Set earlier, release_object on
    // the failure path would free a buffer the caller still owns.
    o->data = bytes;
    return 0;
}

uint32_t pd_object_new_host_handle(uint32_t* handle)
{
    object_lock lk;
    return pd_new_handle(1, handle);
}

// A handle that names a file also returns 0, but the file stays.
uint32_t pd_object_remove_script(uint32_t handle)
{
    object_lock lk;
    pd_list_node_t* n = pd_list_find(&g_om.objects, handle);
    if (!n)
        return PD_STRG_NO_OBJECT;
    auto* o = static_cast<pd_object_t*>(n->value);
    if (o->kind == PD_KIND_SCRIPT) {
        pd_list_unlink(&g_om.objects, n);
        release_object(o);
    }
    return 0;
}

void pd_object_remove_scripts()
{
    remove_objects([](const pd_object_t& o) { return o.kind == PD_KIND_SCRIPT; });
}

// Only sets a flag, so record pointers held elsewhere stay valid until pd_object_purge_removed.
// Counting and enumeration skip the entry from now on, while lookups by handle or path still find
// it.
uint32_t pd_object_mark_removed(const char* path, uint8_t kind)
{
    if (kind != PD_KIND_FILE)
        return PD_STRG_BAD_VALUE;
    if (!path)
        return PD_STRG_BAD_ARG;
    object_lock lk;
    pd_list_node_t* n = find_file_path(path);
    if (!n)
        return PD_STRG_NO_OBJECT;
    static_cast<pd_object_t*>(n->value)->flags |= PD_OBJ_REMOVED;
    return 0;
}

void pd_object_purge_removed()
{
    remove_objects([](const pd_object_t& o) { return o.kind == PD_KIND_FILE && (o.flags & PD_OBJ_REMOVED); });
}

// kinds is a bit mask tested against each object's kind, so 3 matches both 1 and 2.
void pd_object_remove_all(uint32_t kinds)
{
    remove_objects([kinds](const pd_object_t& o) { return (o.kind & kinds) != 0; });
}

uint32_t pd_object_count_files()
{
    object_lock lk;
    uint32_t n = 0;
    for (pd_list_node_t* p = g_om.objects.head; p; p = p->next) {
        const auto* o = static_cast<const pd_object_t*>(p->value);
        n += o->kind == PD_KIND_FILE && !(o->flags & PD_OBJ_REMOVED);
    }
    return n;
}

// The lock covers the search only and is free again when the caller uses the record.
pd_object_t* pd_object_find(uint32_t handle)
{
    object_lock lk;
    pd_list_node_t* n = pd_list_find(&g_om.objects, handle);
    return n ? static_cast<pd_object_t*>(n->value) : nullptr;
}

uint32_t pd_object_handle_of(const char* path)
{
    if (!path)
        return 0;
    object_lock lk;
    pd_list_node_t* n = find_file_path(path);
    return n ? n->key : 0;
}

const uint8_t* pd_object_script_data(uint32_t handle)
{
    const pd_object_t* o = pd_object_find(handle);
    return o && o->kind == PD_KIND_SCRIPT ? o->data : nullptr;
}

// Cuts the path after its first separator and looks that up among the roots: "D:\DCIM\A.JPG" gives
// "D:\". The match is exact, so "D:/" does not find "D:\" and yields 0.
uint32_t pd_object_storage(const pd_object_t* o)
{
    if (!o || !o->path)
        return 0;
    char* first = nullptr;
    if (pd_path_first(o->path, &first) != 0)
        return 0;
    const pd_list_node_t* n = pd_list_find_str(&g_om.storages, first);
    pd_mem_rel(first);
    return n ? n->key : 0;
}

// The directory keeps its trailing separator, as in "D:\DCIM\", so an association registered under
// "D:\DCIM" is not found here.
uint32_t pd_object_parent(const pd_object_t* o, bool create)
{
    if (!o || !o->path)
        return 0;
    char* dir = nullptr;
    if (pd_path_dir(o->path, &dir) != 0)
        return 0;
    uint32_t h = pd_assoc_handle_of(dir);
    // pd_assoc_add may have written a handle before it failed, so h is set back to 0 to avoid
    // returning one that is not registered.
    if (h == 0 && create && pd_assoc_add(dir, &h) != 0)
        h = 0;
    pd_mem_rel(dir);
    return h;
}

// Filters run in the order storage, format, parent. Scripts have no path, so their storage and
// parent are 0 and a particular storage or parent excludes them.
uint32_t pd_object_enum(uint32_t storage, uint32_t format, uint32_t parent, uint32_t* handles, uint32_t* count)
{
    if (!count)
        return PD_STRG_BAD_ARG;
    // With a buffer, *count is its capacity on entry; without one its value is ignored.
    const uint32_t room = handles ? *count : 0;
    uint32_t found = 0;
    if (g_om.lock > 0)
        wai_sem(g_om.lock);
    for (pd_list_node_t* n = g_om.objects.head; n; n = n->next) {
        const auto* o = static_cast<const pd_object_t*>(n->value);
        if (o->flags & PD_OBJ_REMOVED)
            continue;
        const uint32_t h = n->key;
        // The lock is let go between objects; the list only changes in the tasks that own it.
        if (g_om.lock > 0) {
            sig_sem(g_om.lock);
            wai_sem(g_om.lock);
        }
        if (storage != PD_ALL_STORAGES && pd_object_storage(o) != storage)
            continue;
        // 0xFFFF selects by kind, 0 lets everything through, and any other value is compared with
        // the PTP format derived from the object's type.
        if (format == 0xFFFF ? o->kind != PD_KIND_FILE
                             : format != 0 && pd_ptp_format_of(o->type) != format)
            continue;
        // Looks up without create, so enumerating never registers an association. Objects whose
        // directory has none yield 0 and are skipped.
        if (parent != 0 && parent != 0xFFFFFFFF && pd_object_parent(o, false) != parent)
            continue;
        // Counting goes on past a full buffer, but the result is capped: with 5 matches and room
        // for 3, three handles are stored and *count becomes 3. With null handles it becomes 5.
        if (handles && found < room)
            handles[found] = h;
        found++;
    }
    if (g_om.lock > 0)
        sig_sem(g_om.lock);
    *count = handles ? (found < room ? found : room) : found;
    return 0;
}

// Null ids asks for the number of storages; otherwise *count is the capacity on entry and the
// number written on return.
uint32_t pd_storage_ids(uint32_t* count, uint32_t* ids)
{
    if (!count)
        return PD_STRG_BAD_ARG;
    if (!ids) {
        *count = g_om.storages.count;
        return 0;
    }
    uint32_t i = 0;
    for (pd_list_node_t* n = g_om.storages.head; n && i < *count; n = n->next)
        ids[i++] = n->key;
    *count = i;
    return 0;
}

uint32_t pd_storage_info(uint32_t id, pd_storage_info_t* info)
{
    if (!info)
        return PD_STRG_BAD_ARG;
    if (!pd_list_find(&g_om.storages, id))
        return PD_STRG_NO_STORAGE;
    *info = {4, 3, 0, ~0ULL, ~0ULL, 0xFFFFFFFF, "Removable Device", "PD"};
    if (pd_debug(0x2000)) {
        printk("[PTP]    StorageType: %04x", info->storage_type);
        printk("[PTP]    FilesystemType: %04x", info->filesystem_type);
        printk("[PTP]    AccessCapability: %04x", info->access);
        printk("[PTP]    MaxCapacity: %08x %08x", unsigned(info->max_capacity >> 32), unsigned(info->max_capacity));
        printk("[PTP]    FreeSpaceInBytes: %08x %08x", unsigned(info->free_bytes >> 32), unsigned(info->free_bytes));
        printk("[PTP]    FreeSpaceInImages: %08x", info->free_images);
        printk("[PTP]    StorageDescription: %s", info->description);
        printk("[PTP]    VolumeLabel: %s", info->volume_label);
    }
    return 0;
}

// Does not look for an existing entry, so a caller that wants one handle per directory asks
// pd_assoc_handle_of first, as pd_object_parent does. *handle may change even when the insert
// fails.
uint32_t pd_assoc_add(const char* path, uint32_t* handle)
{
    if (!path || !handle)
        return PD_STRG_BAD_ARG;
    auto* cell = static_cast<char**>(pd_mem_get(sizeof(char*)));
    if (!cell)
        return PD_STRG_NO_MEMORY;
    if (pd_str_dup(cell, path) != 0) {
        pd_mem_rel(cell);
        return PD_STRG_NO_MEMORY;
    }
    pd_new_handle(2, handle);
    if (pd_list_push_back(&g_om.assocs, *handle, cell) != 0) {
        pd_mem_rel(*cell);
        pd_mem_rel(cell);
        return PD_STRG_NO_MEMORY;
    }
    return 0;
}

// The string still belongs to the registry and lasts until the association is removed.
const char* pd_assoc_find(uint32_t handle)
{
    const pd_list_node_t* n = pd_list_find(&g_om.assocs, handle);
    return n ? *static_cast<char* const*>(n->value) : nullptr;
}

uint32_t pd_assoc_handle_of(const char* path)
{
    const pd_list_node_t* n = pd_list_find_str(&g_om.assocs, path);
    return n ? n->key : 0;
}

uint32_t pd_assoc_remove(uint32_t handle)
{
    pd_list_node_t* n = pd_list_find(&g_om.assocs, handle);
    if (!n)
        return PD_STRG_NO_ASSOC;
    auto* cell = static_cast<char**>(n->value);
    pd_mem_rel(*cell);
    pd_mem_rel(cell);
    pd_list_unlink(&g_om.assocs, n);
    return 0;
}

// The length includes the terminator: "D:\DCIM\A.JPG" gives 6, and a path ending in a separator
// gives 1.
uint32_t pd_path_name_length(const char* path)
{
    const char* p = path;
    for (const char* s = path; *s; s++)
        if (is_sep(*s))
            p = s + 1;
    return uint32_t(std::strlen(p)) + 1;
}

void pd_path_name(const char* path, char* out)
{
    const uint32_t n = pd_path_name_length(path);
    // For "D:\DCIM\A.JPG" this copies from 13 + 1 - 6 = 8, the 'A', terminator included. out must
    // hold pd_path_name_length bytes.
    std::memcpy(out, path + std::strlen(path) + 1 - n, n);
}

// Counts up to and including the last separator, without a terminator: 8 for "D:\DCIM\A.JPG", 0
// when there is no separator.
uint32_t pd_path_dir_length(const char* path)
{
    uint32_t n = 0;
    for (uint32_t i = 0; path[i]; i++)
        if (is_sep(path[i]))
            n = i + 1;
    return n;
}

namespace {
// Copies n characters and adds the terminator, so s need not end at n. *out is written only on
// success.
uint32_t dup_prefix(char** out, const char* s, uint32_t n)
{
    auto* p = static_cast<char*>(pd_mem_get(n + 1));
    if (!p)
        return PD_STRG_NO_MEMORY;
    std::memcpy(p, s, n);
    p[n] = 0;
    *out = p;
    return 0;
}
} // namespace

uint32_t pd_path_dir(const char* path, char** out)
{
    if (!path || !out)
        return PD_STRG_BAD_ARG;
    return dup_prefix(out, path, pd_path_dir_length(path));
}

// The separator is kept when there is one; a path without any is copied whole.
uint32_t pd_path_first(const char* path, char** out)
{
    if (!path || !out)
        return PD_STRG_BAD_ARG;
    uint32_t n = 0;
    while (path[n] && !is_sep(path[n]))
        n++;
    return dup_prefix(out, path, path[n] ? n + 1 : n);
}

uint32_t pd_path_join(char** out, const char* drive, const char* dir, const char* name, const char* ext)
{
    if (!out)
        return PD_STRG_BAD_ARG;
    const auto len = [](const char* s) { return s ? std::strlen(s) : 0; };
    // The 4 covers a separator after drive, one after dir, the dot and the terminator. "D:",
    // "DCIM", "A" and "JPG" need 10 + 4 = 14 bytes for "D:\DCIM\A.JPG".
    const size_t total = len(drive) + len(dir) + len(name) + len(ext) + 4;
    auto* p = static_cast<char*>(pd_mem_get(uint32_t(total)));
    if (!p)
        return PD_STRG_NO_MEMORY;
    p[0] = 0;
    const auto part = [p](const char* s, bool sep_after) {
        if (!s)
            return;
        std::strcat(p, s);
        const size_t n = std::strlen(s);
        // A part that already ends in a separator gets no second one. A null part is skipped
        // entirely, but an empty drive or dir still adds a separator.
        if (sep_after && (n == 0 || !is_sep(s[n - 1])))
            std::strcat(p, "\\");
    };
    part(drive, true);
    part(dir, true);
    part(name, false);
    if (ext) {
        if (ext[0] != '.')
            std::strcat(p, ".");
        std::strcat(p, ext);
    }
    *out = p;
    return 0;
}

// The loop tests the unit it has just copied, so the terminator is copied too. Only the low byte
// survives, and out needs one byte per unit plus one.
void pd_wide_to_narrow(const char16_t* in, char* out)
{
    uint32_t i = 0;
    do
        out[i] = char(in[i] & 0xff);
    while (in[i++]);
}

void pd_narrow_to_wide(const char* in, char16_t* out)
{
    uint32_t i = 0;
    // The step through uint8_t prevents sign extension where char is signed: 0xE9 becomes 0x00E9,
    // not 0xFFE9.
    do
        out[i] = char16_t(uint8_t(in[i]));
    while (in[i++]);
}

uint32_t pd_wide_dup(char16_t** out, const char* s)
{
    if (!out || !s)
        return PD_STRG_BAD_ARG;
    const uint32_t n = uint32_t(std::strlen(s));
    // Two bytes per character plus a two-byte terminator: 8 for three characters. An empty string
    // takes 4.
    auto* w = static_cast<char16_t*>(pd_mem_get(n ? n * 2 + 2 : 4));
    if (!w)
        return PD_STRG_NO_MEMORY;
    pd_narrow_to_wide(s, w);
    *out = w;
    return 0;
}

uint32_t pd_str_dup(char** out, const char* s)
{
    if (!out || !s)
        return PD_STRG_BAD_ARG;
    return dup_prefix(out, s, uint32_t(std::strlen(s)));
}

// Returns a copy, so the caller releases it and it outlasts pd_storage_term.
uint32_t pd_root_path(char** out)
{
    if (!out)
        return PD_STRG_BAD_ARG;
    if (!g_om.storages.head)
        return PD_STRG_NO_STORAGE;
    return pd_str_dup(out, *static_cast<char* const*>(g_om.storages.head->value));
}

// Counts UTF-16 units, not bytes, without the terminator; null counts as 0.
uint32_t pd_wide_len(const char16_t* s)
{
    uint32_t n = 0;
    while (s && s[n])
        n++;
    return n;
}
