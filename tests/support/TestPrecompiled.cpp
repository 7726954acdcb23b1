// The test programs' shared precompiled header is made by this target (bx_test_pch); it has no code.
