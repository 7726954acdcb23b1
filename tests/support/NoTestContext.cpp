/*
 * Defines makeTestContext to return a null pointer, so callers get no context.
 */
#include "tests/support/TestContext.h"

std::shared_ptr<void> bxtest::makeTestContext() { return nullptr; }
