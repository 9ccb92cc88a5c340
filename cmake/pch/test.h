// What every test program includes, parsed once per build: the standard headers and GoogleTest.
#pragma once

#include "std.h"

#include <gtest/gtest.h>
