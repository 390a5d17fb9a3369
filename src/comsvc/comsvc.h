// Start-up of the common services, called once by main_task.
#pragma once

// Reads the cache description, starts the CPU-load accounting, creates memory pools 1 and 2,
// sets the kernel's context-assertion switch when the boot command line has prksys_assert=on,
// and creates the application message queue and the message-queue table.
void comsvc_init();
