// The PictBridge port layer: the service's tasks, their eight slots with a mailbox each, the
// two-word messages between them, and the relay that carries a message posted from handler
// context.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

// A message between the service tasks; the receiver releases it (and its body) after handling.
struct pd_msg_t {
    uint32_t code;
    void* body;
};

// The slots: 0 the application's synchronous caller, 1 PD_UIW, 2 PD_DPS, 3 PD_PTP, 4 PD_ISM and
// then the transport's bulk receiver, 5 its sender, 6 its interrupt sender; 7 unused.
enum pd_slot_t : int {
    PD_SLOT_APP,
    PD_SLOT_UIW,
    PD_SLOT_DPS,
    PD_SLOT_PTP,
    PD_SLOT_ISM,
    PD_SLOT_SIC_BULK = PD_SLOT_ISM,
    PD_SLOT_SIC_SEND,
    PD_SLOT_SIC_INTR,
    PD_SLOT_UNUSED,
    PD_SLOT_COUNT,
};

inline constexpr uint32_t PD_PORT_SEND_FAILED = 0x02100701;
inline constexpr uint32_t PD_PORT_RECV_FAILED = 0x02100702;
inline constexpr uint32_t PD_PORT_RECV_TIMEOUT = 0x02100703;
inline constexpr uint32_t PD_PORT_TASK_FAILED = 0x0210070b;
inline constexpr uint32_t PD_PORT_MBX_FAILED = 0x0210070c;  // a slot's mailbox could not be made
inline constexpr uint32_t PD_PORT_FLAG_FAILED = 0x0210070d;

// A service task's main function; its result ends the task.
using pd_task_main_t = uint32_t (*)();

// The slots' mailboxes (FIFO). A failure deletes those made so far.
uint32_t ISYS_CreateMailboxes();
void ISYS_DeleteMailboxes();

// Each creates its task (priority 110; stack 2060 bytes, 3084 for PD_PTP), names it, puts it in
// its slot and starts it with main. PD_ISM's main is the relay itself.
uint32_t ISYS_StartUIWTask(pd_task_main_t main);
uint32_t ISYS_StartDPSTask(pd_task_main_t main);
uint32_t ISYS_StartPTPTask(pd_task_main_t main);
uint32_t ISYS_StartISMTask();
void ISYS_DeleteUIWTask();
void ISYS_DeleteDPSTask();
void ISYS_DeletePTPTask();
// Tells the relay to end and deletes it.
void ISYS_DeleteISMTask();
bool ISYS_IsUIWTaskRunning();
bool ISYS_IsDPSTaskRunning();
bool ISYS_IsPTPTaskRunning();
bool ISYS_IsISMTaskRunning();

// Puts the calling task into a slot (slot 0 for a synchronous API call, the transport's tasks).
void ISYS_RegisterSlot(int slot);
// Sends a message to a slot's mailbox.
uint32_t ISYS_SendToSlot(int slot, pd_msg_t* msg);
uint32_t ISYS_SendToApp(pd_msg_t* msg);
// Receives from the calling task's own slot; timeout_ms TMO_FEVR blocks.
uint32_t ISYS_Receive(pd_msg_t** msg, TMO timeout_ms);
// From handler context: the single relay record carries the message to the slot through PD_ISM;
// a second post before the relay ran overwrites the first.
void ISYS_SendMessage(int slot, pd_msg_t* msg);

// A message with its body from the service memory; null when short. pd_msg_release frees both
// (the time-out message is static and never released).
pd_msg_t* pd_msg_new(uint32_t code, void* body);
void pd_msg_release(pd_msg_t* msg);
inline constexpr uint32_t PD_MSG_TIMEOUT = 0x30000000;
pd_msg_t* pd_msg_timeout();
