// The peripheral task: interrupt-side events of the UART, the ADC sampler and the IR receiver
// are queued here and their client functions run later in task context ("peri_task").
#pragma once

#include <cstdint>

// Client functions, called in the peripheral task.
using peri_uart_fn = void (*)(int byte);  // a received byte, 0-255
using peri_adc_fn = void (*)(uint32_t changed, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3);
using peri_ir_fn = void (*)(uint32_t code);

inline constexpr unsigned PERI_QUEUE_WORDS = 128;

// Creates the queue and the task and waits until the task runs. Driver start-up, before the
// UART, ADC and IR drivers start.
void peri_task_init();

// Senders for interrupt or time-event context. A full queue refuses the whole event and the
// sender prints its overflow message; an event is never queued in part.
void peri_task_dispatch_uart(peri_uart_fn handler, uint32_t byte);
void peri_task_dispatch_adc(peri_adc_fn handler, uint32_t changed, const uint32_t values[4]);
void peri_task_dispatch_ir(peri_ir_fn handler, uint32_t code);
