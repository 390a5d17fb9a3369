// The host's video library functions the machine calls, each a jump through its slot. A slot starts
// at a first-call path that loads the libraries (dlopen of the paths the build found), fills every slot with
// the function dlsym gives, and goes on into the function that was called with the caller's
// arguments untouched. After that first call each function costs one indirect jump.
//
// The jumps are written for the x86-64 System V convention: the first-call path keeps every register a call
// may pass an argument in (rdi, rsi, rdx, rcx, r8, r9, rax for a variadic call's vector count,
// xmm0-xmm7) while it loads.
#include <dlfcn.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

// The functions, in slot order: the names of X(slot, name) are the libraries' own.
#define DASHCAM_LIBAV_FUNCTIONS(X)                                                                                     \
    X(0, av_buffer_create)                                                                                             \
    X(1, av_find_best_stream)                                                                                          \
    X(2, av_frame_alloc)                                                                                               \
    X(3, av_frame_free)                                                                                                \
    X(4, av_frame_move_ref)                                                                                            \
    X(5, av_frame_unref)                                                                                               \
    X(6, av_log_set_level)                                                                                             \
    X(7, av_packet_alloc)                                                                                              \
    X(8, av_packet_free)                                                                                               \
    X(9, av_packet_unref)                                                                                              \
    X(10, av_parser_close)                                                                                             \
    X(11, av_parser_init)                                                                                              \
    X(12, av_parser_parse2)                                                                                            \
    X(13, av_read_frame)                                                                                               \
    X(14, av_seek_frame)                                                                                               \
    X(15, avcodec_alloc_context3)                                                                                      \
    X(16, avcodec_find_decoder)                                                                                        \
    X(17, avcodec_flush_buffers)                                                                                       \
    X(18, avcodec_free_context)                                                                                        \
    X(19, avcodec_open2)                                                                                               \
    X(20, avcodec_parameters_to_context)                                                                               \
    X(21, avcodec_receive_frame)                                                                                       \
    X(22, avcodec_send_packet)                                                                                         \
    X(23, avformat_close_input)                                                                                        \
    X(24, avformat_find_stream_info)                                                                                   \
    X(25, avformat_open_input)                                                                                         \
    X(26, sws_frame_end)                                                                                               \
    X(27, sws_frame_start)                                                                                             \
    X(28, sws_freeContext)                                                                                             \
    X(29, sws_getCachedContext)                                                                                        \
    X(30, sws_getContext)                                                                                              \
    X(31, sws_receive_slice)                                                                                           \
    X(32, sws_receive_slice_alignment)                                                                                 \
    X(33, sws_scale)                                                                                                   \
    X(34, sws_send_slice)                                                                                              \
    X(35, av_free)                                                                                                     \
    X(36, av_md5_alloc)                                                                                                \
    X(37, av_md5_final)                                                                                                \
    X(38, av_md5_init)                                                                                                 \
    X(39, av_md5_update)

namespace {

#define DASHCAM_LIBAV_COUNT(slot, name) +1
constexpr size_t FUNCTIONS = 0 DASHCAM_LIBAV_FUNCTIONS(DASHCAM_LIBAV_COUNT);
#undef DASHCAM_LIBAV_COUNT

#define DASHCAM_LIBAV_NAME(slot, name) #name,
constexpr std::array<const char*, FUNCTIONS> NAMES = {DASHCAM_LIBAV_FUNCTIONS(DASHCAM_LIBAV_NAME)};
#undef DASHCAM_LIBAV_NAME

} // namespace

// The slots the jumps read, each first holding its function's first-call entry (the table is laid out
// by the assembly below, one entry a function in slot order).
extern "C" {
__attribute__((visibility("hidden"))) extern void* dashcam_libav_slots[FUNCTIONS];
__attribute__((visibility("hidden"))) void* dashcam_libav_resolve(size_t slot);
}

namespace {

// Every slot filled from the libraries, once; a library or function missing ends the program as
// the dynamic loader would have at its start.
void load()
{
    std::vector<void*> libraries;
    const std::string paths = DASHCAM_LIBAV_PATHS;
    for (size_t from = 0; from <= paths.size();) {
        size_t to = paths.find(':', from);
        if (to == std::string::npos)
            to = paths.size();
        const std::string path = paths.substr(from, to - from);
        from = to + 1;
        if (path.empty())
            continue;
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            std::fprintf(stderr, "libav_lazy: cannot load %s: %s\n", path.c_str(), dlerror());
            std::abort();
        }
        libraries.push_back(h);
    }
    std::array<void*, FUNCTIONS> found{};
    for (size_t i = 0; i < FUNCTIONS; ++i) {
        for (void* h : libraries)
            if ((found[i] = dlsym(h, NAMES[i])) != nullptr)
                break;
        if (!found[i]) {
            std::fprintf(stderr, "libav_lazy: no %s in %s\n", NAMES[i], DASHCAM_LIBAV_PATHS);
            std::abort();
        }
    }
    for (size_t i = 0; i < FUNCTIONS; ++i)
        __atomic_store_n(&dashcam_libav_slots[i], found[i], __ATOMIC_RELEASE);
}

} // namespace

extern "C" void* dashcam_libav_resolve(size_t slot)
{
    static std::once_flag loaded;
    std::call_once(loaded, load);
    return __atomic_load_n(&dashcam_libav_slots[slot], __ATOMIC_ACQUIRE);
}

// The common first-call path: the slot number in r11. The caller's stack is 8 off a 16-byte boundary at the
// jump's target; seven pushes and 128 bytes for the vector registers bring it back for the call.
asm(R"(
    .text
    .p2align 4
    .type dashcam_libav_first_call, @function
dashcam_libav_first_call:
    push %rdi
    push %rsi
    push %rdx
    push %rcx
    push %r8
    push %r9
    push %rax
    sub $128, %rsp
    movdqu %xmm0, 0(%rsp)
    movdqu %xmm1, 16(%rsp)
    movdqu %xmm2, 32(%rsp)
    movdqu %xmm3, 48(%rsp)
    movdqu %xmm4, 64(%rsp)
    movdqu %xmm5, 80(%rsp)
    movdqu %xmm6, 96(%rsp)
    movdqu %xmm7, 112(%rsp)
    mov %r11, %rdi
    call dashcam_libav_resolve
    mov %rax, %r11
    movdqu 0(%rsp), %xmm0
    movdqu 16(%rsp), %xmm1
    movdqu 32(%rsp), %xmm2
    movdqu 48(%rsp), %xmm3
    movdqu 64(%rsp), %xmm4
    movdqu 80(%rsp), %xmm5
    movdqu 96(%rsp), %xmm6
    movdqu 112(%rsp), %xmm7
    add $128, %rsp
    pop %rax
    pop %r9
    pop %r8
    pop %rcx
    pop %rdx
    pop %rsi
    pop %rdi
    jmp *%r11
    .size dashcam_libav_first_call, .-dashcam_libav_first_call
)");

asm(R"(
    .section .data.rel.dashcam_libav, "aw"
    .p2align 3
    .type dashcam_libav_slots, @object
dashcam_libav_slots:
    .text
)");

// Each function: its jump through its slot, its first-call entry naming the slot, and the slot's entry
// in the table (the entries follow one another in slot order, as the functions are listed).
#define DASHCAM_LIBAV_JUMP(slot, name)                                                                                 \
    asm(".text\n"                                                                                                      \
        ".p2align 4\n"                                                                                                 \
        ".globl " #name "\n"                                                                                           \
        ".type " #name ", @function\n" #name ":\n"                                                                     \
        "    jmp *dashcam_libav_slots+8*" #slot "(%rip)\n"                                                             \
        ".size " #name ", .-" #name "\n"                                                                               \
        ".type dashcam_libav_first_" #name ", @function\n"                                                             \
        "dashcam_libav_first_" #name ":\n"                                                                             \
        "    mov $" #slot ", %r11d\n"                                                                                  \
        "    jmp dashcam_libav_first_call\n"                                                                                 \
        ".size dashcam_libav_first_" #name ", .-dashcam_libav_first_" #name "\n"                                       \
        ".section .data.rel.dashcam_libav, \"aw\"\n"                                                                   \
        "    .quad dashcam_libav_first_" #name "\n"                                                                    \
        ".text\n");
DASHCAM_LIBAV_FUNCTIONS(DASHCAM_LIBAV_JUMP)
#undef DASHCAM_LIBAV_JUMP

asm(R"(
    .section .data.rel.dashcam_libav, "aw"
    .size dashcam_libav_slots, .-dashcam_libav_slots
    .text
)");
