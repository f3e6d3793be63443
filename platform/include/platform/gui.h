/*
 * The GUI service (record "gui"): canvas drawing on the 128 x 64 one-bit screen, view ports,
 * the view dispatcher, views with locking models, and input events.
 *
 * Declarations only. Coordinates and sizes on the canvas are unsigned 8-bit, origin top left,
 * y down.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Input event: 8 bytes, passed by address. One physical press shares one sequence number. */
typedef uint8_t InputKey;
#define INPUT_KEY_UP 0u
#define INPUT_KEY_DOWN 1u
#define INPUT_KEY_RIGHT 2u
#define INPUT_KEY_LEFT 3u
#define INPUT_KEY_OK 4u
#define INPUT_KEY_BACK 5u

typedef uint8_t InputType;
#define INPUT_TYPE_PRESS 0u
#define INPUT_TYPE_RELEASE 1u
#define INPUT_TYPE_SHORT 2u
#define INPUT_TYPE_LONG 3u
#define INPUT_TYPE_REPEAT 4u

typedef struct {
    uint32_t sequence;
    InputKey key;
    InputType type;
    uint8_t reserved[2];
} InputEvent;

/* The drawing surface; valid only during one draw callback, which it is passed to. Every call
 * below: GUI thread, inside a draw callback. */
typedef struct Canvas Canvas;

typedef uint8_t Color;
#define COLOR_WHITE 0u
#define COLOR_BLACK 1u

/* Fonts by the firmware's numbers. Font 1 (the platform's secondary font) is not used here. */
typedef uint8_t Font;
#define FONT_PRIMARY 0u
#define FONT_KEYBOARD 2u /* the platform's small fixed-width font */

typedef uint8_t Align;
#define ALIGN_LEFT 0u
#define ALIGN_RIGHT 1u
#define ALIGN_TOP 2u
#define ALIGN_BOTTOM 3u
#define ALIGN_CENTER 4u

void canvas_clear(Canvas* canvas);
void canvas_set_color(Canvas* canvas, Color color);
void canvas_set_font(Canvas* canvas, Font font);
/* Returns the current font's line height in pixels. */
uint8_t canvas_current_font_height(const Canvas* canvas);
/* Returns the text's width in pixels in the current font. */
uint16_t canvas_string_width(Canvas* canvas, const char* text);
/* Draws text with its left edge at x and its baseline on row y. */
void canvas_draw_str(Canvas* canvas, uint8_t x, uint8_t y, const char* text);
/* Draws text aligned to (x, y): horizontal ALIGN_LEFT puts the left edge at x, vertical
 * ALIGN_TOP the top edge at y. */
void canvas_draw_str_aligned(Canvas* canvas, uint8_t x, uint8_t y, Align horizontal, Align vertical,
                             const char* text);
/* Fills a width x height box whose top left corner is (x, y). */
void canvas_draw_box(Canvas* canvas, uint8_t x, uint8_t y, uint8_t width, uint8_t height);
/* Draws the outline of a circle of the given radius around (x, y). */
void canvas_draw_circle(Canvas* canvas, uint8_t x, uint8_t y, uint8_t radius);

typedef struct Gui Gui;

/* View ports: a draw and an input callback on a layer of the screen. */
typedef struct ViewPort ViewPort;
typedef void (*ViewPortDrawCallback)(Canvas* canvas, void* context);
typedef void (*ViewPortInputCallback)(InputEvent* event, void* context);

typedef uint8_t GuiLayer;
#define GUI_LAYER_FULLSCREEN 4u

/* Returns a new, enabled view port with no callbacks. Thread. */
ViewPort* view_port_alloc(void);
/* Frees a view port that is in no GUI. Thread. */
void view_port_free(ViewPort* view_port);
/* Sets the draw callback, called on the GUI thread with (canvas, context). Thread. */
void view_port_draw_callback_set(ViewPort* view_port, ViewPortDrawCallback callback, void* context);
/* Sets the input callback, called on the GUI thread with (event, context). Thread. */
void view_port_input_callback_set(ViewPort* view_port, ViewPortInputCallback callback,
                                  void* context);
/* Enables or disables drawing and input. Once disabling returns, neither callback runs or will
 * run until enabled again. Thread. */
void view_port_enabled_set(ViewPort* view_port, bool enabled);
/* Requests a redraw; requests made before the draw starts are served by one draw. Any
 * context but interrupt. */
void view_port_update(ViewPort* view_port);
/* Adds the view port to the GUI on the layer. Thread. */
void gui_add_view_port(Gui* gui, ViewPort* view_port, GuiLayer layer);
/* Removes it; once this returns neither of its callbacks runs or will run. Thread. */
void gui_remove_view_port(Gui* gui, ViewPort* view_port);

/* Views and their models. */
typedef struct View View;
typedef void (*ViewDrawCallback)(Canvas* canvas, void* model);
/* Returns true when the event was consumed. */
typedef bool (*ViewInputCallback)(InputEvent* event, void* context);
/* Returns the id of the view to go to; VIEW_NONE ends the dispatcher's run. */
typedef uint32_t (*ViewNavigationCallback)(void* context);

#define VIEW_NONE 0xFFFFFFFFu

typedef uint8_t ViewModelType;
#define VIEW_MODEL_TYPE_LOCKING 2u

/* Returns a new view with no callbacks and no model. Thread. */
View* view_alloc(void);
/* Frees the view and its model; the view must be in no dispatcher. Thread. */
void view_free(View* view);
/* The draw callback runs on the GUI thread with (canvas, model), under the model's lock. */
void view_set_draw_callback(View* view, ViewDrawCallback callback);
/* The input callback runs on the thread of view_dispatcher_run with (event, view context). */
void view_set_input_callback(View* view, ViewInputCallback callback);
/* Called with (view context) on a Back press that the input callback did not consume. */
void view_set_previous_callback(View* view, ViewNavigationCallback callback);
/* Gives the view a zero-filled model of size bytes; with VIEW_MODEL_TYPE_LOCKING every access
 * goes through view_get_model and view_commit_model. Thread. */
void view_allocate_model(View* view, ViewModelType type, size_t size);
/* Waits for and takes the model's lock; returns the model. Thread. */
void* view_get_model(View* view);
/* Releases the model's lock; with update true, while the view is in a dispatcher, requests a
 * redraw. Thread. */
void view_commit_model(View* view, bool update);

/* The view dispatcher: shows one view at a time and serves its input. */
typedef struct ViewDispatcher ViewDispatcher;

typedef uint8_t ViewDispatcherType;
#define VIEW_DISPATCHER_TYPE_FULLSCREEN 2u

/* Thread. */
ViewDispatcher* view_dispatcher_alloc(void);
/* Frees a dispatcher whose views have all been removed. Thread. */
void view_dispatcher_free(ViewDispatcher* view_dispatcher);
/* Gives the dispatcher its event queue; required before view_dispatcher_run. Thread. */
void view_dispatcher_enable_queue(ViewDispatcher* view_dispatcher);
/* Shows the dispatcher on the GUI; it is removed again by view_dispatcher_free. Thread. */
void view_dispatcher_attach_to_gui(ViewDispatcher* view_dispatcher, Gui* gui,
                                   ViewDispatcherType type);
/* Thread. */
void view_dispatcher_add_view(ViewDispatcher* view_dispatcher, uint32_t view_id, View* view);
/* Makes the view the one drawn and given input. Thread. */
void view_dispatcher_switch_to_view(ViewDispatcher* view_dispatcher, uint32_t view_id);
/* Takes the view out; once this returns its draw callback does not run or will run. Thread. */
void view_dispatcher_remove_view(ViewDispatcher* view_dispatcher, uint32_t view_id);
/* Serves input on the calling thread until a previous callback returns VIEW_NONE. */
void view_dispatcher_run(ViewDispatcher* view_dispatcher);

#ifdef __cplusplus
}
#endif
