/*
 * The notification service (record "notification"): LED, backlight, vibration and sound,
 * driven by sequences of constant messages.
 *
 * Declarations only. Messages are the firmware's constant data objects; apps only take their
 * addresses, so their layout stays the firmware's business.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NotificationApp NotificationApp;
typedef struct NotificationMessage NotificationMessage;

/* A sequence: an array of message pointers that ends with a null entry. */
typedef const NotificationMessage* NotificationSequence[];

extern const NotificationMessage message_display_backlight_on;
extern const NotificationMessage message_green_255;
extern const NotificationMessage message_delay_10;

/* Queues the sequence for the notification service's own thread and returns at once. The
 * sequence must stay valid for as long as it plays (constant data does). Thread. */
void notification_message(NotificationApp* app, const NotificationSequence* sequence);

#ifdef __cplusplus
}
#endif
