// Number conversion, the streaming reader, intake and the occurrence test.
#include <gtest/gtest.h>

#include "formula/formula.h"
#include "tests/support.h"
