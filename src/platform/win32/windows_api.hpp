#pragma once

// The Windows headers with the macros that would clash with standard names kept out.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <ole2.h>
#include <oleauto.h>
#include <windows.h>
