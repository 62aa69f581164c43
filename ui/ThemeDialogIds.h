// Resource ids of the settings dialog and the skin chooser (ThemeDialogs.rc).
// Kept clear of the main window's and the pages' ids. The resource compiler
// reads this file too.
#pragma once

#define IDD_SETTINGS                2001
#define IDD_SKIN_CHOOSER            2002

#define IDC_SET_RUN_AT_STARTUP      2101
#define IDC_SET_AUTO_SCAN           2102
#define IDC_SET_CLOSE_TO_HIDE       2103
#define IDC_SET_UPDATE_LABEL        2104
#define IDC_SET_UPDATE_DAILY        2105
#define IDC_SET_UPDATE_WEEKLY       2106
#define IDC_SET_UPDATE_MONTHLY      2107
#define IDC_SET_LANGUAGE_LABEL      2108
#define IDC_SET_LANGUAGE_ZH         2109
#define IDC_SET_LANGUAGE_TW         2110
#define IDC_SET_LANGUAGE_EN         2111

// The four pictures: picture n (1-4) chooses skin index n-1.
#define IDC_SKIN_PICTURE_1          2201
#define IDC_SKIN_PICTURE_2          2202
#define IDC_SKIN_PICTURE_3          2203
#define IDC_SKIN_PICTURE_4          2204
