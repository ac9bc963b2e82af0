/* The ids of ui/resource.h as plain C, for the resource compiler, which
   cannot read C++. The front end checks at compile time that both agree. */
#ifndef QUILLON_WIN32_RESOURCE_IDS_H
#define QUILLON_WIN32_RESOURCE_IDS_H

#define QUILLON_IDD_ABOUT_DIALOG 100
#define QUILLON_IDS_ABOUT_MENU 101
#define QUILLON_IDD_MAIN_DIALOG 102
#define QUILLON_IDI_MAIN 128

#define QUILLON_IDC_OPEN_HEX 1000
#define QUILLON_IDC_PROGRESS 1005
#define QUILLON_IDC_CONSOLE 1006
#define QUILLON_IDC_CONNECT 1012
#define QUILLON_IDC_PROGRAM 1016

#endif
