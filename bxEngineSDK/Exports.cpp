// The version symbols of the shared library (the key texts it exports are Mac/Common/EngineSDK's own
// definitions, compiled into it).
#include "bxEngineSDK/bxEngineSDK.h"

extern "C" {
const double bxEngineSDKVersionNumber = 1.0;
const unsigned char bxEngineSDKVersionString[] = "@(#)PROGRAM:bxEngineSDK  PROJECT:bxEngineSDK-1\n";
}
