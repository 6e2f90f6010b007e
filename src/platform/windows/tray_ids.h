// The numbers that the notification-area icon (tray.cpp) shares with the
// resource script (the four pictures) and with whatever talks to its window
// of class QuorvexSyncTray: the shell, which reports the icon's clicks as the
// callback message (the event in the low word of lParam), and the menu, which
// posts the chosen item as WM_COMMAND. A plain C header: the resource
// compiler reads it too.
#pragma once

#define QV_TRAY_ICON_UP_TO_DATE 101
#define QV_TRAY_ICON_SENDING 102
#define QV_TRAY_ICON_PAUSED 103
#define QV_TRAY_ICON_ATTENTION 104

#define QV_TRAY_CALLBACK 0x8001 /* WM_APP + 1 */

#define QV_TRAY_CMD_OPEN 40001
#define QV_TRAY_CMD_CHECK_NOW 40002
#define QV_TRAY_CMD_PAUSE 40003
#define QV_TRAY_CMD_RESUME 40004
#define QV_TRAY_CMD_QUIT 40005
