// What the shared library exports of the framework's own namespace (it is built with hidden visibility).
#pragma once

#ifndef BXSDK_EXPORT
#define BXSDK_EXPORT __attribute__((visibility("default")))
#endif
