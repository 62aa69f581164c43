// Where the parts of every window lie inside the skin image. All four skins
// share this layout (the art generator, ui/resources/make_skins.py, draws to
// it); the windows copy their parts from the skin with DrawSkinPart.
#pragma once

#include <windows.h>

constexpr int SKIN_IMAGE_WIDTH = 1024;
constexpr int SKIN_IMAGE_HEIGHT = 768;

// The main window's whole client area: title band with the logo (the top
// 110 rows), the tab strip, the page frame from 1,111.
constexpr RECT SKIN_MAIN_BACKGROUND = {0, 0, 681, 501};
// The tray pop-up panel, its five areas drawn in.
constexpr RECT SKIN_PANEL = {0, 512, 262, 694};
// The announcement window.
constexpr RECT SKIN_ANNOUNCE = {272, 512, 534, 642};
// The announcement window's close area, in its client coordinates.
constexpr RECT ANNOUNCE_CLOSE_AREA = {238, 4, 258, 24};

// Tab buttons, 100x40: normal, hover, selected.
constexpr int SKIN_TAB_WIDTH = 100;
constexpr int SKIN_TAB_HEIGHT = 40;
constexpr RECT SKIN_TAB_NORMAL = {700, 0, 800, 40};
constexpr RECT SKIN_TAB_HOVER = {700, 40, 800, 80};
constexpr RECT SKIN_TAB_SELECTED = {700, 80, 800, 120};

// Title-bar buttons, 28x24 each, in this order: skin, settings, minimise,
// close, check for updates, web site; the normal row and the hover row.
constexpr int SKIN_TITLE_BUTTON_WIDTH = 28;
constexpr int SKIN_TITLE_BUTTON_HEIGHT = 24;
constexpr int SKIN_TITLE_BUTTONS_X = 700;
constexpr int SKIN_TITLE_BUTTONS_NORMAL_Y = 130;
constexpr int SKIN_TITLE_BUTTONS_HOVER_Y = 160;

// The score digits 0-9, 32x48 each, in one row.
constexpr int SKIN_DIGIT_WIDTH = 32;
constexpr int SKIN_DIGIT_HEIGHT = 48;
constexpr int SKIN_DIGITS_X = 700;
constexpr int SKIN_DIGITS_Y = 200;

// The connection indicator, 16x16: connected, not connected.
constexpr RECT SKIN_NET_CONNECTED = {700, 260, 716, 276};
constexpr RECT SKIN_NET_DISCONNECTED = {716, 260, 732, 276};

// The scanning animation: twelve frames of 48x48 in one row.
constexpr int SKIN_ANIMATION_FRAMES = 12;
constexpr int SKIN_ANIMATION_SIZE = 48;
constexpr int SKIN_ANIMATION_X = 0;
constexpr int SKIN_ANIMATION_Y = 704;

// A plain button face, 96x28: normal, hover, pressed, disabled (one row).
constexpr int SKIN_BUTTON_WIDTH = 96;
constexpr int SKIN_BUTTON_HEIGHT = 28;
constexpr int SKIN_BUTTONS_X = 600;
constexpr int SKIN_BUTTONS_Y = 704;   // the four faces side by side from SKIN_BUTTONS_X

// Dialogs (settings, skin chooser): a title band and a plain face, both
// stretched over the dialog.
constexpr RECT SKIN_DIALOG_TITLE = {700, 290, 1020, 322};
constexpr RECT SKIN_DIALOG_FACE = {700, 330, 1020, 500};
// The height of the title band in a dialog, in pixels.
constexpr int DIALOG_TITLE_HEIGHT = 32;
