/* A UART send whose buffer starts in guest memory and runs far past its end. */
#include "platform/platform.h"

int32_t hostile_app(void* p) {
    (void)p;
    furi_hal_uart_set_br(FURI_HAL_UART_ID_USART1, 115200);
    furi_hal_uart_tx(FURI_HAL_UART_ID_USART1, (uint8_t*)0x20720ff0u, 60000);
    return 0;
}
