// The transport: ports, calls, replies and the receive task, the only reader of the link.
#include "src/comsvc/hostlink/hl_transport.h"

#include <array>
#include <cstring>

#include "src/comsvc/hostlink/abs_layer.h"
#include "src/comsvc/hostlink/dlink.h"
#include "src/comsvc/hostlink/hl_bytes.h"
#include "src/comsvc/hostlink/rt_core.h"

namespace {

// The link is the first member of each struct that goes into a list, so a pointer to it is also a
// pointer to its owner: from_link only casts, and rt_free of a link frees the whole object. Moving
// the member breaks both.
struct hl_link_t {
    hl_link_t* next;
    hl_link_t* prev;
};

void list_init(hl_link_t* h) { h->next = h->prev = h; }
bool list_empty(const hl_link_t* h) { return h->next == h; }
void list_append(hl_link_t* h, hl_link_t* n)
{
    n->next = h;
    n->prev = h->prev;
    h->prev->next = n;
    h->prev = n;
}
void list_unlink(hl_link_t* n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = n;
}

// One received frame, allocated with its payload behind it. It has one owner at a time: the
// receive task, then a port's queue, a call's replies or st.early, then the task that takes it
// from there and frees it.
struct hl_msg_t {
    hl_link_t link;
    uint16_t port;
    uint16_t length;
    // In a request, the longest reply the sender accepts; in a reply, the fragment number of the
    // request it answers.
    uint16_t word6;
    uint16_t fragment;
    uint32_t sender;
    uint32_t to_come;
    uint16_t seq;
    uint8_t payload[1];
};

struct hl_port_t {
    hl_link_t link;
    hl_link_t queue;
    uint32_t number;
    // The task waiting in hl_receive, or 0. While it is set, a second receiver on the port fails
    // with HL_EBUSY.
    ID waiter;
    uint16_t gather;
    char name[1];
};

struct hl_call_t {
    hl_link_t link;
    uint16_t port;
    uint16_t fragment;
    hl_link_t replies;
    ID task;
    int8_t status;
};

// A request taken by a service but not yet answered. hl_receive adds it and send_reply removes it
// by sender address and fragment, so a second reply to the same request finds nothing and fails
// with HL_ENOREQ.
struct hl_pending_t {
    hl_link_t link;
    uint16_t port;
    uint16_t fragment;
    uint16_t max_reply;
    uint32_t address;
};

struct hl_hook_t {
    uint32_t event;
    uint32_t reserved;
    hl_hook_fn callback;
};

struct hl_node_t {
    uint32_t mtu;
    uint32_t link_mtu;
    uint32_t address;
    uint16_t fragment;
    uint16_t call_seq;
    hl_link_t calls;
    hl_link_t pending;
    hl_link_t ports;
};

// send_fragment and send_port name the call whose request is on its way out but not yet in
// node.calls. A reply that comes in that gap is kept in early. One slot is enough because
// call_lock admits one caller at a time.
struct hl_state_t {
    uint16_t send_fragment;
    uint16_t send_port;
    int last_error;
    hl_msg_t* early;
    int8_t early_status;
    ID port_lock;
    ID call_lock;
};

hl_node_t node;
hl_state_t st;
std::array<hl_hook_t, HL_HOOKS> hooks;
int hook_count;

int set_err(int e)
{
    st.last_error = e;
    return e;
}

bool lock_port() { return abs_wai_sem(st.port_lock) == 0; }
void unlock_port() { abs_sig_sem(st.port_lock); }

template <class T> T* from_link(hl_link_t* l) { return reinterpret_cast<T*>(l); }

// A zero number or a null name switches that half of the test off. The caller holds the port lock,
// and the result is good only until it lets go, since hl_port_close frees the port.
hl_port_t* find_port(uint32_t number, const char* name)
{
    for (hl_link_t* l = node.ports.next; l != &node.ports; l = l->next) {
        auto* p = from_link<hl_port_t>(l);
        if ((number && p->number == number) || (name && std::strcmp(p->name, name) == 0))
            return p;
    }
    return nullptr;
}

void put_hdr(uint8_t* h, uint16_t type, uint16_t port, uint16_t length, uint16_t word6, uint16_t fragment,
             uint32_t to_come, uint16_t seq)
{
    std::memset(h, 0, HL_HDR);
    hl_put16(h, type);
    hl_put16(h + 2, port);
    hl_put16(h + 4, length);
    hl_put16(h + 6, word6);
    hl_put16(h + 8, fragment);
    hl_put32(h + 12, node.address);
    hl_put32(h + 16, to_come);
    hl_put16(h + 20, seq);
}

uint16_t next_fragment()
{
    if (++node.fragment == 0)
        node.fragment = 1; // 0 is the host's restart signal; the target never sends it
    return node.fragment;
}

void free_msgs(hl_link_t* list)
{
    while (!list_empty(list)) {
        hl_link_t* l = list->next;
        list_unlink(l);
        rt_free(l);
    }
}

// A reply frame for the outstanding calls (under the port lock).
void reply_path(hl_msg_t* m, int8_t status)
{
    // Calls are matched by port and by the fragment number the reply echoes. Each attempt of
    // hl_call uses a new number, so a late answer to an abandoned attempt finds no match and is
    // freed at the end.
    for (hl_link_t* l = node.calls.next; l != &node.calls; l = l->next) {
        auto* c = from_link<hl_call_t>(l);
        if (c->port == m->port && c->fragment == m->word6) {
            list_append(&c->replies, &m->link);
            c->status = status;
            const ID task = c->task;
            if (m->to_come == 0)
                c->task = 0;
            if (task)
                abs_wup_tsk(task);
            return;
        }
    }
    if (st.send_fragment != 0 && st.send_fragment == m->word6 && st.send_port == m->port && !st.early) {
        st.early = m;
        st.early_status = status;
        return;
    }
    rt_free(m);
}

// Once the pending entry is off the list this function owns it, so the request is used up even if
// both send attempts fail. A reply over max_reply is refused before that, and the entry stays for
// a shorter one.
int send_reply(uint16_t type, uint32_t address, uint16_t fragment, size_t length, const void* data)
{
    if (!lock_port())
        return set_err(HL_ELOCK);
    hl_pending_t* p = nullptr;
    for (hl_link_t* l = node.pending.next; l != &node.pending; l = l->next) {
        auto* q = from_link<hl_pending_t>(l);
        if (q->address == address && q->fragment == fragment) {
            p = q;
            break;
        }
    }
    if (!p || length > p->max_reply) {
        unlock_port();
        return set_err(HL_ENOREQ);
    }
    list_unlink(&p->link);
    unlock_port();
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The last frame carries the remainder, even if that is zero. With an mtu of 100, 250 bytes go
    // as 100, 100 and 50 with 2, 1 and 0 to come; 200 bytes go as 100, 100 and 0, and an empty
    // reply is one empty frame.
    const size_t full = length / node.mtu;
    const size_t frames = full + 1;
    int rc = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        rc = 0;
        for (size_t i = 0; i < frames && rc == 0; ++i) {
            const size_t n = i < full ? node.mtu : length - full * node.mtu;
            uint8_t h[HL_HDR];
            put_hdr(h, type, p->port, uint16_t(n), fragment, next_fragment(), uint32_t(frames - 1 - i), 0);
            rc = dlink_send(h, HL_HDR, n ? bytes + i * node.mtu : nullptr, n);
        }
        if (rc == 0)
            break;
        rc = HL_ELINK;
    }
    rt_free(p);
    return rc ? set_err(rc) : 0;
}

} // namespace

// Overwrites the lists without freeing what they held. Both semaphores start at 1 with a maximum
// of 1, so each serves as a lock that its holder must not take a second time.
int hl_init()
{
    node = hl_node_t{};
    node.address = HL_NODE_ADDR;
    list_init(&node.calls);
    list_init(&node.pending);
    list_init(&node.ports);
    st = hl_state_t{};
    hooks = {};
    hook_count = 0;
    if (dlink_init() != 0)
        return -1;
    if (node.link_mtu == 0) {
        node.link_mtu = dlink_mtu();
        node.mtu = node.link_mtu;
        if (node.mtu == 0)
            return -1;
    }
    st.port_lock = abs_cre_sem(1, 1);
    st.call_lock = abs_cre_sem(1, 1);
    return (st.port_lock > 0 && st.call_lock > 0) ? 0 : -1;
}

uint32_t hl_mtu() { return node.mtu; }
int hl_errno() { return st.last_error; }

// Number 0 asks for the lowest free one: with 1, 2 and 5 open it gives 3. Both number and name
// have to be unused. A result of 0 means failure, with the cause in hl_errno.
uint16_t hl_port_open(uint32_t number, const char* name)
{
    if (number > HL_PORT_MAX || !name)
        return set_err(HL_EINVAL), 0;
    if (!lock_port())
        return set_err(HL_ELOCK), 0;
    int err = 0;
    if (number == 0) {
        for (number = 1; number <= HL_PORT_MAX && find_port(number, nullptr); ++number) {
        }
        if (number > HL_PORT_MAX)
            err = HL_ELOCK;
    } else if (find_port(number, nullptr)) {
        err = HL_ENOPORT;
    }
    if (!err && find_port(0, name))
        err = HL_EINVAL;
    hl_port_t* p = nullptr;
    if (!err && !(p = static_cast<hl_port_t*>(rt_malloc(sizeof(hl_port_t) + std::strlen(name)))))
        err = HL_ENOMEM;
    if (!err) {
        list_init(&p->queue);
        p->number = number;
        p->waiter = 0;
        p->gather = 0;
        std::strcpy(p->name, name);
        list_append(&node.ports, &p->link);
    }
    unlock_port();
    return err ? (set_err(err), uint16_t(0)) : uint16_t(number);
}

int hl_port_close(uint32_t number)
{
    if (number > HL_PORT_MAX)
        return set_err(HL_EINVAL);
    if (!lock_port())
        return set_err(HL_ELOCK);
    hl_port_t* p = find_port(number, nullptr);
    if (!p) {
        unlock_port();
        return set_err(HL_ENOPORT);
    }
    // Read before the port is freed and woken after the lock is released; the receiver then looks
    // the port up again, misses it and returns HL_ENOPORT.
    const ID waiter = p->waiter;
    list_unlink(&p->link);
    free_msgs(&p->queue);
    rt_free(p);
    unlock_port();
    if (waiter)
        abs_wup_tsk(waiter);
    return 0;
}

uint16_t hl_port_by_name(const char* name)
{
    if (!lock_port())
        return 0;
    hl_port_t* p = find_port(0, name);
    const uint16_t n = p ? uint16_t(p->number) : 0;
    unlock_port();
    return n;
}

int hl_port_name(uint32_t number, char* buffer, size_t size)
{
    if (!lock_port())
        return -1;
    hl_port_t* p = find_port(number, nullptr);
    int rc = -1;
    if (p && std::strlen(p->name) < size) {
        std::strcpy(buffer, p->name);
        rc = 0;
    }
    unlock_port();
    return rc;
}

// Blocks until a whole request is in, joining frames with the same seq, and returns the number of
// bytes stored. The handle is that of the last frame, which the service has to answer; earlier
// frames are answered here with an empty reply.
int hl_receive(uint16_t port, size_t size, void* buffer, uint16_t* max_reply_out, hl_handle_t* handle_out)
{
    if (size == 0 || !buffer || !max_reply_out || !handle_out)
        return set_err(HL_EINVAL);
    if (!lock_port())
        return set_err(HL_ELOCK);
    hl_port_t* p = find_port(port, nullptr);
    if (!p) {
        unlock_port();
        return set_err(HL_ENOPORT);
    }
    if (p->waiter) {
        unlock_port();
        return set_err(HL_EBUSY);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    size_t total = 0;
    bool started = false;
    uint16_t seq = 0;
    for (;;) {
        // Allocated before a message leaves the queue, so running out of memory loses no message,
        // and no request is taken that could not be answered later.
        auto* pend = static_cast<hl_pending_t*>(rt_malloc(sizeof(hl_pending_t)));
        if (!pend) {
            unlock_port();
            return set_err(HL_ENOMEM);
        }
        hl_msg_t* m = nullptr;
        for (;;) {
            for (hl_link_t* l = p->queue.next; l != &p->queue; l = l->next) {
                auto* q = from_link<hl_msg_t>(l);
                if (!started || q->seq == seq) {
                    m = q;
                    break;
                }
            }
            if (m)
                break;
            p->waiter = abs_get_tid();
            if (started)
                p->gather = seq;
            unlock_port();
            abs_slp_tsk();
            lock_port();
            // The lock was free during the sleep, so the port may have been closed and its memory
            // freed; the old pointer must not be used again.
            p = find_port(port, nullptr);
            if (!p) {
                unlock_port();
                rt_free(pend);
                return set_err(HL_ENOPORT);
            }
        }
        list_unlink(&m->link);
        started = true;
        seq = m->seq;
        *pend = hl_pending_t{{}, m->port, m->fragment, m->word6, m->sender};
        list_init(&pend->link);
        list_append(&node.pending, &pend->link);
        // Bytes beyond the caller's buffer are dropped: what a service sees never exceeds it.
        const size_t room = size - total;
        // With a 100-byte buffer, frames of 80 and 50 bytes store 80 and 20, and the result is
        // 100.
        const size_t n = m->length < room ? m->length : room;
        std::memcpy(out + total, m->payload, n);
        total += n;
        if (m->to_come != 0) {
            p->waiter = 0;
            // Copied out because m is freed next. The lock has to be released as well, since
            // send_reply takes it itself.
            const uint32_t addr = m->sender;
            const uint16_t frag = m->fragment;
            rt_free(m);
            unlock_port();
            send_reply(HL_T_REPLY, addr, frag, 0, nullptr);
            lock_port();
            p = find_port(port, nullptr);
            if (!p) {
                unlock_port();
                return set_err(HL_ENOPORT);
            }
            continue;
        }
        *max_reply_out = m->word6;
        *handle_out = {m->sender, m->fragment};
        p->waiter = 0;
        p->gather = 0;
        rt_free(m);
        unlock_port();
        return int(total);
    }
}

int hl_reply(uint32_t address, uint16_t fragment, size_t length, const void* data)
{
    return send_reply(HL_T_REPLY, address, fragment, length, data);
}

int hl_reply_error(uint32_t address, uint16_t fragment, size_t length, const void* data)
{
    return send_reply(HL_T_ERROR, address, fragment, length, data);
}

// Returns the length of the reply, or minus the length for an error reply, whose bytes are in the
// buffer too: an error of 4 bytes gives -4. Other failures give HL_E codes. The request has to fit
// into one frame.
int hl_call(uint32_t kind_and_port, size_t length, const void* request, size_t max_reply, void* reply)
{
    const uint32_t kind = kind_and_port >> 16;
    const uint16_t port = uint16_t(kind_and_port);
    if (kind != 0)
        return set_err(HL_EKIND); // no client here calls a port on the target itself
    if ((length && !request) || !reply || length > node.mtu)
        return set_err(HL_EINVAL);
    if (abs_wai_sem(st.call_lock) != 0)
        return set_err(HL_ELOCK);
    if (!lock_port()) {
        abs_sig_sem(st.call_lock);
        return set_err(HL_ELOCK);
    }
    // A reply left over from an earlier call would otherwise be taken for the answer to this one.
    if (st.early) {
        rt_free(st.early);
        st.early = nullptr;
    }
    const uint16_t seq = node.call_seq;
    if (++node.call_seq == 0)
        node.call_seq = 1;
    auto* c = static_cast<hl_call_t*>(rt_malloc(sizeof(hl_call_t)));
    if (!c) {
        unlock_port();
        abs_sig_sem(st.call_lock);
        return set_err(HL_ENOMEM);
    }
    list_init(&c->link);
    list_init(&c->replies);
    int result = HL_ENOANSWER;
    // Each attempt starts with the port lock held, so every continue below must hold it too. Both
    // attempts carry the same seq but different fragment numbers.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint16_t frag = next_fragment();
        c->port = port;
        c->fragment = frag;
        c->task = abs_get_tid();
        c->status = 0;
        // Set before the lock is released, because the answer may arrive while dlink_send is still
        // running.
        st.send_fragment = frag;
        st.send_port = port;
        unlock_port();
        uint8_t h[HL_HDR];
        put_hdr(h, HL_T_REQUEST, port, uint16_t(length), uint16_t(max_reply > 0xffff ? 0xffff : max_reply), frag, 0, seq);
        const int rc = dlink_send(h, HL_HDR, request, length);
        lock_port();
        if (rc != 0) {
            st.send_fragment = 0;
            result = HL_ELINK;
            continue;
        }
        hl_msg_t* m = nullptr;
        int8_t status = 0;
        if (st.early) {
            m = st.early;
            status = st.early_status;
            st.early = nullptr;
        } else {
            // The lock has been held since early was checked, so a reply goes either to early
            // before this step or to replies after it and cannot fall between the two.
            list_append(&node.calls, &c->link);
            st.send_fragment = 0;
            while (list_empty(&c->replies)) {
                unlock_port();
                abs_slp_tsk();
                lock_port();
                if (list_empty(&c->replies) && c->task == 0)
                    break; // the host restarted: the call was dropped
            }
            list_unlink(&c->link);
            if (!list_empty(&c->replies)) {
                m = from_link<hl_msg_t>(c->replies.next);
                list_unlink(&m->link);
                status = c->status;
            }
            free_msgs(&c->replies);
        }
        st.send_fragment = 0;
        if (!m)
            continue;
        if (status == -1) {
            rt_free(m);
            continue;
        }
        // A reply longer than the caller accepts is refused, never copied past its buffer.
        if (m->length > max_reply) {
            result = HL_ENOREQ;
        } else {
            std::memcpy(reply, m->payload, m->length);
            result = status == 1 ? -int(m->length) : int(m->length);
        }
        rt_free(m);
        break;
    }
    rt_free(c);
    unlock_port();
    abs_sig_sem(st.call_lock);
    if (result == HL_ELINK || result == HL_ENOANSWER || result == HL_ENOREQ)
        set_err(result);
    return result;
}

void hl_rx_task(VP_INT)
{
    const size_t size = node.mtu + 36;
    auto* buf = static_cast<uint8_t*>(rt_malloc(size));
    // Remembers up to ten recent frames by sender and fragment, so that a frame sent again is not
    // delivered twice.
    struct seen_t {
        uint32_t address;
        uint16_t fragment;
        bool used;
    };
    std::array<seen_t, 10> seen{};
    size_t oldest = 0;
    for (;;) {
        if (!buf) {
            // Without a buffer nothing can be received; try again later rather than end.
            tslp_tsk(100);
            buf = static_cast<uint8_t*>(rt_malloc(size));
            continue;
        }
        const size_t n = dlink_receive(buf, size);
        if (n < HL_HDR) {
            set_err(HL_ELINK);
            continue;
        }
        const uint16_t type = hl_get16(buf);
        const uint16_t port = hl_get16(buf + 2);
        const uint16_t length = hl_get16(buf + 4);
        const uint16_t word6 = hl_get16(buf + 6);
        const uint16_t frag = hl_get16(buf + 8);
        const uint32_t sender = hl_get32(buf + 12);
        const uint32_t to_come = hl_get32(buf + 16);
        const uint16_t seq = hl_get16(buf + 20);
        // A payload longer than the bytes that came, or than one MTU, is a broken frame.
        if (length > n - HL_HDR || length > node.mtu) {
            set_err(HL_EINVAL);
            continue;
        }
        if (frag == 0) {
            // The host restarted: drop every pending request and outstanding call.
            lock_port();
            while (!list_empty(&node.pending)) {
                hl_link_t* l = node.pending.next;
                list_unlink(l);
                rt_free(l);
            }
            for (hl_link_t* l = node.calls.next; l != &node.calls;) {
                auto* c = from_link<hl_call_t>(l);
                // The entry stays in the list, since hl_call owns it and unlinks it itself; task 0
                // without a reply tells it that the call was dropped.
                l = l->next;
                const ID task = c->task;
                c->task = 0;
                if (task)
                    abs_wup_tsk(task);
            }
            unlock_port();
            // After a restart the host may use its numbers again, and the old entries would make
            // new frames look like repeats.
            seen = {};
        } else {
            bool repeat = false;
            for (const seen_t& s : seen)
                repeat |= s.used && s.address == sender && s.fragment == frag;
            if (repeat) {
                set_err(HL_ENOANSWER);
                continue;
            }
            size_t slot = seen.size();
            for (size_t i = 0; i < seen.size(); ++i) {
                if (!seen[i].used) {
                    slot = i;
                    break;
                }
            }
            // With all ten slots used, oldest walks round them: if the host has not restarted, the
            // eleventh new frame replaces slot 0 and the twelfth slot 1.
            if (slot == seen.size())
                slot = oldest++ % seen.size();
            seen[slot] = {sender, frag, true};
        }
        auto* m = static_cast<hl_msg_t*>(rt_malloc(sizeof(hl_msg_t) + length));
        if (!m)
            continue; // the sender repeats or times out
        list_init(&m->link);
        *m = hl_msg_t{m->link, port, length, word6, frag, sender, to_come, seq, {0}};
        list_init(&m->link);
        std::memcpy(m->payload, buf + HL_HDR, length);
        if (type == HL_T_REQUEST) {
            lock_port();
            hl_port_t* p = find_port(port, nullptr);
            if (!p) {
                unlock_port();
                rt_free(m);
                uint8_t h[HL_HDR];
                put_hdr(h, HL_T_UNREACHABLE, port, 0, frag, next_fragment(), 0, 0);
                for (int i = 0; i < 6; ++i) {
                    if (dlink_send_direct(h, HL_HDR, buf) == 0)
                        break;
                }
                set_err(HL_ENOMEM);
                continue;
            }
            list_append(&p->queue, &m->link);
            // A receiver that is collecting one request is not woken by frames of another; those
            // wait in the queue for a later hl_receive.
            if (p->waiter && (p->gather == 0 || p->gather == seq)) {
                const ID w = p->waiter;
                if (to_come == 0) {
                    p->waiter = 0;
                    p->gather = 0;
                }
                abs_wup_tsk(w);
            }
            unlock_port();
        } else if (type == HL_T_REPLY || type == HL_T_ERROR || type == HL_T_UNREACHABLE) {
            lock_port();
            // Hands m over: reply_path queues it, keeps it as early or frees it. The status is 0
            // for a reply, 1 for an error and -1 for unreachable, which costs hl_call one of its
            // attempts.
            reply_path(m, type == HL_T_REPLY ? 0 : (type == HL_T_ERROR ? 1 : -1));
            unlock_port();
        } else {
            rt_free(m);
            set_err(HL_EINVAL);
        }
    }
}

// Takes the locks in the same order as hl_call, call lock first; the reverse order could deadlock
// with a call in progress. Until hl_unlock the holder must not use functions that take the port
// lock, such as hl_port_open.
int hl_lock()
{
    if (abs_wai_sem(st.call_lock) != 0)
        return -1;
    if (!lock_port()) {
        abs_sig_sem(st.call_lock);
        return -1;
    }
    return 0;
}

int hl_unlock()
{
    unlock_port();
    abs_sig_sem(st.call_lock);
    return 0;
}

// Event 0 marks a free slot, so it cannot serve as an event of its own. The same event can be
// entered twice, and hl_hook_find then returns the first entry. The result is -1 once all HL_HOOKS
// slots are taken.
int hl_hook_set(uint32_t event, hl_hook_fn callback)
{
    for (hl_hook_t& h : hooks) {
        if (h.event == 0) {
            h = {event, 0, callback};
            ++hook_count;
            return 0;
        }
    }
    return -1;
}

hl_hook_fn hl_hook_find(uint32_t event)
{
    for (const hl_hook_t& h : hooks) {
        if (h.event == event)
            return h.callback;
    }
    return nullptr;
}

uint32_t hl_request_sender(const hl_handle_t& handle) { return handle.address; }
