/*
 * Hardware services: GPIO pins with edge interrupts, the cycle counter, UART and the console
 * hand-over.
 *
 * Declarations only; the firmware (or the simulated firmware on the host) provides them.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A GPIO port's register block as the processor lays it out. Apps read idr directly: a pin is
 * high when (port->idr & pin->pin) != 0. */
typedef struct {
    volatile uint32_t moder;   /* 0x00 */
    volatile uint32_t otyper;  /* 0x04 */
    volatile uint32_t ospeedr; /* 0x08 */
    volatile uint32_t pupdr;   /* 0x0C */
    volatile uint32_t idr;     /* 0x10: input data, one bit per pin */
    volatile uint32_t odr;     /* 0x14 */
    volatile uint32_t bsrr;    /* 0x18 */
    volatile uint32_t lckr;    /* 0x1C */
    volatile uint32_t afr[2];  /* 0x20 */
    volatile uint32_t brr;     /* 0x28 */
} GpioPort;

/* A pin: its port's register block and its 16-bit mask within the port. Constant data. */
typedef struct {
    GpioPort* port;
    uint16_t pin;
} GpioPin;

/* Header pins C0 and C1. */
extern const GpioPin gpio_ext_pc0;
extern const GpioPin gpio_ext_pc1;

typedef uint8_t GpioMode;
#define GPIO_MODE_INTERRUPT_RISE_FALL 8u
typedef uint8_t GpioPull;
#define GPIO_PULL_NO 0u
typedef uint8_t GpioSpeed;
#define GPIO_SPEED_VERY_HIGH 3u

typedef void (*GpioExtiCallback)(void* context);

/* Configures a pin. Thread. */
void furi_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed);
/* From its return, each interrupt of the pin calls callback(context) in interrupt context.
 * Thread. */
void furi_hal_gpio_add_int_callback(const GpioPin* pin, GpioExtiCallback callback, void* context);
/* From its return the pin's callback is not called again. Thread. */
void furi_hal_gpio_remove_int_callback(const GpioPin* pin);

/* The cycle counter: start is the free-running 32-bit cycle counter (64 MHz, wraps) at the
 * moment of the call; value is the timeout in ticks, unused here. */
typedef struct {
    uint32_t start;
    uint32_t value;
} FuriHalCortexTimer;

/* Any context. Returns by value. */
FuriHalCortexTimer furi_hal_cortex_timer_get(uint32_t timeout_us);

/* UART channels. Channel 0, the one the console uses, is what this project calls UART 0; the
 * firmware names it after the chip's USART1 peripheral. */
typedef uint8_t FuriHalUartId;
#define FURI_HAL_UART_ID_USART1 0u

typedef uint8_t UartIrqEvent;
#define UART_IRQ_EVENT_RXNE 0u /* one byte received */

typedef void (*FuriHalUartIrqCallback)(UartIrqEvent event, uint8_t data, void* context);

/* Sets the channel's baud rate. Thread. */
void furi_hal_uart_set_br(FuriHalUartId channel, uint32_t baud);
/* From its return every byte received on the channel is handed to callback in interrupt
 * context, one call per byte, in order. Thread. */
void furi_hal_uart_set_irq_cb(FuriHalUartId channel, FuriHalUartIrqCallback callback,
                              void* context);
/* Sends size bytes; returns once the transmitter has taken all of them, so the buffer may be
 * reused at once. Thread. */
void furi_hal_uart_tx(FuriHalUartId channel, uint8_t* buffer, size_t size);

/* From its return the console writes nothing to UART 0. Thread. */
void furi_hal_console_disable(void);
/* Gives UART 0 back to the console with the console's settings; from its return the receive
 * callback installed with furi_hal_uart_set_irq_cb is no longer called. Thread. */
void furi_hal_console_enable(void);

#ifdef __cplusplus
}
#endif
