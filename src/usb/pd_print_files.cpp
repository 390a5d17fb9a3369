// The print-file list.
#include "src/usb/pd_print_files.h"

#include "src/usb/pd_port.h"

namespace {

// Keeps the files in a linked list of pool blocks, appended at the tail so that a walk gives them
// in the order added. One cursor serves all callers: PD_GetFirstPrintFile rewinds it, and two
// walks cannot be interleaved.
constexpr uint32_t API_NO_MEMORY = 0x00100002;

struct pd_file_node_t {
    const void* path;
    pd_file_node_t* next;
};

struct pd_file_list_t {
    pd_file_node_t* head;
    pd_file_node_t* tail;
    pd_file_node_t* cursor;
    uint32_t count;
};
pd_file_list_t g_files{};

} // namespace

uint32_t PD_AddPrintFile(const void* path)
{
    if (!path)
        return 1;
    auto* n = static_cast<pd_file_node_t*>(pd_mem_get(sizeof(pd_file_node_t)));
    if (!n)
        return API_NO_MEMORY;
    *n = {path, nullptr};
    (g_files.tail ? g_files.tail->next : g_files.head) = n;
    g_files.tail = n;
    g_files.count++;
    return 0;
}

void PD_ClearPrintFiles()
{
    for (pd_file_node_t* n = g_files.head; n;) {
        // The link is read before its node is freed; the path strings are not touched.
        pd_file_node_t* next = n->next;
        pd_mem_rel(n);
        n = next;
    }
    g_files = {};
}

const void* PD_GetFirstPrintFile()
{
    g_files.cursor = g_files.head;
    return PD_GetNextPrintFile();
}

const void* PD_GetNextPrintFile()
{
    // Past the end the cursor stays null, so a file added later is seen only after a new
    // PD_GetFirstPrintFile.
    if (!g_files.cursor)
        return nullptr;
    const void* p = g_files.cursor->path;
    g_files.cursor = g_files.cursor->next;
    return p;
}

uint32_t PD_GetPrintFileCount() { return g_files.count; }
void PD_SetWidePaths(int flag) { pd_set_wide_paths(flag); }
int PD_GetWidePaths() { return pd_get_wide_paths(); }
